#pragma once
// The machinery behind the record codecs; included by .cpp files only (it
// brings in <nlohmann/json.hpp>).
//
// Each record lists its keys once, in a `Visit(visitor, record)` function
// found by argument-dependent lookup: `v("key", record.Field)` or
// `v("key", record.Field, Omit::Empty)`. The same list drives the encoder
// (keys in the listed order) and the decoder (unknown keys ignored, null or
// missing keys leave the zero value, a value of the wrong kind or width
// fails the whole decode with the path of the offending key).

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/sharedtypes/column_value.h"
#include "core/pkg/sharedtypes/nullable.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::jsoncodec {

using OJ = nlohmann::ordered_json;

enum class Omit { Never, Empty };

// ---- emptiness, for keys left out when empty or absent ----
// Records, times and dynamic values are never "empty": their keys are
// always written.
template <typename T>
bool IsEmpty(const T&) {
  return false;
}
template <typename T>
bool IsEmpty(const Nullable<T>& v) {
  return v.empty();
}
template <typename T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(int32_t v) { return v == 0; }

// ---- encoding ----
// A 32-bit float is written as its own shortest decimal form (0.1, not the
// 0.10000000149011612 of its widened value).
double WidenFloat32(float value);

OJ Encode(const Dynamic& value);
inline OJ Encode(const std::string& v) { return OJ(v); }
inline OJ Encode(bool v) { return OJ(v); }
inline OJ Encode(int32_t v) { return OJ(static_cast<int64_t>(v)); }
inline OJ Encode(int64_t v) { return OJ(v); }
inline OJ Encode(uint8_t v) { return OJ(static_cast<uint64_t>(v)); }
inline OJ Encode(uint16_t v) { return OJ(static_cast<uint64_t>(v)); }
inline OJ Encode(float v) { return OJ(WidenFloat32(v)); }
inline OJ Encode(double v) { return OJ(v); }
inline OJ Encode(const Time& v) { return OJ(v.FormatRFC3339()); }

template <typename T>
OJ Encode(const std::optional<T>& v);
template <typename T>
OJ Encode(const Nullable<std::vector<T>>& v);
template <typename T>
OJ Encode(const Nullable<std::map<std::string, T>>& v);
template <typename R>
requires std::is_class_v<R> OJ Encode(const R& record);

class Encoder {
 public:
  template <typename T>
  void operator()(const char* key, const T& field, Omit omit = Omit::Never) {
    if (omit == Omit::Empty && IsEmpty(field)) return;
    object_.emplace(key, Encode(field));
  }
  OJ take() { return std::move(object_); }

 private:
  OJ object_ = OJ::object();
};

template <typename T>
OJ Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : OJ(nullptr);
}
template <typename T>
OJ Encode(const Nullable<std::vector<T>>& v) {
  if (v.IsNull()) return OJ(nullptr);
  OJ out = OJ::array();
  for (const auto& item : v) out.push_back(Encode(item));
  return out;
}
template <typename T>
OJ Encode(const Nullable<std::map<std::string, T>>& v) {
  if (v.IsNull()) return OJ(nullptr);
  OJ out = OJ::object();
  for (const auto& [key, item] : v) out.emplace(key, Encode(item));
  return out;
}
template <typename R>
requires std::is_class_v<R> OJ Encode(const R& record) {
  Encoder e;
  Visit(e, record);
  return e.take();
}

// ---- decoding ----
Error TypeError(const OJ& value, const std::string& path, std::string_view type);

Status Decode(const OJ& j, std::string& out, const std::string& path);
Status Decode(const OJ& j, bool& out, const std::string& path);
Status Decode(const OJ& j, int32_t& out, const std::string& path);
Status Decode(const OJ& j, int64_t& out, const std::string& path);
Status Decode(const OJ& j, uint8_t& out, const std::string& path);
Status Decode(const OJ& j, uint16_t& out, const std::string& path);
Status Decode(const OJ& j, float& out, const std::string& path);
Status Decode(const OJ& j, double& out, const std::string& path);
Status Decode(const OJ& j, Time& out, const std::string& path);
// Any JSON value: numbers become 64-bit floats.
Status Decode(const OJ& j, Dynamic& out, const std::string& path);

template <typename T>
Status Decode(const OJ& j, std::optional<T>& out, const std::string& path);
template <typename T>
Status Decode(const OJ& j, Nullable<std::vector<T>>& out, const std::string& path);
template <typename T>
Status Decode(const OJ& j, Nullable<std::map<std::string, T>>& out, const std::string& path);
template <typename R>
requires std::is_class_v<R> Status Decode(const OJ& j, R& out, const std::string& path);

class Decoder {
 public:
  Decoder(const OJ& object, const std::string& path) : object_(object), path_(path) {}
  template <typename T>
  void operator()(const char* key, T& field, Omit = Omit::Never) {
    if (!status_) return;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return;
    status_ = Decode(*it, field, path_ + "." + key);
  }
  Status status() const { return status_; }

 private:
  const OJ& object_;
  const std::string& path_;
  Status status_;
};

template <typename T>
Status Decode(const OJ& j, std::optional<T>& out, const std::string& path) {
  if (j.is_null()) {
    out.reset();
    return ok();
  }
  out.emplace();
  return Decode(j, *out, path);
}

template <typename T>
Status Decode(const OJ& j, Nullable<std::vector<T>>& out, const std::string& path) {
  if (j.is_null()) {
    out.SetNull();
    return ok();
  }
  if (!j.is_array()) return tl::unexpected(TypeError(j, path, "list"));
  Nullable<std::vector<T>> result = Nullable<std::vector<T>>::Empty();
  result.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T item{};
    if (!j[i].is_null()) {
      auto st = Decode(j[i], item, path + "[" + std::to_string(i) + "]");
      if (!st) return st;
    }
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return ok();
}

template <typename T>
Status Decode(const OJ& j, Nullable<std::map<std::string, T>>& out, const std::string& path) {
  if (j.is_null()) {
    out.SetNull();
    return ok();
  }
  if (!j.is_object()) return tl::unexpected(TypeError(j, path, "object"));
  Nullable<std::map<std::string, T>> result = Nullable<std::map<std::string, T>>::Empty();
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    if (!it.value().is_null()) {
      auto st = Decode(it.value(), item, path + "." + it.key());
      if (!st) return st;
    }
    result[it.key()] = std::move(item);
  }
  out = std::move(result);
  return ok();
}

template <typename R>
requires std::is_class_v<R> Status Decode(const OJ& j, R& out, const std::string& path) {
  if (!j.is_object()) return tl::unexpected(TypeError(j, path, "object"));
  Decoder d(j, path);
  Visit(d, out);
  return d.status();
}

// ---- whole documents ----
// Decodes into a fresh value and hands it over only when every key decoded.
template <typename T>
Status DecodeDocument(const OJ& j, T& out, const std::string& name) {
  T decoded{};
  if (!j.is_null()) {
    auto st = Decode(j, decoded, name);
    if (!st) return st;
  }
  out = std::move(decoded);
  return ok();
}

template <typename T>
Status DecodeText(std::string_view text, T& out, const std::string& name) {
  auto parsed = json::Parse(text);
  if (!parsed) return tl::unexpected(parsed.error());
  return DecodeDocument(*parsed, out, name);
}

template <typename T>
Result<std::string> EncodeText(const T& value) {
  return json::Write(Encode(value));
}

// Accepts only a byte sequence; every other raw value, SQL NULL included,
// is ErrInvalidDataType and leaves `out` as it was.
template <typename T>
Status SerializeScan(T& out, const ColumnValue& raw, const std::string& name) {
  const auto* bytes = std::get_if<ColumnBytes>(&raw);
  if (bytes == nullptr) return fail(ErrInvalidDataType);
  return DecodeText(bytes->data, out, name);
}

}  // namespace zorian::jsoncodec
