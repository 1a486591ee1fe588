/*
 * Holds what the transceivers' REST APIs have in common: server options, a middleware stack, and
 * the parsing of ids and command bodies. Both parsers report bad input as an error Result whose
 * message says what was wrong, so a handler can answer without catching exceptions.
 */
#include "transceiver-common/restapi/rest_common.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/pkg/httpserver/middleware.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::transceiver {

http::ServerOptions APIServerOptions(uint16_t port) {
  http::ServerOptions options;
  // The loopback address makes the API reachable from this host only.
  options.address = "127.0.0.1";
  options.port = port;
  options.defaultBodyLimit = kMaxRequestBody;
  options.memoryBudget = kMaxRequestBody;
  return options;
}

void UseTransceiverMiddleware(http::Router& router, std::string logPrefix) {
  router.Use(http::Recoverer(std::string(kPanicBody)));
  router.Use(http::StripSlashes());
  router.Use(http::SetJSONHeaders());
  // The prefix is moved into the closure because the logger runs long after this call has
  // returned.
  router.Use(http::RequestLogger([prefix = std::move(logPrefix)](std::string_view line) {
    log::Debug(fmt::format("{}[{}]", prefix, line));
  }));
}

Result<int> ParseID(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // An empty text or a lone sign leaves no digits and is refused below, so text.front() has a
  // character to read later on.
  bool allDigits = !digits.empty();
  for (char c : digits)
    if (c < '0' || c > '9') allDigits = false;
  if (!allDigits) return failf("invalid id \"{}\": not a decimal integer", text);
  // from_chars takes no leading '+'.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  // A minus sign is left for from_chars, so "-5" gives -5 and "+5" gives 5. With a 32-bit int,
  // 2147483647 is accepted and 2147483648 is out of range.
  int value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range || end != number.data() + number.size())
    return failf("invalid id \"{}\": out of range", text);
  return value;
}

Result<Dynamic> DecodeCommandParams(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return fail(wrap(parsed.error(), "invalid command body"));
  if (!parsed->is_object()) return fail("invalid command body: not a JSON object");
  auto it = parsed->find("params");
  // A command without parameters may omit the key or send null; both give an empty list, while any
  // other value that is not an array is an error.
  if (it == parsed->end() || it->is_null()) return Dynamic(Dynamic::List{});
  if (!it->is_array()) return fail("invalid command body: \"params\" is not a list");
  Dynamic params;
  auto decoded = jsoncodec::Decode(*it, params, "params");
  if (!decoded) return fail(wrap(decoded.error(), "invalid command body"));
  return params;
}

}  // namespace zorian::transceiver
