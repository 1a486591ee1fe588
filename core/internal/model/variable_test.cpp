/*
 * Pins down which pairs of type tag and held type a variable accepts when it is compared or read,
 * and what its JSON looks like. Small builders fix the tag and leave the held value free, so a
 * test can pair a tag with a value that does not belong to it. The JSON tests go through the
 * writer, where a number that cannot be written shows up as an error.
 */
#include "core/internal/model/variable.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"

namespace zorian::model {
namespace {

// The literal picks the held type: 20.5f is kept as a 32-bit float, 20.5 as a 64-bit one. The
// cases below depend on that suffix.
Variable number(Dynamic value) { return Variable{value, "number", "temp", "C", Time()}; }
Variable text(Dynamic value) { return Variable{value, "string", "mode", "", Time()}; }

struct EqualCase {
  const char* name;
  Variable variable;
  Dynamic other;
  bool equal;
};

TEST(VariableTest, Equal) {
  // The close and far cases sit on either side of the 0.0001 tolerance: 20.50009 is 0.00009 away
  // and equal, 20.5002 is 0.0002 away and not. A value held as a 64-bit float equals nothing, not
  // even itself.
  const EqualCase cases[] = {
      {"float32 against close float64", number(20.5f), Dynamic(20.50009), true},
      {"float32 against far float64", number(20.5f), Dynamic(20.5002), false},
      {"float32 against same float32", number(20.5f), Dynamic(20.5f), true},
      {"float32 against close float32", number(20.5f), Dynamic(20.50005f), true},
      {"float32 against far float32", number(20.5f), Dynamic(20.6f), false},
      {"float32 against int32", number(20.0f), Dynamic(int32_t{20}), true},
      {"float32 against other int32", number(20.0f), Dynamic(int32_t{21}), false},
      {"float32 against platform int", number(20.0f), Dynamic(Dynamic::Int{20}), false},
      {"float32 against int64", number(20.0f), Dynamic(int64_t{20}), false},
      {"float32 against text", number(20.5f), Dynamic("20.5"), false},
      {"float64 value from the store", number(20.5), Dynamic(20.5), false},
      {"float64 value against float32", number(20.5), Dynamic(20.5f), false},
      {"number tag holding text", number(Dynamic("20.5")), Dynamic("20.5"), false},
      {"string equal", text("auto"), Dynamic("auto"), true},
      {"string differs", text("auto"), Dynamic("Auto"), false},
      {"string against number", text("1"), Dynamic(1.0), false},
      {"string tag holding number", text(1.0f), Dynamic(1.0f), false},
      {"bool type", Variable{true, "bool", "on", "", Time()}, Dynamic(true), false},
      {"list type", Variable{Dynamic::List{1.0}, "[]number", "l", "", Time()},
       Dynamic(Dynamic::List{1.0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.variable.Equal(c.other), c.equal);
  }
}

TEST(VariableTest, AsNumberOnlyForFloat32Numbers) {
  // The tag and the held type are broken one at a time: first both fit, then the value is a 64-bit
  // float, then the tag is "string".
  EXPECT_EQ(number(20.5f).AsNumber(), std::make_pair(20.5f, true));
  EXPECT_EQ(number(20.5).AsNumber(), std::make_pair(0.0f, false));
  EXPECT_EQ(text(20.5f).AsNumber(), std::make_pair(0.0f, false));
}

TEST(VariableTest, AsStringOnlyForStringText) {
  EXPECT_EQ(text("auto").AsString(), std::make_pair(std::string("auto"), true));
  EXPECT_EQ(number("auto").AsString(), std::make_pair(std::string(), false));
  EXPECT_EQ(text(1.0f).AsString(), std::make_pair(std::string(), false));
}

TEST(VariableTest, JsonKeysInOrder) {
  Variable v{Dynamic(0.1f), "number", "power", "W", Time::FromUnixMillis(1700000000123)};
  auto text = json::Write(ToJson(v));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({"value":0.1,"valueType":"number","name":"power","unit":"W",)"
                   R"("timestamp":"2023-11-14T22:13:20.123Z"})");

  Variable back;
  ASSERT_TRUE(FromJson(ToJson(v), back));
  // Widening 0.1f directly would give about 0.1000000015, so equality with 0.1 also shows that the
  // short decimal form is what gets encoded.
  EXPECT_EQ(back.Value, Dynamic(0.1));  // numbers come back as 64-bit floats
  EXPECT_EQ(back.Date, v.Date);
  EXPECT_EQ(back.Name, "power");
}

TEST(VariableTest, NotANumberCannotBeWritten) {
  Variable v{Dynamic(std::numeric_limits<float>::quiet_NaN()), "number", "x", "", Time()};
  // ToJson has no way to report an error, so the NaN is only refused when the text is written.
  EXPECT_FALSE(json::Write(ToJson(v)));
}

}  // namespace
}  // namespace zorian::model
