/*
 * Runs expressions through the two public entry points and pins their values, result types and
 * error messages. Most tests are tables fed to expectValue or expectError, which call
 * EvaluateValue, so their backslashes are doubled before parsing; the base language is tested
 * through EvaluateExpression. Later tests push the limits on length, nesting, text size and
 * memory, then evaluate on many threads at once and on a deliberately small stack. The nesting
 * tests belong together: one shows that excessive depth is refused, the other that the depth still
 * accepted fits the stack.
 */
#include "core/pkg/evaluator/evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <pthread.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace zorian {
namespace {

using Params = std::map<std::string, Dynamic>;

// One expression with its parameters, the expected value and the expected type name. The type is
// checked separately because it does not follow from the value alone: a nil result, for example,
// is expected as the string "<nil>".
struct ValueCase {
  const char* expression;
  Params params;
  Dynamic value;
  GenericValueType type;
};

// A failed ASSERT leaves only this helper, so the caller's loop goes on with its remaining cases.
void expectValue(const ValueCase& c) {
  SCOPED_TRACE(c.expression);
  auto result = EvaluateValue(c.expression, c.params);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->ValueType, c.type);
  // NaN compares unequal even to itself, so an expected NaN has to be tested with isnan instead of
  // ==.
  if (const double* d = c.value.getIf<double>(); d && std::isnan(*d)) {
    ASSERT_TRUE(result->Value.holds<double>()) << FormatV(result->Value);
    EXPECT_TRUE(std::isnan(result->Value.get<double>()));
  } else {
    EXPECT_EQ(result->Value, c.value) << FormatV(result->Value) << " vs " << FormatV(c.value);
  }
}

struct ErrorCase {
  const char* expression;
  Params params;
  const char* message;
  // When false, message only has to occur somewhere in the error, for texts whose full wording the
  // test does not fix.
  bool exact = true;
};

void expectError(const ErrorCase& c) {
  SCOPED_TRACE(c.expression);
  auto result = EvaluateValue(c.expression, c.params);
  ASSERT_FALSE(result) << result->String();
  if (c.exact) {
    EXPECT_EQ(result.error().message(), c.message);
  } else {
    EXPECT_NE(result.error().message().find(c.message), std::string::npos)
        << result.error().message();
  }
}

const GenericValueType kNumber = "number";
const GenericValueType kString = "string";
const GenericValueType kBool = "bool";

// The table fixes how operators group: ** runs left to right, so 2 ** 3 ** 2 is 8 ** 2 = 64, and
// unary minus binds tighter, so -2 ** 2 is 4. Bit operators bind tighter than comparisons: 1 | 2
// == 3 compares 3 with 3. They also drop the fraction, so 5.9 | 0 is 5. A shift by 64 or by a
// negative count gives 0 for 1, while -1 shifted right stays -1. Division by zero yields an
// infinity, not an error.
TEST(EvaluatorTest, ArithmeticAndPrecedence) {
  const ValueCase cases[] = {
      {"1 + 2", {}, 3.0, kNumber},
      {"1 + 2 * 3", {}, 7.0, kNumber},
      {"(1 + 2) * 3", {}, 9.0, kNumber},
      {"10 - 4 - 3", {}, 3.0, kNumber},
      {"2 ** 10", {}, 1024.0, kNumber},
      {"2 ** 3 ** 2", {}, 64.0, kNumber},
      {"7 % 3", {}, 1.0, kNumber},
      {"-7 % 3", {}, -1.0, kNumber},
      {"7.5 % 2", {}, 1.5, kNumber},
      {"1 / 4", {}, 0.25, kNumber},
      {"10 / 0", {}, std::numeric_limits<double>::infinity(), kNumber},
      {"-10 / 0", {}, -std::numeric_limits<double>::infinity(), kNumber},
      {"-2 ** 2", {}, 4.0, kNumber},
      {"- - 3", {}, 3.0, kNumber},
      {".5 + 1.", {}, 1.5, kNumber},
      {"1e3 + 2E-1", {}, 1000.2, kNumber},
      {"5 ^ 3", {}, 6.0, kNumber},
      {"5 & 3", {}, 1.0, kNumber},
      {"5 | 3", {}, 7.0, kNumber},
      {"1 << 4", {}, 16.0, kNumber},
      {"-16 >> 2", {}, -4.0, kNumber},
      {"1 << 64", {}, 0.0, kNumber},
      {"-1 >> 70", {}, -1.0, kNumber},
      {"1 << -1", {}, 0.0, kNumber},
      {"5.9 | 0", {}, 5.0, kNumber},
      {"~5", {}, -6.0, kNumber},
      {"~\"5\"", {}, -6.0, kNumber},
      {"1 + 2 << 1", {}, 6.0, kNumber},
      {"1 | 2 == 3", {}, true, kBool},
      {"1 + 2 == 3", {}, true, kBool},
      {"2 * 3 > 5 && 1 < 2", {}, true, kBool},
      {"_x * 2", {{"_x", Dynamic(uint16_t{21})}}, 42.0, kNumber},
      {"_x + _y", {{"_x", Dynamic(int32_t{-5})}, {"_y", Dynamic(2.5f)}}, -2.5, kNumber},
      {"_x + 1", {{"_x", Dynamic(Dynamic::Int{41})}}, 42.0, kNumber},
      {"_x / 10", {{"_x", Dynamic(uint64_t{250})}}, 25.0, kNumber},
  };
  for (const auto& c : cases) expectValue(c);
}

// Two strings are joined or compared as text even if both look like numbers: "1" + "2" is "12",
// and "10" < "9" holds. With a number on one side a numeric string is converted, so "12" + 1 is 13
// and "10" < 9 is false. If that conversion fails, + falls back to joining the text forms, as in
// "ab" + 1. Operators such as * have no text meaning and convert both strings.
TEST(EvaluatorTest, OperandCoercions) {
  const ValueCase cases[] = {
      {"\"12\" + 1", {}, 13.0, kNumber},
      {"1 + \"12\"", {}, 13.0, kNumber},
      {"\"ab\" + 1", {}, "ab1", kString},
      {"\"ab\" + \"cd\"", {}, "abcd", kString},
      {"\"1\" + \"2\"", {}, "12", kString},
      {"\"3\" * \"4\"", {}, 12.0, kNumber},
      {"true + 1", {}, "true1", kString},
      {"[1, 2] + \"x\"", {}, "[1 2]x", kString},
      {"\"10\" < \"9\"", {}, true, kBool},
      {"10 < 9", {}, false, kBool},
      {"\"10\" < 9", {}, false, kBool},
      {"\"abc\" < \"abd\"", {}, true, kBool},
      {"\"b\" >= \"a\"", {}, true, kBool},
      {"\"abc\" == \"abc\"", {}, true, kBool},
      {"\"abc\" == \"abd\"", {}, false, kBool},
      {"\"abc\" != \"abd\"", {}, true, kBool},
      {"\"1\" == 1", {}, true, kBool},
      {"\"1.0\" == 1", {}, true, kBool},
      {"true == 1", {}, true, kBool},
      {"true == \"TRUE\"", {}, true, kBool},
      {"false == 0", {}, true, kBool},
      {"_n == false", {{"_n", Dynamic()}}, true, kBool},
      {"_n == _m", {{"_n", Dynamic()}, {"_m", Dynamic()}}, true, kBool},
      {"[1, 2] == [1, 2]", {}, true, kBool},
      {"[1, 2] != [2, 1]", {}, true, kBool},
      {"{\"a\": 1} == {\"a\": 1}", {}, true, kBool},
      {"\"TRUE\" && 1", {}, true, kBool},
      {"\"false\" || 0", {}, false, kBool},
      {"_x == 3", {{"_x", Dynamic(uint16_t{3})}}, true, kBool},
      {"_x > 2.5", {{"_x", Dynamic(3.0f)}}, true, kBool},
      {"\"inf\" > 1", {}, true, kBool},
      {"\"0x10p0\" == 16", {}, true, kBool},
      {"!0", {}, true, kBool},
      {"!\"true\"", {}, false, kBool},
      {"-\"5\"", {}, -5.0, kNumber},
  };
  for (const auto& c : cases) expectValue(c);
}

// Where no conversion fits, the error names the operand types. "1e999" looks numeric but exceeds
// the range of a double, so it fails like any other text, and nil cannot be added even though +
// otherwise falls back to text.
TEST(EvaluatorTest, OperandCoercionFailures) {
  const ErrorCase cases[] = {
      {"\"ab\" * 1", {}, "invalid operation (string) * (float64)"},
      {"\"x\" && true", {}, "invalid operation (string) && (bool)"},
      {"_n + 1", {{"_n", Dynamic()}}, "invalid operation (<nil>) + (float64)"},
      {"\"1e999\" * 1", {}, "invalid operation (string) * (float64)"},
      {"-\"x\"", {}, "unexpected x(string) expected number"},
      {"-true", {}, "unexpected true(bool) expected number"},
      {"~\"x\"", {}, "unexpected string expected number"},
      {"~[1]", {}, "unexpected []interface {} expected number"},
      {"!\"x\"", {}, "unexpected x(string) expected bool"},
  };
  for (const auto& c : cases) expectError(c);
  // Lists compare in their text forms.
  expectValue({"[1] < [2]", {}, true, kBool});
}

TEST(EvaluatorTest, ShortCircuitsAndConditionals) {
  const ValueCase cases[] = {
      {"false && _missing", {}, false, kBool},
      {"true || _missing", {}, true, kBool},
      {"_x ?? 5", {{"_x", Dynamic(false)}}, 5.0, kNumber},
      {"_x ?? 5", {{"_x", Dynamic(0.0)}}, 0.0, kNumber},
      {"_x ?? 5", {{"_x", Dynamic()}}, 5.0, kNumber},
      {"_x ?? 5", {{"_x", Dynamic("")}}, "", kString},
      {"1 ?? _missing", {}, 1.0, kNumber},
      {"1 ? \"a\" : \"b\"", {}, "a", kString},
      {"0 ? \"a\" : \"b\"", {}, "a", kString},
      {"\"\" ? \"a\" : \"b\"", {}, "a", kString},
      {"false ? \"a\" : \"b\"", {}, "b", kString},
      {"_n ? \"a\" : \"b\"", {{"_n", Dynamic()}}, "b", kString},
      {"false ? 1", {}, "<nil>", kString},
      {"true ? 1", {}, 1.0, kNumber},
      {"true ? false ? 1 : 2 : 3", {}, 2.0, kNumber},
      {"1 == 2 ? 10 : 20 + 1", {}, 21.0, kNumber},
      {"false ? _missing : 3", {}, 3.0, kNumber},
      {"_x > 50 ? \"high\" : _x > 10 ? \"mid\" : \"low\"",
       {{"_x", Dynamic(uint16_t{20})}},
       "mid",
       kString},
  };
  for (const auto& c : cases) expectValue(c);
  expectError({"true && _missing", {}, "unknown parameter _missing"});
  // Unlike true, the number 1 does not settle || early, so the right side is evaluated and its
  // unknown name reported.
  expectError({"1 || _missing", {}, "unknown parameter _missing"});
}

// A list takes its type from its last element: [1, "a"] is "[]string" but ["a", 1] is "[]number",
// and a list that is empty or ends in a bool has an empty type. Maps become text with sorted keys.
// The in operator compares without converting, so a uint16_t 1 is not found in [1, 2] although ==
// would accept it.
TEST(EvaluatorTest, ParametersMembersAndLiterals) {
  Params params{
      {"_a", Dynamic(Dynamic::Map{{"b", Dynamic(2.0)}, {"c d", Dynamic("x")}})},
      {"_l", Dynamic(Dynamic::List{Dynamic(10.0), Dynamic(Dynamic::Map{{"k", Dynamic("v")}})})},
      {"params", Dynamic(Dynamic::Map{{"speed", Dynamic(3.0)}})},
  };
  const ValueCase cases[] = {
      {"_a.b", params, 2.0, kNumber},
      {"_a[\"b\"]", params, 2.0, kNumber},
      {"_a[\"c d\"]", params, "x", kString},
      {"_a['b'] * 2", params, 4.0, kNumber},
      {"_l[0]", params, 10.0, kNumber},
      {"_l[1].k", params, "v", kString},
      {"_l[0 + 1][\"k\"]", params, "v", kString},
      {"_l.0", params, 10.0, kNumber},
      {"params.speed", params, 3.0, kNumber},
      {"_temperatura_źródło + 1", {{"_temperatura_źródło", Dynamic(20.0)}}, 21.0, kNumber},
      {"[1, 2, 3]", {}, Dynamic(Dynamic::List{1.0, 2.0, 3.0}), "[]number"},
      {"[1, \"a\"]", {}, Dynamic(Dynamic::List{1.0, "a"}), "[]string"},
      {"[\"a\", 1]", {}, Dynamic(Dynamic::List{"a", 1.0}), "[]number"},
      {"[]", {}, Dynamic(Dynamic::List{}), ""},
      {"[true]", {}, Dynamic(Dynamic::List{true}), ""},
      {"{\"k\": 1, \"j\": [true]}", {}, "map[j:[true] k:1]", kString},
      {"{}", {}, "map[]", kString},
      {"2 in [1, 2, 3]", {}, true, kBool},
      {"4 in [1, 2, 3]", {}, false, kBool},
      {"\"a\" in [\"a\"]", {}, true, kBool},
      {"[1] in [[1], 2]", {}, true, kBool},
      {"_x in [1, 2]", {{"_x", Dynamic(uint16_t{1})}}, false, kBool},
      {"true", {}, true, kBool},
      {"'single'", {}, "single", kString},
      {"`raw \\d`", {}, "raw \\\\d", kString},
  };
  for (const auto& c : cases) expectValue(c);
  // Failed lookups report the whole path joined with dots, however it was written: _l[5] becomes
  // _l.5. Negative, fractional and too large indexes all end this way, and null is no literal but
  // an ordinary parameter name.
  const ErrorCase errors[] = {
      {"_missing", {}, "unknown parameter _missing"},
      {"_a.c", params, "unknown parameter _a.c"},
      {"_l[5]", params, "unknown parameter _l.5"},
      {"_l[-1]", params, "unknown parameter _l.-1"},
      {"_l[0.5]", params, "unknown parameter _l.0.5"},
      {"_l[0].x", params, "unknown parameter _l.0.x"},
      {"null", {}, "unknown parameter null"},
      {"1 in 1", {}, "expected type []interface {} for in operator but got float64"},
  };
  for (const auto& c : errors) expectError(c);
}

// Double quotes turn the doubled backslash back into one, so the regular expression sees the \d
// that the template holds. Backquotes process no escapes, so there both backslashes stay in the
// result. A number on the left is matched in its text form, and a dot matches a whole character:
// "ÄÖ" fits ^..$ although it takes four bytes in UTF-8.
TEST(EvaluatorTest, BackslashesAndRegularExpressions) {
  const ValueCase cases[] = {
      // The expression as a template holds it: one backslash each.
      {R"("T=21C" =~ "T=\d+")", {}, true, kBool},
      {R"("T=21C" !~ "T=\d+")", {}, false, kBool},
      {R"("21.5" =~ "^(\d+)\.(\d+)$")", {}, true, kBool},
      {R"("21x5" =~ "^(\d+)\.(\d+)$")", {}, false, kBool},
      {R"(_r =~ "abc")", {{"_r", Dynamic("xxabcxx")}}, true, kBool},
      {R"(215 =~ "^2\d5$")", {}, true, kBool},
      {R"("a\tb")", {}, "a\\tb", kString},
      {R"(`a\d`)", {}, "a\\\\d", kString},
      {R"("ÄÖ" =~ "^..$")", {}, true, kBool},
  };
  for (const auto& c : cases) expectValue(c);
  expectError({R"("a" =~ "(")", {}, "error parsing regexp: missing ): (", false});
  // A trailing backslash is doubled too, so it cannot escape the quote.
  expectValue({R"("a\")", {}, "a\\", kString});
}

// The counterpart of the doubling tests: here "\t" becomes a real tab, because EvaluateExpression
// passes the text on as written.
TEST(EvaluatorTest, BaseLanguageKeepsEscapesAndLacksTemplateFunctions) {
  auto tab = EvaluateExpression(R"("a\tb")", {});
  ASSERT_TRUE(tab);
  EXPECT_EQ(*tab, Dynamic("a\tb"));
  auto unicode = EvaluateExpression(R"("\u00e4\x41\101")", {});
  ASSERT_TRUE(unicode);
  // The literal is split because A is a hex digit and would otherwise be read as part of the \xa4
  // escape.
  EXPECT_EQ(*unicode, Dynamic("\xc3\xa4"
                              "AA"));
  auto state = EvaluateExpression("_temperature > 30 && _door == \"open\"",
                                  {{"_temperature", Dynamic(31.5)}, {"_door", Dynamic("open")}});
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, Dynamic(true));
  auto raw = EvaluateExpression("_x ?? 1", {{"_x", Dynamic(uint16_t{7})}});
  ASSERT_TRUE(raw);
  // The raw result keeps the parameter's own uint16_t, since no typing step follows the
  // evaluation.
  EXPECT_EQ(*raw, Dynamic(uint16_t{7}));
  EXPECT_FALSE(EvaluateExpression("MODBUS_CAST(\"int16\", _x)", {{"_x", Dynamic(uint16_t{1})}}));
  EXPECT_FALSE(EvaluateExpression("floor(1.5)", {}));
  // date() gives text, so this is a text comparison. It orders dates correctly here because the
  // year, month and day come first with fixed widths.
  auto date = EvaluateExpression("date(\"2020-01-02\") > date(\"2020-01-01\")", {});
  ASSERT_TRUE(date) << date.error().message();
  EXPECT_EQ(*date, Dynamic(true));
  auto quote = EvaluateExpression(R"('it\'s' + "\"")", {});
  ASSERT_TRUE(quote) << quote.error().message();
  EXPECT_EQ(*quote, Dynamic("it's\""));
  EXPECT_FALSE(EvaluateExpression(R"("\q")", {}));
  EXPECT_FALSE(EvaluateExpression(R"("\ud800")", {}));
}

// Both _x and a are supplied as parameters, so a failure must come from the syntax and not from an
// unknown name. An unknown function also counts as a parsing error, because the parser is given
// the function table.
TEST(EvaluatorTest, SyntaxErrors) {
  const char* bad[] = {
      "",          "1 +", "(1",    "1)",     "[1, 2",
      "{\"a\" 1}", "a b", "1 = 2", "\"open", "'open",
      "`open",     "_x.", "_x[1",  "f(",     "unknownFunction(1)",
      "1 ? 2 :",   "#",   "in",    "1 in",   "MAX(1,)",
      "$.a",       "@",   "2x",    "1..2",
  };
  for (const char* expression : bad) {
    SCOPED_TRACE(expression);
    auto result = EvaluateValue(expression, {{"_x", Dynamic(1.0)}, {"a", Dynamic(1.0)}});
    ASSERT_FALSE(result) << result->String();
    EXPECT_NE(result.error().message().find("parsing error"), std::string::npos)
        << result.error().message();
  }
  // The literal is well formed but too large for a double, so a different part of the message is
  // checked.
  expectError({"1e999", {}, "value out of range", false});
}

// Each input aims at one limit: length, nesting, number range, text size or the evaluation's
// budget. Inputs meant for a later limit have to stay below the earlier ones, otherwise they would
// prove nothing about it.
TEST(EvaluatorTest, HostileExpressionsEndInErrors) {
  // With 200001 bytes this is already over the length limit, since 200000 bytes are refused as too
  // long below.
  std::string deepParens(100000, '(');
  EXPECT_FALSE(EvaluateValue(deepParens + "1" + std::string(100000, ')'), {}));
  // At 10001 bytes this gets past the length check, as the equally long chain below shows, so it
  // is the nesting that is refused.
  std::string shortDeep = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_FALSE(EvaluateValue(shortDeep, {}));
  EXPECT_FALSE(EvaluateValue(std::string(50000, '-') + "1", {}));
  EXPECT_FALSE(EvaluateValue(std::string(20000, '[') + std::string(20000, ']'), {}));
  EXPECT_FALSE(EvaluateValue(std::string(20000, '!') + "true", {}));
  // Nesting without any bracket: + groups to the left, so each further term puts the tree one
  // level deeper, here 5000 levels.
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  auto longChain = EvaluateValue(chain, {});
  ASSERT_FALSE(longChain);
  EXPECT_NE(longChain.error().message().find("nested too deeply"), std::string::npos);
  std::string huge(200000, '1');
  auto tooLong = EvaluateValue(huge, {});
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message().find("too long"), std::string::npos);
  std::string digits(1000, '9');
  EXPECT_FALSE(EvaluateValue(digits + "e999999", {}));
  // Texts built by + stay within the text limit.
  Params big{{"_r", Dynamic(std::string(5 << 20, 'x'))}};
  // Seven characters of expression would build 2 * 5242880 = 10485760 bytes, which the length
  // limit alone could not prevent.
  auto doubled = EvaluateValue("_r + _r", big);
  ASSERT_FALSE(doubled);
  EXPECT_EQ(doubled.error().message(), "text too long");
  // Repeating a large answer is bounded by the memory an evaluation may use.
  Params answer{{"_r", Dynamic(std::string(1 << 20, 'x'))}};
  std::string repeated = "[_r";
  // Makes 41 references to a text of 1 MiB in an expression of only 164 bytes.
  for (int i = 0; i < 40; ++i) repeated += ", _r";
  auto copies = EvaluateValue(repeated + "]", answer);
  ASSERT_FALSE(copies);
  EXPECT_EQ(copies.error().message(), "expression exceeds the evaluation memory limit");
  std::string scans = "[";
  // The text holds nothing but x, so the pattern never matches; the scans still draw on the memory
  // budget.
  for (int i = 0; i < 40; ++i) scans += std::string(i ? ", " : "") + "REGEX(_r, \"(y)\")";
  auto scanned = EvaluateValue(scans + "]", answer);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message(), "expression exceeds the evaluation memory limit");
  // Every JSON() call of an expression draws on the same budget.
  std::string doc = "[";
  // Each element adds six nodes below the root (three lists and three numbers), so one $..* walk
  // visits about 12000 nodes and 300 walks about 3.6 million.
  for (int i = 0; i < 2000; ++i) doc += i ? ",[1,[2,[3]]]" : "[1,[2,[3]]]";
  Params documents{{"_d", Dynamic(doc + "]")}};
  std::string walks = "[";
  for (int i = 0; i < 300; ++i) walks += std::string(i ? ", " : "") + "JSON(_d, \"$..*\")";
  auto walked = EvaluateValue(walks + "]", documents);
  ASSERT_FALSE(walked);
  // Matches only the start of the message, so the test does not depend on which evaluation limit
  // is reached first.
  EXPECT_NE(walked.error().message().find("expression exceeds the evaluation"), std::string::npos)
      << walked.error().message();
  // A modest chain still works.
  std::string sum = "0";
  for (int i = 0; i < 100; ++i) sum += " + 1";
  auto ok = EvaluateValue(sum, {});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Value, Dynamic(100.0));
}

}  // namespace
}  // namespace zorian

namespace zorian {
namespace {

// The language is shared and read-only: evaluations on many threads at once
// give the same results as one at a time.
TEST(EvaluatorTest, ConcurrentEvaluations) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it; wrong may be a reference because all
    // threads are joined before it goes out of scope.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 300; ++i) {
        Params params{{"_1", Dynamic(static_cast<uint16_t>(t))},
                      {"_2", Dynamic(static_cast<uint16_t>(i))},
                      {"_response", Dynamic("{\"v\": " + std::to_string(i) + "}")}};
        // The REGEX term captures the digits of _2 and multiplies them by 0, so it exercises the
        // regular-expression path without changing the sum.
        auto r = EvaluateValue(
            R"e(MODBUS_CAST("uint32", _1, _2) + JSON(_response, "$.v") + (REGEX("x=" + _2, "x=(\d+)") * 0))e",
            params);
        // _1 is the high word: for t = 2 and i = 5 the cast gives 131072 + 5, and JSON adds
        // another 5, in total 131082.
        double expected = t * 65536.0 + i + i;
        // Tests r first, since a failed result has no value to compare. Mismatches are counted
        // here and asserted once after the joins.
        if (!r || !(r->Value == Dynamic(expected))) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zorian

namespace zorian {
namespace {

// Handed to the thread as a plain pointer. The creator fills expressions before the start and
// reads the counters after the join, so no lock is needed.
struct StackRun {
  std::vector<std::string> expressions;
  int succeeded = 0;
  int failed = 0;
};

// Has the signature that pthread_create requires.
void* runOnSmallStack(void* arg) {
  auto* run = static_cast<StackRun*>(arg);
  // _l holds a single 0, so _l[0] is 0 again and can serve as the index one level further out, to
  // any depth.
  Params params{{"_response", Dynamic("[[[[1]]]]")}, {"_l", Dynamic(Dynamic::List{Dynamic(0.0)})}};
  for (const auto& e : run->expressions) {
    if (EvaluateValue(e, params)) {
      ++run->succeeded;
    } else {
      ++run->failed;
    }
  }
  return nullptr;
}

// The nesting limits keep the deepest expressions that are still accepted
// well inside the stack of a worker thread (8 MiB by default; they need about
// 300 KiB in an optimised build, 1 MiB leaves room for unoptimised ones).
TEST(EvaluatorTest, DeepestAcceptedExpressionsFitASmallStack) {
  StackRun run;
  // Each entry drives a different kind of recursion close to its limit: signs, brackets, operators
  // inside brackets, list literals, indexes, left-growing sums, conditionals and JSON path
  // filters.
  run.expressions = {
      std::string(250, '-') + "1",
      std::string(250, '(') + "1" + std::string(250, ')'),
      std::string(250, '(') + "1" +
          [] {
            std::string s;
            for (int i = 0; i < 250; ++i) s += " ** 1)";
            return s;
          }(),
      std::string(250, '[') + std::string(250, ']'),
      [] {
        std::string s = "0";
        for (int i = 0; i < 250; ++i) s = "_l[" + s + "]";
        return s;
      }(),
      [] {
        std::string s = "1";
        // Accepted at 250 terms while the chain of 5000 above is refused, so the limit lies
        // between the two.
        for (int i = 0; i < 250; ++i) s += "+1";
        return s;
      }(),
      [] {
        std::string s;
        // Nests in the middle branch, giving true ? true ? 1 : 2 : 2 for two levels.
        for (int i = 0; i < 250; ++i) s += "true ? ";
        s += "1";
        for (int i = 0; i < 250; ++i) s += " : 2";
        return s;
      }(),
      "JSON(_response, \"$" +
          [] {
            std::string s;
            // These filters nest inside a string literal, so their depth is a matter for the JSON
            // path and not for the expression's own brackets.
            for (int i = 0; i < 60; ++i) s += "[?(@";
            for (int i = 0; i < 60; ++i) s += ")]";
            return s;
          }() +
          "\")",
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack size is the reason for using pthreads directly, as std::thread offers no way to set
  // it.
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  pthread_t thread;
  // Has to stop the test on failure, because joining a thread that was never created is undefined.
  ASSERT_EQ(pthread_create(&thread, &attr, runOnSmallStack, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // An overflow would crash the process before this line. The count guards the other side: if a
  // limit were lowered so that an expression is refused early, the test would no longer measure
  // the deepest accepted one.
  EXPECT_EQ(run.succeeded, static_cast<int>(run.expressions.size()));
  EXPECT_EQ(run.failed, 0);
}

}  // namespace
}  // namespace zorian
