/*
 * Turns configuration text into integers, bools and strings, giving nothing when the text does not
 * fit. The two text parsers handle bare strings; the node functions add YAML's typing for plain
 * scalars, trying bool, integer and float in that order before the text rules. Quoted scalars go
 * straight to the text rules, so 60.5 gives an integer only when unquoted.
 */
#include "core/pkg/config/config_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/pkg/utils/strings.h"

namespace zorian::config {
namespace {

// "60.000" becomes "60", while "60." and "60.5" come back unchanged and are then refused by the
// integer parser.
std::string_view TrimZeroDecimal(std::string_view s) {
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == s.size()) return s;
  for (size_t i = dot + 1; i < s.size(); ++i) {
    if (s[i] != '0') return s;
  }
  return s.substr(0, dot);
}

bool IsYamlBool(std::string_view s, bool& value) {
  if (s == "true" || s == "True" || s == "TRUE") {
    value = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    value = false;
    return true;
  }
  return false;
}

// YAML's floating-point forms (core schema), including .inf and .nan.
std::optional<double> YamlFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  std::string_view magnitude = s;
  bool negative = false;
  if (!magnitude.empty() && (magnitude[0] == '+' || magnitude[0] == '-')) {
    negative = magnitude[0] == '-';
    magnitude.remove_prefix(1);
  }
  if (magnitude == ".inf" || magnitude == ".Inf" || magnitude == ".INF") {
    return negative ? -INFINITY : INFINITY;
  }
  if (s.empty()) return std::nullopt;
  // The character filter and the digit test keep out forms that strtod itself would accept, such
  // as "inf", "nan" or "0x1p3".
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  std::string copy(s);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1-2" ends early and is refused here.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int64_t> ParseIntegerText(std::string_view text) {
  std::string_view s = TrimZeroDecimal(utils::Trim(text));
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0x" is too short for a prefix, stays decimal and fails at the x. "007" has no base
  // letter and reads as decimal 7, not octal.
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X': base = 16; break;
      case 'o':
      case 'O': base = 8; break;
      case 'b':
      case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // For an unsigned type from_chars takes no minus sign, so a second sign as in "--5" is refused.
  // Overflow shows in ec, trailing characters in end.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further: a magnitude of 2^63 is valid only as INT64_MIN,
    // returned directly because int64_t cannot hold it before the negation.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<bool> ParseBoolText(std::string_view text) {
  std::string_view s = utils::Trim(text);
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<int64_t> NodeToInteger(const ConfigNode& node) {
  if (node.kind != ConfigNode::Kind::Scalar) return std::nullopt;
  if (node.plain) {
    bool flag = false;
    if (IsYamlBool(node.text, flag)) return flag ? 1 : 0;
    if (auto integer = ParseIntegerText(node.text)) return integer;
    if (auto number = YamlFloat(node.text)) {
      // Whole part, as a number converts to an integer; beyond the range
      // there is no sensible whole part.
      if (!std::isfinite(*number) || *number >= 9.2233720368547758e18 ||
          *number < -9.2233720368547758e18) {
        return std::nullopt;
      }
      // The cast drops the fraction toward zero, so -2.9 gives -2. The bounds above are 2^63 and
      // -2^63 as doubles; only the upper one is itself refused, since INT64_MAX is one less.
      return static_cast<int64_t>(*number);
    }
  }
  return ParseIntegerText(node.text);
}

std::optional<bool> NodeToBool(const ConfigNode& node) {
  if (node.kind != ConfigNode::Kind::Scalar) return std::nullopt;
  if (node.plain) {
    bool flag = false;
    if (IsYamlBool(node.text, flag)) return flag;
    // A plain number is true when nonzero, so plain 2 is true while quoted "2" converts to
    // nothing.
    if (auto integer = ParseIntegerText(node.text)) return *integer != 0;
    // NaN and infinity compare unequal to 0 and so count as true.
    if (auto number = YamlFloat(node.text)) return *number != 0;
  }
  return ParseBoolText(node.text);
}

std::optional<std::string> NodeToText(const ConfigNode& node) {
  if (node.kind != ConfigNode::Kind::Scalar) return std::nullopt;
  return node.text;
}

}  // namespace zorian::config
