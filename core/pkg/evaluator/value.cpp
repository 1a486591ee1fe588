/*
 * Applies the binary operators of the expression language and converts operands to numbers, bools
 * and integers for them. ApplyBinary first looks for a number, bool or text form whose kind both
 * operands already have, then tries the same three forms after converting. The number form works
 * on doubles, so integer operands pass through NumericValue and the bit operators through
 * TruncateToInt64. Numeric texts go through ParseFloatText, whose scan helpers settle the accepted
 * shape before the library converts.
 */
#include "core/pkg/evaluator/value.h"

#include "core/pkg/utils/strings.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zorian::evaluator {
namespace {

using utils::EqualFold;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads digits [. digits] with at least one digit overall; returns the end.
size_t scanMantissa(std::string_view s, size_t i, bool hex) {
  // Digits are counted on both sides of the point together, so "5." and ".5" pass while a lone "."
  // returns npos.
  size_t digits = 0;
  auto digit = hex ? isHexDigit : isDigit;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  return digits == 0 ? std::string_view::npos : i;
}

// Expects i just past the exponent letter. Without a digit it returns npos, which never equals a
// text's size, so callers refuse both "1e" and "1e5x" with one comparison.
size_t scanExponent(std::string_view s, size_t i) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i == start ? std::string_view::npos : i;
}

// strtod resolves what from_chars reports as out of range: an overflow is
// refused, an underflow reads as the nearest representable value.
std::optional<double> resolveRange(std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

// Eq and Ne are left out: two texts are compared for equality as numbers first, so "1.0" == "1" is
// true, while "10" < "9" is true in plain text order.
bool isTextForm(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Lt:
    case BinaryOp::Le:
    case BinaryOp::Gt:
    case BinaryOp::Ge:
    case BinaryOp::Match:
    case BinaryOp::NotMatch: return true;
    default: return false;
  }
}

bool isBoolForm(BinaryOp op) {
  return op == BinaryOp::And || op == BinaryOp::Or || op == BinaryOp::Eq || op == BinaryOp::Ne;
}

bool isNumberForm(BinaryOp op) {
  switch (op) {
    case BinaryOp::Coalesce:
    case BinaryOp::Or:
    case BinaryOp::And:
    case BinaryOp::Match:
    case BinaryOp::NotMatch:
    case BinaryOp::In: return false;
    default: return true;
  }
}

Result<Dynamic> numberForm(BinaryOp op, double a, double b) {
  switch (op) {
    case BinaryOp::Eq: return Dynamic(a == b);
    case BinaryOp::Ne: return Dynamic(a != b);
    case BinaryOp::Gt: return Dynamic(a > b);
    case BinaryOp::Ge: return Dynamic(a >= b);
    case BinaryOp::Lt: return Dynamic(a < b);
    case BinaryOp::Le: return Dynamic(a <= b);
    case BinaryOp::Add: return Dynamic(a + b);
    case BinaryOp::Sub: return Dynamic(a - b);
    case BinaryOp::Mul: return Dynamic(a * b);
    case BinaryOp::Div: return Dynamic(a / b);
    case BinaryOp::Mod: return Dynamic(std::fmod(a, b));
    case BinaryOp::Pow: return Dynamic(std::pow(a, b));
    case BinaryOp::Xor:
      // Fractions are dropped before the bits are combined: 6.9 ^ 3 becomes 6 ^ 3, which is 5.
      return Dynamic(static_cast<double>(TruncateToInt64(a) ^ TruncateToInt64(b)));
    case BinaryOp::BitAnd:
      return Dynamic(static_cast<double>(TruncateToInt64(a) & TruncateToInt64(b)));
    case BinaryOp::BitOr:
      return Dynamic(static_cast<double>(TruncateToInt64(a) | TruncateToInt64(b)));
    case BinaryOp::Shl:
    case BinaryOp::Shr: {
      int64_t x = TruncateToInt64(a);
      // The count is unsigned: a negative count is a huge one. Counts of 64
      // and more shift every bit out (>> keeps the sign).
      uint64_t count = static_cast<uint64_t>(TruncateToInt64(b));
      if (op == BinaryOp::Shl) {
        if (count >= 64) return Dynamic(0.0);
        // Shifting as unsigned drops bits past the top without signed overflow; 1 << 63 comes back
        // as -9223372036854775808.
        return Dynamic(
            static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(x) << count)));
      }
      if (count >= 64) return Dynamic(x < 0 ? -1.0 : 0.0);
      return Dynamic(static_cast<double>(x >> count));
    }
    default: return fail("invalid number operator");
  }
}

Result<Dynamic> textForm(BinaryOp op, const std::string& a, const std::string& b) {
  switch (op) {
    case BinaryOp::Add:
      // Checked before joining, so a text over the limit is never built.
      if (a.size() + b.size() > kMaxTextBytes) return fail("text too long");
      return Dynamic(a + b);
    case BinaryOp::Lt: return Dynamic(a < b);
    case BinaryOp::Le: return Dynamic(a <= b);
    case BinaryOp::Gt: return Dynamic(a > b);
    case BinaryOp::Ge: return Dynamic(a >= b);
    case BinaryOp::Match: return Dynamic(TRY(MatchRegex(a, b)));
    case BinaryOp::NotMatch: return Dynamic(!TRY(MatchRegex(a, b)));
    default: return fail("invalid text operator");
  }
}

Result<Dynamic> boolForm(BinaryOp op, bool a, bool b) {
  switch (op) {
    case BinaryOp::And: return Dynamic(a && b);
    case BinaryOp::Or: return Dynamic(a || b);
    case BinaryOp::Eq: return Dynamic(a == b);
    case BinaryOp::Ne: return Dynamic(a != b);
    default: return fail("invalid bool operator");
  }
}

}  // namespace

const char* BinaryOpText(BinaryOp op) {
  switch (op) {
    case BinaryOp::Coalesce: return "??";
    case BinaryOp::Or: return "||";
    case BinaryOp::And: return "&&";
    case BinaryOp::Eq: return "==";
    case BinaryOp::Ne: return "!=";
    case BinaryOp::Gt: return ">";
    case BinaryOp::Ge: return ">=";
    case BinaryOp::Lt: return "<";
    case BinaryOp::Le: return "<=";
    case BinaryOp::Match: return "=~";
    case BinaryOp::NotMatch: return "!~";
    case BinaryOp::In: return "in";
    case BinaryOp::Xor: return "^";
    case BinaryOp::BitAnd: return "&";
    case BinaryOp::BitOr: return "|";
    case BinaryOp::Shl: return "<<";
    case BinaryOp::Shr: return ">>";
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::Mod: return "%";
    case BinaryOp::Pow: return "**";
  }
  return "?";
}

// Takes off the sign, tries the words, then has the scanners check the whole text before
// from_chars converts it. The sign must go first because from_chars does not accept a leading
// plus; the scan refuses a second sign, as in "--5".
std::optional<double> ParseFloatText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
  } else {
    if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
      return std::numeric_limits<double>::infinity();
    }
    // Only the unsigned branch knows nan, so "+nan" goes on to the digit scan and is refused.
    if (EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::string_view body = s.substr(2);
    size_t end = scanMantissa(body, 0, true);
    // The binary exponent is required: "0x1.8p1" reads as 3, but "0x18" does not read.
    if (end == std::string_view::npos || end >= body.size() ||
        (body[end] != 'p' && body[end] != 'P')) {
      return std::nullopt;
    }
    if (scanExponent(body, end + 1) != body.size()) return std::nullopt;
    auto [ptr, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::hex);
    if (ptr != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      auto resolved = resolveRange("0x" + std::string(body));
      if (!resolved) return std::nullopt;
      value = *resolved;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
    return negative ? -value : value;
  }
  size_t end = scanMantissa(s, 0, false);
  if (end == std::string_view::npos) return std::nullopt;
  if (end < s.size()) {
    if (s[end] != 'e' && s[end] != 'E') return std::nullopt;
    if (scanExponent(s, end + 1) != s.size()) return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // On a range error ptr still points past the number, so this test leaves that case to the next
  // one, where "1e400" is refused and "1e-400" becomes 0.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    auto resolved = resolveRange(s);
    if (!resolved) return std::nullopt;
    value = *resolved;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Gives NaN for anything that is not a number, so callers test isNumeric first. 64-bit integers
// beyond 2^53 may round to a nearby double.
double NumericValue(const Dynamic& value) {
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Dynamic::Int>) {
          return static_cast<double>(v.value);
        } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(v);
        } else {
          return std::numeric_limits<double>::quiet_NaN();
        }
      },
      value.variant());
}

// Bools and null do not convert, which is why true + 1 ends up as the text "true1" in ApplyBinary.
std::optional<double> ToNumber(const Dynamic& value) {
  if (value.isNumeric()) return NumericValue(value);
  if (const auto* s = value.getIf<std::string>()) return ParseFloatText(*s);
  return std::nullopt;
}

// Spellings are matched exactly before the number attempt: "0" is false and "2" is true, while
// "True" gives no value. NaN counts as true because it differs from 0. Lists and maps have no bool
// value.
std::optional<bool> ToBool(const Dynamic& value) {
  if (const bool* b = value.getIf<bool>()) return *b;
  if (value.isNull()) return false;
  if (const auto* s = value.getIf<std::string>()) {
    if (*s == "true" || *s == "TRUE") return true;
    if (*s == "false" || *s == "FALSE") return false;
  }
  if (auto n = ToNumber(value)) return *n != 0;
  return std::nullopt;
}

int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  // The upper bound is 2^63, tested with >=, since the largest int64_t has no exact double. -2^63
  // does have one and passes on to the cast, which truncates toward zero.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int32_t TruncateToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (value < -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

Result<bool> MatchRegex(const std::string& text, const std::string& pattern) {
  // Tested before compiling, as the pattern is compiled anew on each call.
  if (pattern.size() > kMaxPatternBytes) return fail("regular expression too long");
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return failf("error parsing regexp: {}: `{}`", re.error(), pattern);
  return RE2::PartialMatch(text, re);
}

Result<Dynamic> ApplyBinary(BinaryOp op, const Dynamic& a, const Dynamic& b) {
  if (isNumberForm(op) && a.isNumeric() && b.isNumeric()) {
    return numberForm(op, NumericValue(a), NumericValue(b));
  }
  if (isBoolForm(op) && a.holds<bool>() && b.holds<bool>()) {
    return boolForm(op, a.get<bool>(), b.get<bool>());
  }
  // Two texts stay texts where a text form exists: "1" + "2" gives "12". Subtraction has none, so
  // "3" - "1" falls through to the numbers and gives 2.
  if (isTextForm(op) && a.holds<std::string>() && b.holds<std::string>()) {
    return textForm(op, a.get<std::string>(), b.get<std::string>());
  }
  // Mixed operands meet as numbers if both convert: "1" + 2 gives 3. If either does not, as in "a"
  // + 2, the later text form makes "a2".
  if (isNumberForm(op)) {
    auto x = ToNumber(a);
    auto y = ToNumber(b);
    if (x && y) return numberForm(op, *x, *y);
  }
  // Null converts to false here, so null == 0 is true although null is no number.
  if (isBoolForm(op)) {
    auto x = ToBool(a);
    auto y = ToBool(b);
    if (x && y) return boolForm(op, *x, *y);
  }
  // Null is kept out so that it cannot turn into the text "<nil>"; null + "a" reaches the error
  // below.
  if (isTextForm(op) && !a.isNull() && !b.isNull()) {
    return textForm(op, FormatV(a), FormatV(b));
  }
  // Equality has an answer for any pair. This comparison needs equal kinds, also inside lists: a
  // list holding Int 1 differs from one holding 1.0, though 1 == 1.0 by itself is true.
  if (op == BinaryOp::Eq) return Dynamic(a == b);
  if (op == BinaryOp::Ne) return Dynamic(!(a == b));
  return failf("invalid operation ({}) {} ({})", KindName(a), BinaryOpText(op), KindName(b));
}

}  // namespace zorian::evaluator
