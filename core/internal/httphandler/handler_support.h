#pragma once
// Small pieces every route handler of the core daemon shares: ids from path
// segments, query parameters, and request bodies decoded into records. Each
// returns the error text that the handler answers with; none writes an answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/http_types.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::httphandler {

// A signed decimal integer that fits the stored ids (32 bits).
Result<int32_t> ParseID(std::string_view text);
// The path parameter `name` as an id.
Result<int32_t> PathID(const http::Request& request, const std::string& name);

// The first value of query parameter `key`, percent- and '+'-decoded;
// nullopt when the query does not carry it.
std::optional<std::string> QueryValue(const http::Request& request, std::string_view key);

// The whole request body, from memory or from its spill file.
Result<std::string> ReadBody(const http::Request& request);

// Parses `text` as one JSON value; a document nested too deeply is refused
// with json::ErrNestingTooDeep before anything walks it.
Result<nlohmann::ordered_json> ParseJson(std::string_view text);

// The status of a body that could not be decoded, on a route that answers
// decode failures with `status`: a body refused for its nesting is always
// the caller's fault, 400.
int BodyErrorStatus(const Error& error, int status);

// Parses the body and decodes it with FromJson into a fresh record.
template <typename T>
Result<T> DecodeBody(std::string_view text) {
  auto parsed = TRY(ParseJson(text));
  T out{};
  TRY(FromJson(parsed, out));
  return out;
}

// Fields of a request object decoded by hand: a missing or null key leaves
// `out` as it is; a value of another kind is a decode error naming the key.
template <typename T>
Status Field(const nlohmann::ordered_json& object, const char* key, T& out) {
  if (!object.is_object()) return ok();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return ok();
  return jsoncodec::Decode(*it, out, key);
}
// As Field, but remembers whether the key was present and not null.
template <typename T>
Status OptionalField(const nlohmann::ordered_json& object, const char* key, std::optional<T>& out) {
  out.reset();
  if (!object.is_object()) return ok();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return ok();
  T value{};
  TRY(jsoncodec::Decode(*it, value, key));
  out = std::move(value);
  return ok();
}
inline Status StringField(const nlohmann::ordered_json& o, const char* key, std::string& out) {
  return Field(o, key, out);
}
inline Status OptionalStringField(const nlohmann::ordered_json& o, const char* key,
                                  std::optional<std::string>& out) {
  return OptionalField(o, key, out);
}
// The body must be an object (or null, which decodes to the empty record).
Result<nlohmann::ordered_json> ParseObjectBody(const http::Request& request, const char* record);

}  // namespace zorian::httphandler
