#pragma once
// The operand rules of the expression language: how values convert to
// numbers, bools and texts, and the binary operators built on them.

#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"
#include "core/pkg/evaluator/limits.h"
#include "core/pkg/genericvalue/dynamic.h"

namespace zorian::evaluator {

enum class BinaryOp {
  Coalesce,
  Or,
  And,
  Eq,
  Ne,
  Gt,
  Ge,
  Lt,
  Le,
  Match,
  NotMatch,
  In,
  Xor,
  BitAnd,
  BitOr,
  Shl,
  Shr,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
};

const char* BinaryOpText(BinaryOp op);

// The text reads as a floating-point number: optional sign, decimal digits
// with optional fraction and exponent, hexadecimal with a binary exponent,
// inf, infinity or nan. Out-of-range values do not read.
std::optional<double> ParseFloatText(std::string_view text);

// Any number kind, or a text that reads as a floating-point number.
std::optional<double> ToNumber(const Dynamic& value);
// A bool, null (false), "true"/"TRUE"/"false"/"FALSE", or a value that
// converts to a number (non-zero is true).
std::optional<bool> ToBool(const Dynamic& value);
// Number kinds only (no texts).
double NumericValue(const Dynamic& value);
// Float to integer without undefined behaviour: NaN gives 0, values beyond
// the range saturate.
int64_t TruncateToInt64(double value);
int32_t TruncateToInt32(double value);

// Every binary operator except ??, || and && short-circuits, which the
// evaluator handles before it calls this with both operands.
Result<Dynamic> ApplyBinary(BinaryOp op, const Dynamic& left, const Dynamic& right);

// Compiles and runs a regular expression match (unanchored, Perl syntax).
Result<bool> MatchRegex(const std::string& text, const std::string& pattern);

}  // namespace zorian::evaluator
