/*
 * Pins the exact text that FormatV, KindName and FormatFixed6 give for dynamic values. The
 * expected strings are literals, so a change in number format, list or map layout, or a kind's
 * name makes a check fail.
 */
#include "core/pkg/genericvalue/dynamic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorian {
namespace {

// Doubles change to exponent form at both ends: 0.0001 and 100000 stay plain, while 0.000015 and
// 1e6 get an exponent of at least two digits. The row for 0.1f expects "0.1", not the longer
// digits it would show once widened to double. The map row gives b before a, yet expects sorted
// keys.
TEST(FormatV, Table) {
  struct Case {
    Dynamic value;
    const char* text;
  } cases[] = {
      {Dynamic(), "<nil>"},
      {Dynamic(true), "true"},
      {Dynamic(false), "false"},
      {Dynamic(0.0), "0"},
      {Dynamic(230.0), "230"},
      {Dynamic(0.5), "0.5"},
      {Dynamic(21.5), "21.5"},
      {Dynamic(-3.25), "-3.25"},
      {Dynamic(0.1), "0.1"},
      {Dynamic(0.0001), "0.0001"},
      {Dynamic(0.000015), "1.5e-05"},
      {Dynamic(100000.0), "100000"},
      {Dynamic(1e6), "1e+06"},
      {Dynamic(1234567.0), "1.234567e+06"},
      {Dynamic(1e21), "1e+21"},
      {Dynamic(1e100), "1e+100"},
      {Dynamic(123456.789), "123456.789"},
      {Dynamic(std::nan("")), "NaN"},
      {Dynamic(std::numeric_limits<double>::infinity()), "+Inf"},
      {Dynamic(20.5f), "20.5"},
      {Dynamic(0.1f), "0.1"},
      {Dynamic(1234567.0f), "1.234567e+06"},
      {Dynamic(std::string("text")), "text"},
      {Dynamic(uint16_t{65535}), "65535"},
      {Dynamic(uint8_t{7}), "7"},
      {Dynamic(int8_t{-7}), "-7"},
      {Dynamic(int64_t{-9000000000}), "-9000000000"},
      {Dynamic(Dynamic::Int{42}), "42"},
      {Dynamic(Dynamic::List{Dynamic(1.0), Dynamic("a"), Dynamic()}), "[1 a <nil>]"},
      {Dynamic(Dynamic::List{}), "[]"},
      {Dynamic(Dynamic::Map{{"b", Dynamic(2.0)}, {"a", Dynamic(true)}}), "map[a:true b:2]"},
      {Dynamic(Dynamic::Map{}), "map[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatV(c.value), c.text);
  }
}

TEST(FormatV, KindNames) {
  EXPECT_EQ(KindName(Dynamic()), "<nil>");
  EXPECT_EQ(KindName(Dynamic(1.0)), "float64");
  EXPECT_EQ(KindName(Dynamic(1.0f)), "float32");
  EXPECT_EQ(KindName(Dynamic(Dynamic::Int{1})), "int");
  // A plain int literal lands in the int32 kind; the separate "int" kind needs the Dynamic::Int
  // wrapper.
  EXPECT_EQ(KindName(Dynamic(1)), "int32");
  EXPECT_EQ(KindName(Dynamic("x")), "string");
  EXPECT_EQ(KindName(Dynamic(Dynamic::List{})), "[]interface {}");
}

TEST(FormatV, FixedSixDecimals) {
  EXPECT_EQ(FormatFixed6(12.5), "12.500000");
  EXPECT_EQ(FormatFixed6(2.5), "2.500000");
}

}  // namespace
}  // namespace zorian
