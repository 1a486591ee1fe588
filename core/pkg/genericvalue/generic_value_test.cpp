/*
 * Checks tagging and conversion of values, the typed accessors, translation fallback, template
 * building, the CRC and widening to double. The larger tests run a table of rows and put the row's
 * name in the failure output through SCOPED_TRACE. The tests share no fixture or state, so each
 * can run alone and in any order.
 */
#include "core/pkg/genericvalue/generic_value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/pkg/errors/shared_errors.h"

namespace zorian {
namespace {

// The value column shows what the conversion does to the kind: uint16 65535 must come out as the
// double 65535.0, while int64 7 must come out as the text "7". The float row uses 20.5 because it
// is exact in binary; 0.1f widened to double would not equal 0.1. The list rows show that the last
// element decides the tag while the earlier ones are still converted.
TEST(NewGenericValue, KindsTable) {
  struct Case {
    const char* name;
    Dynamic in;
    Dynamic value;
    GenericValueType type;
  } cases[] = {
      {"bool", Dynamic(true), Dynamic(true), "bool"},
      {"float64", Dynamic(2.5), Dynamic(2.5), "number"},
      {"float32 widened", Dynamic(20.5f), Dynamic(20.5), "number"},
      {"uint8", Dynamic(uint8_t{200}), Dynamic(200.0), "number"},
      {"uint16 register", Dynamic(uint16_t{65535}), Dynamic(65535.0), "number"},
      {"platform int", Dynamic(Dynamic::Int{7}), Dynamic(7.0), "number"},
      {"int64 is text", Dynamic(int64_t{7}), Dynamic("7"), "string"},
      {"int32 is text", Dynamic(int32_t{-3}), Dynamic("-3"), "string"},
      {"uint32 is text", Dynamic(uint32_t{9}), Dynamic("9"), "string"},
      {"null is text", Dynamic(), Dynamic("<nil>"), "string"},
      {"map is text", Dynamic(Dynamic::Map{{"k", Dynamic(1.0)}}), Dynamic("map[k:1]"), "string"},
      {"text", Dynamic("abc"), Dynamic("abc"), "string"},
      {"empty list", Dynamic(Dynamic::List{}), Dynamic(Dynamic::List{}), ""},
      {"bool list", Dynamic(Dynamic::List{Dynamic(true), Dynamic(false)}),
       Dynamic(Dynamic::List{Dynamic(true), Dynamic(false)}), ""},
      {"last number", Dynamic(Dynamic::List{Dynamic("a"), Dynamic(uint16_t{1})}),
       Dynamic(Dynamic::List{Dynamic("a"), Dynamic(1.0)}), "[]number"},
      {"last text", Dynamic(Dynamic::List{Dynamic(1.0), Dynamic("a")}),
       Dynamic(Dynamic::List{Dynamic(1.0), Dynamic("a")}), "[]string"},
      {"nested list last",
       Dynamic(Dynamic::List{Dynamic(1.0), Dynamic(Dynamic::List{Dynamic(2.0)})}),
       Dynamic(Dynamic::List{Dynamic(1.0), Dynamic(Dynamic::List{Dynamic(2.0)})}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenericValue g = NewGenericValue(c.in);
    EXPECT_EQ(g.ValueType, c.type);
    EXPECT_EQ(g.Value, c.value) << FormatV(g.Value);
  }
}

TEST(GenericValue, AccessorsLookAtTheKindNotTheTag) {
  // Aggregate initialisation bypasses NewGenericValue, so the float is not widened. AsNumber looks
  // for a double and reports no match in spite of the "number" tag.
  GenericValue handMade{Dynamic(3.5f), "number"};
  EXPECT_EQ(handMade.AsNumber(), std::make_pair(0.0, false));
  GenericValue n = NewGenericValue(Dynamic(3.5));
  EXPECT_EQ(n.AsNumber(), std::make_pair(3.5, true));
  EXPECT_EQ(n.AsString(), std::make_pair(std::string(), false));
  EXPECT_EQ(n.AsBool(), std::make_pair(false, false));
  EXPECT_EQ(n.String(), "number(3.5)");
  // The opposite mismatch: the tag says bool but the value holds text, so AsString succeeds and
  // AsBool does not.
  GenericValue s{Dynamic("on"), "bool"};
  EXPECT_EQ(s.AsString(), std::make_pair(std::string("on"), true));
  EXPECT_EQ(s.AsBool(), std::make_pair(false, false));
}

TEST(GenericValue, IsSlice) {
  EXPECT_EQ(IsSlice("[]number"), std::make_pair(true, GenericValueType("number")));
  EXPECT_EQ(IsSlice("[]string"), std::make_pair(true, GenericValueType("string")));
  EXPECT_EQ(IsSlice("number"), std::make_pair(false, GenericValueType("")));
  EXPECT_EQ(IsSlice(""), std::make_pair(false, GenericValueType("")));
}

// Each line removes one more step of the fallback: the requested language, then "en", then the
// sole entry left, then "-" for an empty map.
TEST(LocalizedText, Fallbacks) {
  EXPECT_EQ(GetTranslation({{"en", "Room"}, {"de", "Raum"}}, "de"), "Raum");
  EXPECT_EQ(GetTranslation({{"en", "Room"}}, "de"), "Room");
  EXPECT_EQ(GetTranslation({{"sl", "Soba"}}, "de"), "Soba");
  EXPECT_EQ(GetTranslation({}, "de"), "-");
}

// The order of checks in Build decides which error a row expects. "${x" fails on its missing brace
// before the index is parsed, "${x}" fails in the parser, and "${-1}" parses as a number and then
// fails the range check. The row "$", "{", "}" joins to "${}" because tokens are recognised within
// single elements and the joined text is not scanned again.
TEST(QueryRawMessage, BuildTable) {
  struct Case {
    const char* name;
    QueryRawMessage message;
    std::vector<Dynamic> params;
    const char* out;        // expected bytes, when it builds
    const Error* sentinel;  // expected sentinel, when it fails by one
    const char* errorText;  // expected message otherwise
  } cases[] = {
      {"one token", {"AT", "${0}", ";"}, {Dynamic(12.0)}, "AT12;", nullptr, nullptr},
      {"fraction and text",
       {"${1}", "-", "${0}"},
       {Dynamic(0.5), Dynamic("x")},
       "x-0.5",
       nullptr,
       nullptr},
      {"no parameters", {"AT", "${0}", ";"}, {}, nullptr, &ErrInvalidToken, nullptr},
      {"negative index", {"${-1}"}, {Dynamic(1.0)}, nullptr, &ErrInvalidToken, nullptr},
      {"unterminated", {"${x"}, {}, nullptr, &ErrInvalidQueryFormatString, nullptr},
      {"not a number",
       {"${x}"},
       {Dynamic(1.0)},
       nullptr,
       nullptr,
       "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"empty token",
       {"${}"},
       {Dynamic(1.0)},
       nullptr,
       nullptr,
       "strconv.Atoi: parsing \"\": invalid syntax"},
      {"lone dollar and brace are literal", {"$", "{", "}"}, {}, "${}", nullptr, nullptr},
      {"two-character token start", {"${"}, {}, nullptr, &ErrInvalidQueryFormatString, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Build(c.message, c.params);
    // A null out means the row has to fail; sentinel or errorText, whichever is set, then says
    // how.
    if (c.out) {
      // ASSERT leaves the test function, so a failed result is not dereferenced below; the
      // remaining rows are then not run.
      ASSERT_TRUE(built) << built.error().message();
      EXPECT_EQ(*built, c.out);
    } else {
      ASSERT_FALSE(built);
      if (c.sentinel) {
        EXPECT_TRUE(built.error() == *c.sentinel) << built.error().message();
      }
      if (c.errorText) {
        EXPECT_EQ(built.error().message(), c.errorText);
      }
    }
  }
}

TEST(SearchParams, BuildTable) {
  // speed is a double and gets six decimals, while name and count go through FormatV. The literal
  // "mode" entry is absent from the expected map because Build carries over token entries only.
  SearchParams tpl{{"v", "${speed}"}, {"mode", "auto"}, {"n", "${name}"}, {"i", "${count}"}};
  HTTPParameters params{
      {"speed", Dynamic(2.5)}, {"name", Dynamic("fan")}, {"count", Dynamic(Dynamic::Int{3})}};
  auto built = Build(tpl, params);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(*built, (SearchParams{{"v", "2.500000"}, {"n", "fan"}, {"i", "3"}}));

  auto missing = Build(SearchParams{{"v", "${speed}"}}, HTTPParameters{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "token speed does not match any param");

  // speed does exist in params, so the missing closing brace alone causes this failure.
  auto bad = Build(SearchParams{{"v", "${speed"}}, params);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error() == ErrInvalidQueryFormatString);

  // The body overload ignores the parameters and returns the text unchanged, braces included.
  EXPECT_EQ(Build(QueryHttpBody{"{\"a\":1}"}, params).value(), "{\"a\":1}");
}

TEST(CRC16, KnownValues) {
  // Without input the register keeps its start value 0, hence two zero bytes. In the checks below
  // the pair is low byte first: 03 5D is the register value 0x5D03.
  EXPECT_EQ(CRC16(std::vector<uint8_t>{}, 0x8005), (std::array<uint8_t, 2>{0x00, 0x00}));
  // An ATECC Info command: count, opcode, param1, param2 (2 bytes) -> 03 5D.
  EXPECT_EQ(CRC16(std::vector<uint8_t>{0x07, 0x30, 0x00, 0x00, 0x00}, 0x8005),
            (std::array<uint8_t, 2>{0x03, 0x5D}));
  // Read of slot 8: 07 02 82 40 00 -> 09 A4.
  EXPECT_EQ(CRC16(std::vector<uint8_t>{0x07, 0x02, 0x82, 0x40, 0x00}, 0x8005),
            (std::array<uint8_t, 2>{0x09, 0xA4}));
}

TEST(ToFloat64, Table) {
  EXPECT_EQ(ToFloat64(Dynamic(uint16_t{65535})), 65535.0);
  EXPECT_EQ(ToFloat64(Dynamic(int8_t{-5})), -5.0);
  EXPECT_EQ(ToFloat64(Dynamic(2.5f)), 2.5);
  EXPECT_EQ(ToFloat64(Dynamic(Dynamic::Int{9})), 9.0);
  // EXPECT_EQ cannot check for NaN, which is unequal to itself. The text "1" gives NaN because
  // ToFloat64 has no case for strings.
  EXPECT_TRUE(std::isnan(ToFloat64(Dynamic("1"))));
  EXPECT_TRUE(std::isnan(ToFloat64(Dynamic(true))));
  EXPECT_TRUE(std::isnan(ToFloat64(Dynamic())));
}

}  // namespace
}  // namespace zorian
