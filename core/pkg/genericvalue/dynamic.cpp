/*
 * Gives the text forms of Dynamic values and of floats, and tells which kinds are numbers. FormatV
 * visits the held value, calls itself for the items of lists and maps, and leaves floats to
 * formatShortest, which serves both float widths. KindName and isNumeric look only at the kind,
 * which is the variant's index, so the variant and the Kind enum must keep the same order.
 */
#include "core/pkg/genericvalue/dynamic.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zorian {
namespace {

// Shortest digits from to_chars in scientific form, then laid out the way
// "%v" does: plain decimal when the exponent is in [-4, 6), else d.ddde±XX.
template <typename F>
std::string formatShortest(F value) {
  // Handled first because to_chars writes these without an exponent, and the search for 'e' below
  // would find nothing.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  int exponent = std::atoi(s.c_str() + e + 1);
  // 999999 has exponent 5 and prints as "999999"; 1000000 has exponent 6 and prints as "1e+06".
  if (exponent < -4 || exponent >= 6) {
    // to_chars already writes at least two exponent digits with a sign.
    return s;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

bool Dynamic::isNumeric() const {
  switch (kind()) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::String:
    case Kind::List:
    case Kind::Map: return false;
    // A kind added to the enum counts as a number until it is listed above.
    default: return true;
  }
}

std::string FormatFloat64(double value) { return formatShortest(value); }
// Kept apart from the 64-bit version: 0.1f prints as "0.1", but widened to double first it would
// print as "0.10000000149011612".
std::string FormatFloat32(float value) { return formatShortest(value); }
std::string FormatFixed6(double value) { return fmt::format("{:.6f}", value); }

std::string FormatV(const Dynamic& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          // Must come before the last branch, where to_string would print a bool as 1 or 0.
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloat64(v);
        } else if constexpr (std::is_same_v<T, float>) {
          return FormatFloat32(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, Dynamic::List>) {
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ' ';
            // Texts are not quoted, so a list of "a" and "b" prints like one holding "a b".
            out += FormatV(v[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, Dynamic::Map>) {
          std::string out = "map[";
          bool first = true;
          // std::map iterates in key order, so the text does not depend on insertion order.
          for (const auto& [key, item] : v) {
            if (!first) out += ' ';
            first = false;
            out += key;
            out += ':';
            out += FormatV(item);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, Dynamic::Int>) {
          return std::to_string(v.value);
        } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>) {
          return std::to_string(static_cast<int>(v));
        } else {
          return std::to_string(v);
        }
      },
      value.variant());
}

std::string KindName(const Dynamic& value) {
  switch (value.kind()) {
    case Dynamic::Kind::Null: return "<nil>";
    case Dynamic::Kind::Bool: return "bool";
    case Dynamic::Kind::Float64: return "float64";
    case Dynamic::Kind::Float32: return "float32";
    case Dynamic::Kind::String: return "string";
    case Dynamic::Kind::List: return "[]interface {}";
    case Dynamic::Kind::Map: return "map[string]interface {}";
    case Dynamic::Kind::Uint8: return "uint8";
    case Dynamic::Kind::Uint16: return "uint16";
    case Dynamic::Kind::Uint32: return "uint32";
    case Dynamic::Kind::Uint64: return "uint64";
    case Dynamic::Kind::Int8: return "int8";
    case Dynamic::Kind::Int16: return "int16";
    case Dynamic::Kind::Int32: return "int32";
    case Dynamic::Kind::Int64: return "int64";
    case Dynamic::Kind::Int: return "int";
  }
  return "unknown";
}

}  // namespace zorian
