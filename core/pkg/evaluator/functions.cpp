/*
 * Implements the functions that expressions can call and gathers them into two lookup tables. Each
 * function receives arguments that are already evaluated, so checks on their count and kind happen
 * inside the functions, and a mismatch comes back as an error text. JSON and REGEX charge the
 * budget by input size before they decode or compile anything. CONVERT brings its operand into one
 * widened form and then narrows it, while MODBUS_CAST joins register bytes and reports its results
 * as doubles.
 */
#include "core/pkg/evaluator/functions.h"

#include <re2/re2.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/pkg/evaluator/date.h"
#include "core/pkg/evaluator/interpreter.h"
#include "core/pkg/evaluator/limits.h"
#include "core/pkg/evaluator/parser.h"
#include "core/pkg/genericvalue/generic_value.h"

namespace zorian::evaluator {
namespace {

using Args = std::vector<Dynamic>;

Result<Dynamic> jsonFunction(const Args& args, Budget& budget) {
  if (args.size() != 2) return fail("invalid params for JSON() function");
  const auto* document = args[0].getIf<std::string>();
  if (!document) return fail("invalid arg format");
  // Charged before decoding, so a document beyond the budget is refused while it is still plain
  // text.
  TRY(budget.chargeBytes(document->size()));
  Dynamic decoded = TRY(DecodeJson(*document));
  const auto* pathText = args[1].getIf<std::string>();
  if (!pathText) return fail("invalid arg format");
  // The path is parsed against the base table, so expressions inside it can call date but none of
  // the transform functions.
  auto path = TRY(ParseJsonPath(*pathText, BaseFunctions()));
  return SelectJsonPath(*path, decoded, budget);
}

Result<Dynamic> floorFunction(const Args& args, Budget&) {
  if (args.size() != 1) return fail("invalid params for floor() function");
  return Dynamic(std::floor(ToFloat64(args[0])));
}

Result<Dynamic> extremum(const Args& args, const char* name, bool largest) {
  if (args.empty()) return failf("invalid params for {}() function", name);
  double best = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    double v = ToFloat64(args[i]);
    // NaN compares false with everything: as the first argument it would stick as best, later it
    // would be skipped. Rejecting it keeps the result independent of argument order.
    if (std::isnan(v)) {
      return failf("argument not a number: {} args: {}", FormatV(args[i]), FormatV(Dynamic(args)));
    }
    // The first argument seeds best, so the initial 0 never competes: MAX(-1, -7) gives -1, not 0.
    if (i == 0 || (largest ? v > best : v < best)) best = v;
  }
  return Dynamic(best);
}

Result<Dynamic> pickFunction(const Args& args, Budget&) {
  if (args.size() != 3) return fail("invalid params for PICK() function");
  const bool* condition = args[0].getIf<bool>();
  if (!condition) return fail("invalid condition");
  // Both alternatives were evaluated before this call, so an error in the unchosen one still fails
  // the expression. The conditional operator differs: it evaluates only the branch it takes.
  return *condition ? args[1] : args[2];
}

Result<Dynamic> regexFunction(const Args& args, Budget& budget) {
  if (args.size() != 2) return fail("invalid params for REGEX() function");
  const auto* text = args[0].getIf<std::string>();
  const auto* pattern = args[1].getIf<std::string>();
  if (!text || !pattern) return fail("invalid arg format");
  TRY(budget.chargeBytes(text->size() + pattern->size()));
  // The length is checked before RE2 sees the pattern, because compiling is where a long pattern
  // costs time and memory.
  if (pattern->size() > kMaxPatternBytes)
    return failf("invalid regex ({}): pattern too long", *pattern);
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(*pattern, options);
  if (!re.ok()) return failf("invalid regex ({}): {}", *pattern, re.error());
  if (re.NumberOfCapturingGroups() < 1) return Dynamic(std::string());
  // Slot 0 receives the whole match and slot 1 the first group. Both are views into text, so the
  // result is copied into a string of its own.
  re2::StringPiece groups[2];
  if (!re.Match(*text, 0, text->size(), RE2::UNANCHORED, groups, 2)) return Dynamic(std::string());
  // A group that took no part in the match has a null data pointer, as (x)?T does on "T=21C", and
  // yields an empty string.
  return Dynamic(groups[1].data() ? std::string(groups[1]) : std::string());
}

// Floats become a 64-bit float, every integer kind a signed 64-bit integer;
// anything else is worked on as NaN.
struct Widened {
  // Tells which of f and i carries the value; the other one is only filler.
  bool isFloat = true;
  double f = std::nan("");
  int64_t i = 0;
};

Widened widen(const Dynamic& v) {
  using K = Dynamic::Kind;
  switch (v.kind()) {
    case K::Float64: return {true, v.get<double>(), 0};
    case K::Float32: return {true, v.get<float>(), 0};
    case K::Uint8: return {false, 0, v.get<uint8_t>()};
    case K::Uint16: return {false, 0, v.get<uint16_t>()};
    case K::Uint32: return {false, 0, v.get<uint32_t>()};
    case K::Uint64: return {false, 0, static_cast<int64_t>(v.get<uint64_t>())};
    case K::Int8: return {false, 0, v.get<int8_t>()};
    case K::Int16: return {false, 0, v.get<int16_t>()};
    case K::Int32: return {false, 0, v.get<int32_t>()};
    case K::Int64: return {false, 0, v.get<int64_t>()};
    case K::Int: return {false, 0, v.get<Dynamic::Int>().value};
    default: return {};
  }
}

Result<Dynamic> convertFunction(const Args& args, Budget&) {
  if (args.size() != 2) return fail("invalid parameters for CONVERT function");
  const auto* type = args[0].getIf<std::string>();
  if (!type) return fail("invalid type");
  Widened w = widen(args[1]);
  if (*type == "float32") {
    if (!w.isFloat) return Dynamic(static_cast<float>(w.i));
    // Beyond the 32-bit range the rounding gives an infinity (the cast
    // itself would be undefined there).
    constexpr double kLimit = 3.4028235677973366e38;  // halfway above FLT_MAX
    // NaN fails both comparisons and reaches the final cast, where it stays NaN.
    if (w.f >= kLimit) return Dynamic(std::numeric_limits<float>::infinity());
    if (w.f <= -kLimit) return Dynamic(-std::numeric_limits<float>::infinity());
    return Dynamic(static_cast<float>(w.f));
  }
  if (*type == "float64") {
    return Dynamic(w.isFloat ? w.f : static_cast<double>(w.i));
  }
  if (*type == "int16") {
    // Only the low 16 bits survive, read as two's complement: 70000 is 0x11170, which leaves
    // 0x1170, or 4464, and 40000 becomes -25536.
    uint32_t bits =
        w.isFloat ? static_cast<uint32_t>(TruncateToInt32(w.f)) : static_cast<uint32_t>(w.i);
    return Dynamic(static_cast<int16_t>(static_cast<uint16_t>(bits & 0xFFFF)));
  }
  if (*type == "int32") {
    if (w.isFloat) return Dynamic(TruncateToInt32(w.f));
    return Dynamic(
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(w.i) & 0xFFFFFFFF)));
  }
  if (*type == "uint16") {
    uint32_t bits =
        w.isFloat ? static_cast<uint32_t>(TruncateToInt32(w.f)) : static_cast<uint32_t>(w.i);
    return Dynamic(static_cast<uint16_t>(bits & 0xFFFF));
  }
  if (*type == "uint32") {
    // Truncation goes through 64 bits because the upper half of the uint32 range does not fit a
    // signed 32-bit integer. 4294967301 keeps its low half, 5, and -1 becomes 4294967295.
    uint64_t bits =
        w.isFloat ? static_cast<uint64_t>(TruncateToInt64(w.f)) : static_cast<uint64_t>(w.i);
    return Dynamic(static_cast<uint32_t>(bits & 0xFFFFFFFF));
  }
  return fail("invalid type");
}

Result<Dynamic> modbusCastFunction(const Args& args, Budget&) {
  if (args.size() < 2) return fail("invalid parameters for CAST function");
  std::vector<uint8_t> bytes;
  // At least two arguments are present here, so the subtraction cannot wrap.
  bytes.reserve((args.size() - 1) * 2);
  for (size_t i = 1; i < args.size(); ++i) {
    // Only the exact uint16 kind counts as a register; a uint8 or a plain number is refused even
    // if its value would fit.
    const auto* reg = args[i].getIf<uint16_t>();
    if (!reg)
      return failf("value {} is not modbus register value: {}", FormatV(args[i]),
                   KindName(args[i]));
    bytes.push_back(static_cast<uint8_t>(*reg >> 8));
    bytes.push_back(static_cast<uint8_t>(*reg & 0xFF));
  }
  // The registers are checked before the type, so a non-text type gives 0 only when every register
  // is valid.
  const auto* type = args[0].getIf<std::string>();
  if (!type) return Dynamic(0.0);
  auto need = [&](size_t n) -> Status {
    if (bytes.size() != n)
      return failf("invalid data size for {}: {} != {}", *type, bytes.size(), n);
    return ok();
  };
  // Joins the bytes with the first register on top: 0x0102 and 0x0304 give 0x01020304, or
  // 16909060. Callers run need() first, which limits the input to four bytes, so no bits are
  // shifted out.
  auto bigEndian = [&]() {
    uint32_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    return v;
  };
  if (*type == "int16") {
    TRY(need(2));
    return Dynamic(static_cast<double>(static_cast<int16_t>(static_cast<uint16_t>(bigEndian()))));
  }
  if (*type == "uint16") {
    TRY(need(2));
    return Dynamic(static_cast<double>(static_cast<uint16_t>(bigEndian())));
  }
  if (*type == "int32") {
    TRY(need(4));
    return Dynamic(static_cast<double>(static_cast<int32_t>(bigEndian())));
  }
  if (*type == "uint32") {
    TRY(need(4));
    return Dynamic(static_cast<double>(bigEndian()));
  }
  if (*type == "float32") {
    TRY(need(4));
    uint32_t bits = bigEndian();
    float f;
    static_assert(sizeof f == sizeof bits);
    // Copying the bits reinterprets them as a float without breaking aliasing rules: 0x41480000
    // becomes 12.5.
    std::memcpy(&f, &bits, sizeof f);
    return Dynamic(static_cast<double>(f));
  }
  return Dynamic(0.0);
}

Result<Dynamic> dateFunction(const Args& args, Budget&) { return DateFunction(args); }

}  // namespace

const FunctionTable& BaseFunctions() {
  static const FunctionTable table{{"date", dateFunction}};
  return table;
}

const FunctionTable& TransformFunctions() {
  // MIN and MAX share extremum; the lambdas bind its name and direction to fit the table's
  // signature.
  static const FunctionTable table{
      {"date", dateFunction},
      {"JSON", jsonFunction},
      {"floor", floorFunction},
      {"MIN", [](const Args& a, Budget&) { return extremum(a, "MIN", false); }},
      {"MAX", [](const Args& a, Budget&) { return extremum(a, "MAX", true); }},
      {"PICK", pickFunction},
      {"REGEX", regexFunction},
      {"CONVERT", convertFunction},
      {"MODBUS_CAST", modbusCastFunction},
  };
  return table;
}

}  // namespace zorian::evaluator
