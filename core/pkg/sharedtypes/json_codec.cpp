/*
 * Converts single values between JSON and C++ types, as the leaves that the record, list and map
 * templates of the header end in. Encoding cannot report an error, while each decoder checks the
 * JSON kind and range first and assigns its output only on success. Failures go through TypeError,
 * which names the path built up by the callers. Dynamic values are handled recursively in both
 * directions, since they can hold lists and maps of themselves.
 */
#include "core/pkg/sharedtypes/json_codec.h"

#include <cfloat>
#include <cstdlib>

namespace zorian::jsoncodec {
namespace {

// Only numbers show their content; for a string, array or object just the kind is named, so
// document text stays out of the message.
std::string describe(const OJ& value) {
  switch (value.type()) {
    case OJ::value_t::number_integer:
    case OJ::value_t::number_unsigned:
    case OJ::value_t::number_float: return "number " + value.dump();
    case OJ::value_t::string: return "string";
    case OJ::value_t::boolean: return "bool";
    case OJ::value_t::array: return "array";
    case OJ::value_t::object: return "object";
    default: return "null";
  }
}

// Reads an integral JSON number into [min, max]; anything else (a fraction,
// an exponent form, a value out of range, another kind) is a type error.
template <typename T>
Status decodeInteger(const OJ& j, T& out, const std::string& path, std::string_view type) {
  // This test must come first, because nlohmann also reports unsigned values as integers. Reading
  // one above the int64 maximum as signed would turn it negative. For uint8, 300 exceeds 255 and
  // is refused here.
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return tl::unexpected(TypeError(j, path, type));
    }
    out = static_cast<T>(v);
    return ok();
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    // The v > 0 guard keeps negative values away from the unsigned cast: -5 for an int32 would
    // become a huge number and be refused. For unsigned targets the minimum is 0, so a negative
    // value already fails the first comparison.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 &&
         static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return tl::unexpected(TypeError(j, path, type));
    }
    out = static_cast<T>(v);
    return ok();
  }
  return tl::unexpected(TypeError(j, path, type));
}

}  // namespace

double WidenFloat32(float value) {
  // Infinity and NaN have no decimal form to go through, so they are only widened.
  if (!std::isfinite(value)) return static_cast<double>(value);
  // Going through text picks the double nearest the short decimal: 2.3f gives "2.3" and then 2.3,
  // where a plain cast would give 2.2999999523162842.
  std::string text = FormatFloat32(value);
  return std::strtod(text.c_str(), nullptr);
}

OJ Encode(const Dynamic& value) {
  return std::visit(
      [](const auto& v) -> OJ {
        using T = std::decay_t<decltype(v)>;
        // The order of these branches matters: bool also counts as an unsigned type, so without
        // its own earlier branch true would be written as 1.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return OJ(nullptr);
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                             std::is_same_v<T, double>) {
          return OJ(v);
        } else if constexpr (std::is_same_v<T, float>) {
          return OJ(WidenFloat32(v));
        } else if constexpr (std::is_same_v<T, Dynamic::List>) {
          OJ out = OJ::array();
          for (const auto& item : v) out.push_back(Encode(item));
          return out;
        } else if constexpr (std::is_same_v<T, Dynamic::Map>) {
          OJ out = OJ::object();
          for (const auto& [key, item] : v) out.emplace(key, Encode(item));
          return out;
        } else if constexpr (std::is_same_v<T, Dynamic::Int>) {
          return OJ(v.value);
        } else if constexpr (std::is_unsigned_v<T>) {
          // Unsigned values keep their own 64-bit path, since a cast to int64 would make those
          // above its maximum negative.
          return OJ(static_cast<uint64_t>(v));
        } else {
          return OJ(static_cast<int64_t>(v));
        }
      },
      value.variant());
}

Error TypeError(const OJ& value, const std::string& path, std::string_view type) {
  // A number's text is quoted only where a number was expected (out of range,
  // a fraction): a number given for a text field may be a password or a key,
  // and these messages reach answers and the log.
  bool numericTarget =
      type.starts_with("int") || type.starts_with("uint") || type.starts_with("float");
  std::string kind = describe(value);
  // With this, 42 given for a string field reads "cannot unmarshal number into", while 300 given
  // for a uint8 field reads "number 300".
  if (!numericTarget && value.is_number()) kind = "number";
  return errorf("json: cannot unmarshal {} into {} of type {}", kind, path, type);
}

Status Decode(const OJ& j, std::string& out, const std::string& path) {
  if (!j.is_string()) return tl::unexpected(TypeError(j, path, "string"));
  out = j.get_ref<const std::string&>();
  return ok();
}

Status Decode(const OJ& j, bool& out, const std::string& path) {
  if (!j.is_boolean()) return tl::unexpected(TypeError(j, path, "bool"));
  out = j.get<bool>();
  return ok();
}

// The range comes from the type of out; the name passed along only serves the error message.
Status Decode(const OJ& j, int32_t& out, const std::string& path) {
  return decodeInteger(j, out, path, "int32");
}
Status Decode(const OJ& j, int64_t& out, const std::string& path) {
  return decodeInteger(j, out, path, "int64");
}
Status Decode(const OJ& j, uint8_t& out, const std::string& path) {
  return decodeInteger(j, out, path, "uint8");
}
Status Decode(const OJ& j, uint16_t& out, const std::string& path) {
  return decodeInteger(j, out, path, "uint16");
}

Status Decode(const OJ& j, float& out, const std::string& path) {
  if (!j.is_number()) return tl::unexpected(TypeError(j, path, "float32"));
  double v = j.get<double>();
  // The range is checked before narrowing, because converting a double outside the float range is
  // undefined. 1e39 is refused, while 0.1 is accepted and rounded to the nearest float.
  if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) {
    return tl::unexpected(TypeError(j, path, "float32"));
  }
  out = static_cast<float>(v);
  return ok();
}

Status Decode(const OJ& j, double& out, const std::string& path) {
  if (!j.is_number()) return tl::unexpected(TypeError(j, path, "float64"));
  double v = j.get<double>();
  if (!std::isfinite(v)) return tl::unexpected(TypeError(j, path, "float64"));
  out = v;
  return ok();
}

Status Decode(const OJ& j, Time& out, const std::string& path) {
  if (!j.is_string()) return tl::unexpected(TypeError(j, path, "time"));
  auto parsed = Time::ParseRFC3339(j.get_ref<const std::string&>());
  // The parser knows nothing of the document, so the path of the key is put in front of its error.
  if (!parsed) return tl::unexpected(wrap(parsed.error(), "json: " + path));
  out = *parsed;
  return ok();
}

Status Decode(const OJ& j, Dynamic& out, const std::string& path) {
  switch (j.type()) {
    case OJ::value_t::null: out = Dynamic(); return ok();
    case OJ::value_t::boolean: out = Dynamic(j.get<bool>()); return ok();
    case OJ::value_t::number_integer:
    case OJ::value_t::number_unsigned:
    case OJ::value_t::number_float: {
      // Integers beyond 2^53 are rounded by this: 9007199254740993 is kept as 9007199254740992.
      double v = j.get<double>();
      if (!std::isfinite(v)) return tl::unexpected(TypeError(j, path, "float64"));
      out = Dynamic(v);
      return ok();
    }
    case OJ::value_t::string: out = Dynamic(j.get<std::string>()); return ok();
    case OJ::value_t::array: {
      Dynamic::List list;
      list.reserve(j.size());
      for (size_t i = 0; i < j.size(); ++i) {
        Dynamic item;
        // The index extends the path, so a fault in the third item of "a.b" is reported at
        // "a.b[2]".
        auto st = Decode(j[i], item, path + "[" + std::to_string(i) + "]");
        if (!st) return st;
        list.push_back(std::move(item));
      }
      // The list is handed over only once every item has decoded, so an error deep inside leaves
      // out as it was. The object case below works the same way.
      out = Dynamic(std::move(list));
      return ok();
    }
    case OJ::value_t::object: {
      Dynamic::Map map;
      for (auto it = j.begin(); it != j.end(); ++it) {
        Dynamic item;
        auto st = Decode(it.value(), item, path + "." + it.key());
        if (!st) return st;
        map[it.key()] = std::move(item);
      }
      out = Dynamic(std::move(map));
      return ok();
    }
    // Reached by kinds that JSON text has no form for, such as nlohmann's binary values.
    default: return tl::unexpected(TypeError(j, path, "interface {}"));
  }
}

}  // namespace zorian::jsoncodec
