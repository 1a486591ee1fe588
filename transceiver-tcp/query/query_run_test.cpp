/*
 * Checks the parameter conversions and the evaluation of input values without any device or
 * client. The conversions are tried with lists, scalars, objects and null, and the evaluation with
 * a mix of good and bad transforms.
 */
#include "transceiver-tcp/query/query_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorian::tcp {
namespace {

TEST(QueryRun, ParametersList) {
  EXPECT_EQ(ParametersList(Dynamic()).value(), std::vector<Dynamic>{});
  EXPECT_EQ(ParametersList(Dynamic(Dynamic::List{Dynamic(42.0)})).value(),
            std::vector<Dynamic>{Dynamic(42.0)});
  // A single number is refused like a text or an object: 42 has to come as a list of one.
  for (const Dynamic& bad :
       {Dynamic(Dynamic::Map{{"a", Dynamic(1.0)}}), Dynamic("42"), Dynamic(42.0)}) {
    auto got = ParametersList(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("parameters are not slice: got ("))
        << got.error().message();
  }
}

TEST(QueryRun, WriteParameters) {
  // An empty want means refusal, so a list that is accepted but holds no values cannot be
  // expressed in this table. Null belongs to the refused cases here, whereas ParametersList takes
  // it as no parameters.
  struct Case {
    const char* name;
    Dynamic params;
    std::vector<uint16_t> want;  // empty: refused
  } cases[] = {
      {"whole numbers",
       Dynamic(Dynamic::List{Dynamic(42.0), Dynamic(0.0), Dynamic(65535.0)}),
       {42, 0, 65535}},
      {"cut toward zero", Dynamic(Dynamic::List{Dynamic(1.9), Dynamic(-1.9)}), {1, 65535}},
      {"negatives as two's complement",
       Dynamic(Dynamic::List{Dynamic(-1.0), Dynamic(-32768.0)}),
       {65535, 32768}},
      {"other numeric kinds",
       Dynamic(Dynamic::List{Dynamic(uint16_t{7}), Dynamic(int32_t{-2})}),
       {7, 65534}},
      {"above the register", Dynamic(Dynamic::List{Dynamic(65536.0)}), {}},
      {"below a signed register", Dynamic(Dynamic::List{Dynamic(-32769.0)}), {}},
      {"not a number", Dynamic(Dynamic::List{Dynamic(std::nan(""))}), {}},
      {"infinity", Dynamic(Dynamic::List{Dynamic(std::numeric_limits<double>::infinity())}), {}},
      {"a text", Dynamic(Dynamic::List{Dynamic("1")}), {}},
      {"an object", Dynamic(Dynamic::Map{{"v", Dynamic(1.0)}}), {}},
      {"null", Dynamic(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WriteParameters(c.params);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(QueryRun, InputValuesInOrderAndFailuresByName) {
  // The transform of "b" is malformed and sits in the middle on purpose: "c" after it must still
  // be evaluated. With _1 = 21, "a" gives 42.
  List<DeviceQueryInputValue> inputs{{"a", "_1 * 2"}, {"b", "_missing +"}, {"c", "_1"}};
  auto got = EvaluateInputValues(inputs, {{"_1", Dynamic(uint16_t{21})}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].InputValue, "a");
  ASSERT_TRUE(got[0].Value);
  EXPECT_EQ(got[0].Value->AsNumber().first, 42.0);
  EXPECT_TRUE(got[1].IsFailure());
  EXPECT_EQ(got[1].DeviceState, kDeviceStateDeviceError);
  EXPECT_EQ(got[1].InputValue, "b");
  EXPECT_FALSE(got[2].IsFailure());
  // Values leaves out the failed "b", so two of the three outcomes remain.
  EXPECT_EQ((QueryRun{.Outcomes = got}.Values().size()), 2u);
}

}  // namespace
}  // namespace zorian::tcp
