/*
 * Checks the pipeline rules as tables of inputs and expected results, with no service, store or
 * clock involved. Small helpers build frames, templates and configurations that hold only the
 * fields the rules read. The table loops name the running case in failure messages, so a new rule
 * or edge case usually needs just one more row.
 */
#include "core/internal/service/app/instances/pipeline_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorian::service::pipeline {
namespace {

using ovcache::OutputValue;

// Aggregate looks only at the Value; the type word beside it has no influence on these results.
OutputValue Num(float v) { return OutputValue{Dynamic(v), "number"}; }
OutputValue Text(const char* v) { return OutputValue{Dynamic(v), "string"}; }

// Results are compared exactly, not within a tolerance, so an expected value must be what 32-bit
// arithmetic gives. Computing the average in doubles and narrowing it at the end could break the
// float32 row.
TEST(PipelineRulesTest, AggregationTable) {
  struct Case {
    const char* name;
    AggregationType type;
    std::vector<OutputValue> frame;  // newest first
    float want;
  };
  const Case cases[] = {
      {"max", "max", {Num(1), Num(5), Num(3)}, 5},
      {"min", "min", {Num(4), Num(-2), Num(3)}, -2},
      {"average", "average", {Num(1), Num(2), Num(3), Num(4)}, 2.5f},
      {"average of one is the value", "average", {Num(21.3f)}, 21.3f},
      {"max of negatives", "max", {Num(-7), Num(-3)}, -3},
      {"min of one", "min", {Num(8)}, 8},
      // Sums are 32-bit: 0.1f three times is not 0.3f exactly, and the
      // result is what float arithmetic gives.
      {"average in float32",
       "average",
       {Num(0.1f), Num(0.1f), Num(0.1f)},
       (0.1f + 0.1f + 0.1f) / 3.0f},
      {"integers of other kinds widen",
       "max",
       {OutputValue{Dynamic(Dynamic::Int{7}), "number"}, Num(2)},
       7},
      {"a text in the frame is left out", "average", {Text("on"), Num(2), Num(4)}, 3},
      {"a null in the frame is left out", "min", {OutputValue{Dynamic(), "number"}, Num(9)}, 9},
      {"extreme floats survive",
       "max",
       {Num(std::numeric_limits<float>::max())},
       std::numeric_limits<float>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Aggregate(c.type, c.frame);
    // Stops the whole test at a failed case, because there is no value to read from an error; the
    // cases after it do not run.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value, c.want);
  }
}

// Pins the full error texts, so rewording a message in Aggregate means changing this table too.
// The two overflow kinds differ: 1e39 is refused as a single frame value, while two largest floats
// are accepted one by one and fail only through their sum.
TEST(PipelineRulesTest, AggregationFailures) {
  struct Case {
    const char* name;
    AggregationType type;
    std::vector<OutputValue> frame;
    const char* error;
  };
  const Case cases[] = {
      {"unknown word", "median", {Num(1)}, "unsupported variable aggregation type: median"},
      {"single is not an aggregation",
       "single",
       {Num(1)},
       "unsupported variable aggregation type: single"},
      {"empty frame", "max", {}, "no number in the frame"},
      {"frame of texts only", "average", {Text("a"), Text("b")}, "no number in the frame"},
      {"bools are not numbers",
       "min",
       {OutputValue{Dynamic(true), "bool"}},
       "no number in the frame"},
      // An infinity would reach the time series, the controllers and the
      // streams, none of which can carry it.
      {"a sum beyond the float range",
       "average",
       {Num(std::numeric_limits<float>::max()), Num(std::numeric_limits<float>::max())},
       "average over the frame does not fit a 32-bit float"},
      {"a 64-bit number beyond the float range",
       "max",
       {OutputValue{Dynamic(1e39), "float"}, Num(2)},
       "frame value 1e+39 does not fit a 32-bit float"},
      {"a 64-bit infinity",
       "min",
       {OutputValue{Dynamic(-std::numeric_limits<double>::infinity()), "float"}},
       "frame value -Inf does not fit a 32-bit float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Aggregate(c.type, c.frame);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Fills in Variables only. OutputValues stays empty, which is enough because BufferSize and
// VariablesOf do not look at it.
DeviceTemplate TemplateWith(std::map<std::string, DeviceVariable> variables) {
  DeviceTemplate t;
  for (auto& [name, v] : variables) t.Variables[name] = v;
  return t;
}

// A name left out here has no configuration entry at all, which is a different case from an entry
// with frame 0; both must count as 1.
InstanceConfiguration FramesOf(std::map<std::string, int32_t> frames) {
  InstanceConfiguration c;
  for (auto& [name, f] : frames) c.Variables[name] = InstanceConfigurationVariable{.FrameSize = f};
  return c;
}

TEST(PipelineRulesTest, BufferSizeTable) {
  auto var = [](const char* agg, const char* ov) {
    DeviceVariable v;
    v.AggregationType = agg;
    v.OutputValue = ov;
    return v;
  };
  struct Case {
    const char* name;
    DeviceTemplate device;
    InstanceConfiguration config;
    std::string outputValue;
    int64_t want;
  };
  // The first row shows that the 50 of a single variable is ignored and the 5 of the average wins.
  // The huge frame of 2,000,000,000 still fits an int32_t, so it reaches the cap unchanged.
  // "median" gives a buffer of 4 although Aggregate refuses the word, since BufferSize leaves out
  // nothing but single.
  const Case cases[] = {
      {"single and average of 5",
       TemplateWith({{"now", var("single", "p")}, {"avg", var("average", "p")}}),
       FramesOf({{"now", 50}, {"avg", 5}}), "p", 5},
      {"largest of several", TemplateWith({{"a", var("min", "p")}, {"b", var("max", "p")}}),
       FramesOf({{"a", 3}, {"b", 8}}), "p", 8},
      {"only single gives 1", TemplateWith({{"a", var("single", "p")}}), FramesOf({{"a", 20}}), "p",
       1},
      {"frame 0 gives 1", TemplateWith({{"a", var("max", "p")}}), FramesOf({{"a", 0}}), "p", 1},
      {"negative frame gives 1", TemplateWith({{"a", var("max", "p")}}), FramesOf({{"a", -4}}), "p",
       1},
      {"missing configuration entry gives 1", TemplateWith({{"a", var("max", "p")}}), FramesOf({}),
       "p", 1},
      {"other output values do not count", TemplateWith({{"a", var("max", "q")}}),
       FramesOf({{"a", 9}}), "p", 1},
      {"no variable at all", TemplateWith({}), FramesOf({}), "p", 1},
      {"huge frame is capped", TemplateWith({{"a", var("average", "p")}}),
       FramesOf({{"a", 2'000'000'000}}), "p", kMaxFrameSize},
      {"unknown aggregation words still size the buffer", TemplateWith({{"a", var("median", "p")}}),
       FramesOf({{"a", 4}}), "p", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BufferSize(c.device, c.config, c.outputValue), c.want);
  }
}

// Tests the lower bound on FrameSize itself, apart from the maximum that BufferSize takes over
// several variables.
TEST(PipelineRulesTest, FrameSizeCountsBelowOneAsOne) {
  auto c = FramesOf({{"a", 0}, {"b", -3}, {"c", 7}});
  EXPECT_EQ(FrameSize(c, "a"), 1);
  EXPECT_EQ(FrameSize(c, "b"), 1);
  EXPECT_EQ(FrameSize(c, "c"), 7);
  EXPECT_EQ(FrameSize(c, "missing"), 1);
}

TEST(PipelineRulesTest, VariablesOfAnOutputValue) {
  DeviceVariable a;
  a.OutputValue = "p";
  DeviceVariable b;
  b.OutputValue = "q";
  // z is listed before a, while the expected result is a, z: the order comes from the sorted map
  // of the template and not from the order of insertion.
  auto t = TemplateWith({{"z", a}, {"a", a}, {"b", b}});
  EXPECT_EQ(VariablesOf(t, "p"), (std::vector<std::string>{"a", "z"}));
  EXPECT_TRUE(VariablesOf(t, "none").empty());
}

// Fixes the exact blanks. One blank is added on each side of the value, so a prefix or suffix that
// brings its own ends up with two: "P = " and " W" around 3.00 give "P =  3.00  W".
TEST(PipelineRulesTest, LabelTextTable) {
  struct Case {
    const char* name;
    std::string prefix;
    Dynamic value;
    std::optional<int32_t> precision;
    std::string suffix;
    std::string want;
  };
  // 21.3 has no exact float form, and widening makes the difference visible: without a precision
  // the label shows 21.299999237060547, with precision 1 it is rounded back to 21.3. In the table,
  // 2.5 with precision 0 gives 2, because an exact half goes to the even digit.
  const double widened = static_cast<double>(21.3f);
  const Case cases[] = {
      {"precision 1", "T", Dynamic(widened), 1, "°C", "T 21.3 °C"},
      {"no precision: the widened float", "T", Dynamic(widened), std::nullopt, "°C",
       "T 21.299999237060547 °C"},
      {"precision 0 rounds", "", Dynamic(2.5), 0, "", " 2 "},
      {"precision 2 pads", "P = ", Dynamic(3.0), 2, " W", "P =  3.00  W"},
      {"empty prefix and suffix keep their blanks", "", Dynamic(7.0), std::nullopt, "", " 7 "},
      {"a text ignores the precision", "State", Dynamic("on"), 1, "", "State on "},
      {"a null prints <nil>", "L", Dynamic(), 2, "%", "L <nil> %"},
      {"large numbers in exponent form", "", Dynamic(1e6), std::nullopt, "", " 1e+06 "},
      {"negative precision is no precision", "", Dynamic(1.25), -1, "", " 1.25 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LabelText(c.prefix, c.value, c.precision, c.suffix), c.want);
  }
}

TEST(PipelineRulesTest, PrecisionIsCapped) {
  std::string text = LabelText("", Dynamic(1.0), 1'000'000'000, "");
  // Two blanks around the empty prefix and suffix, two characters for "1.", and 64 decimals: 68 in
  // all, not a billion.
  EXPECT_EQ(text.size(), 2 + 2 + static_cast<size_t>(kMaxPrecision));
}

// The precision is found in two steps, variable to output value and output value to precision, and
// each can miss. t reaches temp and gives 2, w is bound to an output value the template lacks, and
// nope is not a variable; the last two give no precision.
TEST(PipelineRulesTest, PrecisionOfVariable) {
  DeviceTemplate t;
  DeviceVariable v;
  v.OutputValue = "temp";
  t.Variables["t"] = v;
  DeviceOutputValue ov;
  ov.Precision = 2;
  t.OutputValues["temp"] = ov;
  DeviceVariable w;
  w.OutputValue = "missing";
  t.Variables["w"] = w;
  EXPECT_EQ(PrecisionOf(t, "t"), 2);
  EXPECT_EQ(PrecisionOf(t, "w"), std::nullopt);
  EXPECT_EQ(PrecisionOf(t, "nope"), std::nullopt);
}

}  // namespace
}  // namespace zorian::service::pipeline
