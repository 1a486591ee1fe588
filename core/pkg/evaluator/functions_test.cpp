/*
 * Runs the transform functions through EvaluateValue, from expression text to typed result,
 * instead of calling them directly. Tables of expressions feed two run overloads, one for expected
 * values and one for exact error messages, and both read the same register parameters. Because the
 * whole evaluator takes part, the expected values also pin down how literals are typed and how
 * results are presented, such as int32 conversions that come back as text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/pkg/evaluator/evaluator.h"

namespace zorian {
namespace {

using Params = std::map<std::string, Dynamic>;

// An expression that must succeed. The type is compared as well as the value, since "4464" as a
// string and 4464 as a number are different outcomes.
struct Case {
  const char* expression;
  Dynamic value;
  GenericValueType type;
};

// An expression that must fail with exactly this message, so rewording an error in the evaluator
// breaks these rows.
struct FailCase {
  const char* expression;
  const char* message;
};

// Registers arrive from the transceivers as unsigned 16-bit values.
const Params kRegisters{
    {"_1", Dynamic(uint16_t{0xFFFF})}, {"_2", Dynamic(uint16_t{0xFFFE})},
    {"_3", Dynamic(uint16_t{0x4148})}, {"_4", Dynamic(uint16_t{0x0000})},
    {"_5", Dynamic(uint16_t{0x0102})}, {"_6", Dynamic(uint16_t{0x0304})},
    {"_response", Dynamic("T=21C")},   {"_level", Dynamic(uint8_t{254})},
};

void run(const Case& c) {
  // Adds the expression to failure output; without it a failing row in a table could not be told
  // apart from its neighbours.
  SCOPED_TRACE(c.expression);
  auto result = EvaluateValue(c.expression, kRegisters);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->ValueType, c.type);
  // NaN is unequal to itself, so a row expecting it needs isnan instead of the equality check
  // below.
  if (const double* d = c.value.getIf<double>(); d && std::isnan(*d)) {
    // Asserted rather than expected, because the next line reads the value as a double.
    ASSERT_TRUE(result->Value.holds<double>());
    EXPECT_TRUE(std::isnan(result->Value.get<double>()));
  } else {
    EXPECT_EQ(result->Value, c.value) << FormatV(result->Value);
  }
}

void run(const FailCase& c) {
  SCOPED_TRACE(c.expression);
  auto result = EvaluateValue(c.expression, kRegisters);
  ASSERT_FALSE(result) << result->String();
  EXPECT_EQ(result.error().message(), c.message);
}

// Covers joining registers, signedness and the size check. 0xFFFF and 0xFFFE join to 0xFFFFFFFE,
// which is -2 as int32 and 4294967294 as uint32. The float64 rows and the row with 7 as its type
// expect 0 instead of an error.
TEST(EvaluatorFunctionsTest, ModbusCast) {
  const Case cases[] = {
      {R"e(MODBUS_CAST("int32", _1, _2))e", -2.0, "number"},
      {R"e(MODBUS_CAST("uint32", _1, _2))e", 4294967294.0, "number"},
      {R"e(MODBUS_CAST("float32", _3, _4))e", 12.5, "number"},
      {R"e(MODBUS_CAST("int16", _1))e", -1.0, "number"},
      {R"e(MODBUS_CAST("uint16", _1))e", 65535.0, "number"},
      {R"e(MODBUS_CAST("int32", _5, _6))e", 16909060.0, "number"},
      {R"e(MODBUS_CAST("float64", _1))e", 0.0, "number"},
      {R"e(MODBUS_CAST("float64", _1, _2, _3, _4))e", 0.0, "number"},
      {R"e(MODBUS_CAST(7, _1))e", 0.0, "number"},
      {R"e(MODBUS_CAST("int16", _1) / 10)e", -0.1, "number"},
  };
  for (const auto& c : cases) run(c);
  // Sizes in these messages are in bytes, two for each register, so three registers read as 6. The
  // literal 5 is refused because number literals are float64, not uint16.
  const FailCase failures[] = {
      {R"e(MODBUS_CAST("int16", _1, _2))e", "invalid data size for int16: 4 != 2"},
      {R"e(MODBUS_CAST("float32", _1))e", "invalid data size for float32: 2 != 4"},
      {R"e(MODBUS_CAST("uint32", _1, _2, _3))e", "invalid data size for uint32: 6 != 4"},
      {R"e(MODBUS_CAST("int16", 5))e", "value 5 is not modbus register value: float64"},
      {R"e(MODBUS_CAST("int16", _level))e", "value 254 is not modbus register value: uint8"},
      {R"e(MODBUS_CAST("int16", "7"))e", "value 7 is not modbus register value: string"},
      {R"e(MODBUS_CAST("int16"))e", "invalid parameters for CAST function"},
      {R"e(MODBUS_CAST())e", "invalid parameters for CAST function"},
  };
  for (const auto& c : failures) run(c);
}

// Covers narrowing, truncation toward zero and the float32 limits. Results of int16, int32 and
// uint32 are expected as text, while uint16 and the float types are numbers.
TEST(EvaluatorFunctionsTest, Convert) {
  // Adding 1 to an int16 result gives the number 4465, so the text form appears only in the final
  // result and not inside the expression. 3.4028234e38 lies just under the largest float and
  // rounds to it, whereas 1e300 becomes infinity. Text converts as NaN, which float64 keeps and
  // int32 turns into 0.
  const Case cases[] = {
      {R"e(CONVERT("int16", 70000))e", "4464", "string"},
      {R"e(CONVERT("int16", 40000))e", "-25536", "string"},
      {R"e(CONVERT("int16", _1))e", "-1", "string"},
      {R"e(CONVERT("uint16", -1))e", 65535.0, "number"},
      {R"e(CONVERT("uint16", 70000.7))e", 4464.0, "number"},
      {R"e(CONVERT("int32", 1.9))e", "1", "string"},
      {R"e(CONVERT("int32", -1.9))e", "-1", "string"},
      {R"e(CONVERT("int32", _2))e", "65534", "string"},
      {R"e(CONVERT("uint32", -1))e", "4294967295", "string"},
      {R"e(CONVERT("uint32", 4294967296 + 5))e", "5", "string"},
      {R"e(CONVERT("float32", 0.1))e", static_cast<double>(0.1f), "number"},
      {R"e(CONVERT("float32", _1))e", 65535.0, "number"},
      {R"e(CONVERT("float32", 1e300))e", std::numeric_limits<double>::infinity(), "number"},
      {R"e(CONVERT("float32", -1e39))e", -std::numeric_limits<double>::infinity(), "number"},
      {R"e(CONVERT("float32", 3.4028234e38))e",
       static_cast<double>(std::numeric_limits<float>::max()), "number"},
      {R"e(CONVERT("float64", _1))e", 65535.0, "number"},
      {R"e(CONVERT("float64", 2.5))e", 2.5, "number"},
      {R"e(CONVERT("int16", 70000) + 1)e", 4465.0, "number"},
      {R"e(CONVERT("float64", "x"))e", std::nan(""), "number"},
      {R"e(CONVERT("int32", "x"))e", "0", "string"},
  };
  for (const auto& c : cases) run(c);
  const FailCase failures[] = {
      {R"e(CONVERT("int8", 1))e", "invalid type"},
      {R"e(CONVERT(1, 1))e", "invalid type"},
      {R"e(CONVERT("int16"))e", "invalid parameters for CONVERT function"},
      {R"e(CONVERT("int16", 1, 2))e", "invalid parameters for CONVERT function"},
  };
  for (const auto& c : failures) run(c);
}

TEST(EvaluatorFunctionsTest, PickMinMaxFloor) {
  // The conditional operator treats 0 as true, since only false and null count as false there;
  // PICK, in contrast, demands a real bool. _5 is 258, so 2.5 is the smallest of its row. floor
  // rounds downward, taking -3.2 to -4, and gives NaN for text and bools.
  const Case cases[] = {
      {R"e(PICK(true, 1, 2))e", 1.0, "number"},
      {R"e(PICK(false, "a", "b"))e", "b", "string"},
      {R"e(PICK(_1 > 5, "on", "off"))e", "on", "string"},
      {R"e(1 ? "first" : "second")e", "first", "string"},
      {R"e(0 ? "first" : "second")e", "first", "string"},
      {R"e(MAX(1, 3, 2))e", 3.0, "number"},
      {R"e(MIN(4, _5, 2.5))e", 2.5, "number"},
      {R"e(MAX(_1))e", 65535.0, "number"},
      {R"e(MIN(-1, -7))e", -7.0, "number"},
      {R"e(floor(3.7))e", 3.0, "number"},
      {R"e(floor(-3.2))e", -4.0, "number"},
      {R"e(floor(_1 / 1000))e", 65.0, "number"},
      {R"e(floor("3.7"))e", std::nan(""), "number"},
      {R"e(floor(true))e", std::nan(""), "number"},
  };
  for (const auto& c : cases) run(c);
  // Numeric text is not parsed: MIN("1", 2) fails although "1" looks like a number. The message
  // prints strings without quotes, so its argument list reads [1 2].
  const FailCase failures[] = {
      {R"e(PICK(1, 2, 3))e", "invalid condition"},
      {R"e(PICK("true", 2, 3))e", "invalid condition"},
      {R"e(PICK(true, 2))e", "invalid params for PICK() function"},
      {R"e(MAX(1, "x"))e", "argument not a number: x args: [1 x]"},
      {R"e(MIN("1", 2))e", "argument not a number: 1 args: [1 2]"},
      {R"e(MAX() + 1)e", "invalid params for MAX() function"},
      {R"e(MIN())e", "invalid params for MIN() function"},
      {R"e(floor())e", "invalid params for floor() function"},
      {R"e(floor(1, 2))e", "invalid params for floor() function"},
  };
  for (const auto& c : failures) run(c);
}

TEST(EvaluatorFunctionsTest, Regex) {
  // The result is the first capture group, not the whole match, so "T=\d+" matches but yields an
  // empty string, just like a pattern that does not match. Alternation prefers the leftmost
  // choice, hence "a" from (a|ab). A captured "12.5" still works as a number when multiplied.
  const Case cases[] = {
      {R"e(REGEX(_response, "T=(\d+)"))e", "21", "string"},
      {R"e(REGEX(_response, "T=\d+"))e", "", "string"},
      {R"e(REGEX(_response, "H=(\d+)"))e", "", "string"},
      {R"e(REGEX(_response, "(x)?T"))e", "", "string"},
      {R"e(REGEX("a1b22", "(\d+)"))e", "1", "string"},
      {R"e(REGEX("v=12.5;", "v=([0-9.]+)") * 2)e", 25.0, "number"},
      {R"e(REGEX("ab", "(a|ab)"))e", "a", "string"},
  };
  for (const auto& c : cases) run(c);
  // The last two messages end in RE2's own error text, so they depend on the library's wording.
  const FailCase failures[] = {
      {R"e(REGEX(1, "x"))e", "invalid arg format"},
      {R"e(REGEX("x", 1))e", "invalid arg format"},
      {R"e(REGEX("x"))e", "invalid params for REGEX() function"},
      {R"e(REGEX("x", "("))e", "invalid regex ((): missing ): ("},
      {R"e(REGEX("x", "a{2000}"))e", "invalid regex (a{2000}): invalid repetition size: {2000}"},
  };
  for (const auto& c : failures) run(c);
}

TEST(EvaluatorFunctionsTest, JsonArgumentsAndReaderErrors) {
  // A path naming one place returns the bare value, while a wildcard returns a list even in the
  // middle of an expression. The backtick literals let the documents contain double quotes
  // unescaped.
  const Case cases[] = {
      {R"e(JSON('{"t": 21.5}', "$.t"))e", 21.5, "number"},
      {R"e(JSON(`{"a": [1, 2, 3]}`, "$.a[*]"))e", Dynamic(Dynamic::List{1.0, 2.0, 3.0}),
       "[]number"},
      {R"e(JSON(`{"a": {"b": "x"}}`, "$.a.b") + "y")e", "xy", "string"},
      {R"e(JSON(`{"ok": true}`, "$.ok"))e", true, "bool"},
      {R"e(JSON(`[10, 20]`, "$[1]") / 2)e", 10.0, "number"},
  };
  for (const auto& c : cases) run(c);
  const FailCase failures[] = {
      {R"e(JSON("{}"))e", "invalid params for JSON() function"},
      {R"e(JSON(1, "$"))e", "invalid arg format"},
      {R"e(JSON("{}", 1))e", "invalid arg format"},
      {R"e(JSON(`{"a": 1}`, "$.b"))e", "unknown key b"},
  };
  for (const auto& c : failures) run(c);
  // The document is decoded before the path is checked.
  auto bad = EvaluateValue(R"e(JSON("{", 1))e", {});
  // Both arguments are wrong here, so the message reveals which check ran first.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message(), "invalid arg format");
  EXPECT_NE(bad.error().message().find("parse error"), std::string::npos) << bad.error().message();
  auto deep = EvaluateValue("JSON(_r, \"$\")", {{"_r", Dynamic(std::string(100000, '['))}});
  // One hundred thousand open brackets must end in an ordinary error and not exhaust the stack.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON document nested too deeply");
  auto path = EvaluateValue(R"e(JSON("{}", "a.b"))e", {});
  // The document is valid, so this failure comes from the path, which does not start at "$".
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().message().find("parsing error"), std::string::npos)
      << path.error().message();
}

}  // namespace
}  // namespace zorian
