/*
 * Fixes the exact text that the influx helpers produce. One table pairs values, names and units
 * with the complete line PointLine must return, and a second lists inputs for which it must return
 * an error instead of a line. The last test covers the quoting of identifiers and string fields.
 * The comparisons are on whole strings, so a change in tag order, number format or escaping shows
 * up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/internal/storage/influx_accessor.h"

namespace zorian::storage {
namespace {

Time at(const char* rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

// Tags come in alphabetical order, and an empty unit or value type is left out altogether. The
// value picks the field: numbers go to variableValue, booleans to variableValueBool, text and
// lists to variableValueString. A 32-bit 0.1 is written as 0.10000000149011612, its exact value
// widened to double.
TEST(InfluxLine, PointLines) {
  struct Case {
    std::string name;
    int64_t instance;
    std::string variable;
    GenericValue value;
    std::string unit;
    std::string expected;
  } cases[] = {
      {"number with unit",
       12,
       "temperature",
       {Dynamic(21.5), "number"},
       "degC",
       "variable,instanceID=12,unit=degC,valueType=number,variableName=temperature "
       "variableValue=21.5 "
       "1704189600123"},
      {"no unit",
       12,
       "temperature",
       {Dynamic(21.5), "number"},
       "",
       "variable,instanceID=12,valueType=number,variableName=temperature variableValue=21.5 "
       "1704189600123"},
      {"no value type",
       3,
       "list",
       {Dynamic(Dynamic::List{}), ""},
       "",
       "variable,instanceID=3,variableName=list variableValueString=\"[]\" 1704189600123"},
      {"whole number stays a float",
       1,
       "n",
       {Dynamic(21.0), "number"},
       "",
       "variable,instanceID=1,valueType=number,variableName=n variableValue=21 1704189600123"},
      {"32-bit float widened",
       1,
       "n",
       {Dynamic(0.1f), "number"},
       "",
       "variable,instanceID=1,valueType=number,variableName=n variableValue=0.10000000149011612 "
       "1704189600123"},
      {"register value",
       1,
       "n",
       {Dynamic(uint16_t{65535}), "number"},
       "",
       "variable,instanceID=1,valueType=number,variableName=n variableValue=65535 1704189600123"},
      {"large number",
       1,
       "n",
       {Dynamic(1e300), "number"},
       "",
       "variable,instanceID=1,valueType=number,variableName=n variableValue=1e+300 1704189600123"},
      {"text",
       1,
       "s",
       {Dynamic("on \"air\" \\ now"), "string"},
       "",
       "variable,instanceID=1,valueType=string,variableName=s variableValueString=\"on \\\"air\\\" "
       "\\\\ now\" "
       "1704189600123"},
      {"boolean",
       1,
       "b",
       {Dynamic(true), "bool"},
       "",
       "variable,instanceID=1,valueType=bool,variableName=b variableValueBool=true 1704189600123"},
      {"number list as text",
       1,
       "l",
       {Dynamic(Dynamic::List{1.0, 2.5}), "[]number"},
       "",
       "variable,instanceID=1,valueType=[]number,variableName=l variableValueString=\"[1 2.5]\" "
       "1704189600123"},
      {"separators escaped",
       7,
       "a b,c=d",
       {Dynamic(1.0), "number"},
       "m s,=",
       "variable,instanceID=7,unit=m\\ s\\,\\=,valueType=number,variableName=a\\ b\\,c\\=d "
       "variableValue=1 "
       "1704189600123"},
      {"quotes and inner backslash kept",
       7,
       "it's \"x\" a\\b",
       {Dynamic(1.0), "number"},
       "",
       "variable,instanceID=7,valueType=number,variableName=it's\\ \"x\"\\ a\\b variableValue=1 "
       "1704189600123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line =
        influx::PointLine(c.instance, c.variable, c.value, c.unit, at("2024-01-02T10:00:00.123Z"));
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, c.expected);
  }
}

// Line protocol has no form for NaN or infinity, and a line break would end the point early. A
// backslash directly before a comma, blank or equals sign would be read as an escape, and a
// trailing one would act on the separator that follows the name. A backslash before an ordinary
// character is accepted, as the table above shows.
TEST(InfluxLine, UnrepresentablePointsAreRefused) {
  struct Case {
    std::string name;
    std::string variable;
    GenericValue value;
    std::string unit;
  } cases[] = {
      {"NaN", "n", {Dynamic(std::nan("")), "number"}, ""},
      {"infinity", "n", {Dynamic(std::numeric_limits<double>::infinity()), "number"}, ""},
      {"float32 infinity", "n", {Dynamic(-std::numeric_limits<float>::infinity()), "number"}, ""},
      {"line break in name", "a\nb", {Dynamic(1.0), "number"}, ""},
      {"carriage return in unit", "a", {Dynamic(1.0), "number"}, "m\r"},
      {"trailing backslash", "a\\", {Dynamic(1.0), "number"}, ""},
      {"backslash before comma", "a\\,b", {Dynamic(1.0), "number"}, ""},
      {"backslash before blank", "a\\ b", {Dynamic(1.0), "number"}, ""},
      {"backslash before equals", "a", {Dynamic(1.0), "number"}, "x\\=y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = influx::PointLine(1, c.variable, c.value, c.unit, at("2024-01-02T10:00:00Z"));
    // The streamed *line is evaluated only if the expectation fails, which is exactly when there
    // is a line to print.
    EXPECT_FALSE(line) << *line;
  }
}

TEST(InfluxLine, Quoting) {
  EXPECT_EQ(influx::QuoteIdentifier("zorianVariables"), "\"zorianVariables\"");
  // The inner quotes are escaped, so the text stays one identifier and cannot end early and start
  // a second statement.
  EXPECT_EQ(influx::QuoteIdentifier("a\"; DROP DATABASE \"b"), "\"a\\\"; DROP DATABASE \\\"b\"");
  EXPECT_EQ(influx::QuoteIdentifier("back\\slash"), "\"back\\\\slash\"");
  // Quotes and backslashes are escaped, while a line break inside a string field is kept as it is.
  EXPECT_EQ(influx::QuoteFieldString("a\"b\\c\nd"), "\"a\\\"b\\\\c\nd\"");
}

}  // namespace
}  // namespace zorian::storage
