// Lenient decoding of the sections and rooms answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/internal/service/app/controllers/fibaro/fibaro_records.h"

namespace zorian::service::fibaro {
namespace {

// Covers an unknown key, keys in capitals, an empty object and a null item. The last two must
// still yield a record each, so four items give four sections.
TEST(DecodeSections, KeysWithoutCaseExtraKeysIgnoredAbsentZero) {
  auto sections = DecodeSections(R"([{"id":1,"name":"Ground","sortOrder":2,"extra":[1]},)"
                                 R"({"ID":3,"NAME":"Upstairs"},{},null])");
  ASSERT_TRUE(sections) << sections.error().message();
  ASSERT_EQ(4u, sections->size());
  EXPECT_EQ((FibaroSection{1, "Ground", 2}), (*sections)[0]);
  EXPECT_EQ((FibaroSection{3, "Upstairs", 0}), (*sections)[1]);
  EXPECT_EQ(FibaroSection{}, (*sections)[2]);
  EXPECT_EQ(FibaroSection{}, (*sections)[3]);
}

TEST(DecodeSections, ExactKeyWinsOverOtherCase) {
  // The exact key comes second on purpose: a search that took the first match without regard to
  // case would return "upper".
  auto sections = DecodeSections(R"([{"Name":"upper","name":"exact"}])");
  ASSERT_TRUE(sections);
  EXPECT_EQ("exact", (*sections)[0].Name);
}

TEST(DecodeRooms, EveryField) {
  auto rooms =
      DecodeRooms(R"([{"id":7,"name":"Kitchen","sectionID":2,"icon":"room_kitchen",)"
                  R"("defaultSensors":{"temperature":12,"humidity":0},"defaultThermostat":5,)"
                  R"("sortOrder":3,"visible":true,"isDefault":true}])");
  ASSERT_TRUE(rooms) << rooms.error().message();
  ASSERT_EQ(1u, rooms->size());
  // The values follow the declaration order of the struct's fields. The sensors are compared as a
  // sorted map, so their order in the text does not matter, and the humidity entry must be present
  // although its value is 0.
  FibaroRoom want{7, "Kitchen", 2,   "room_kitchen", {{"humidity", 0}, {"temperature", 12}}, 5,
                  3, true,      true};
  EXPECT_EQ(want, (*rooms)[0]);
}

// Both forms of an empty answer must succeed rather than be reported as errors.
TEST(DecodeRooms, NullAndEmptyLists) {
  for (const char* body : {"null", "[]"}) {
    SCOPED_TRACE(body);
    auto rooms = DecodeRooms(body);
    ASSERT_TRUE(rooms);
    EXPECT_TRUE(rooms->empty());
  }
}

// One bad value must fail the whole list. 4294967296 is 2^32, which would become 0 if it were
// simply cut to 32 bits, and -2147483649 is one below the smallest int32_t. The last two bodies
// differ in where they fail: at the map itself and at an entry within it.
TEST(DecodeRooms, WrongKindsFail) {
  const char* bodies[] = {
      "",                                   // not JSON
      "<html>Unauthorized</html>",          // a refused login's page
      R"({"id":1})",                        // an object, not a list
      R"("rooms")",                         //
      R"([1])",                             // an element that is no object
      R"([{"id":"7"}])",                    // a number as text
      R"([{"id":1.5}])",                    // a fraction
      R"([{"id":4294967296}])",             // beyond 32 bits
      R"([{"id":-2147483649}])",            //
      R"([{"name":5}])",                    //
      R"([{"visible":"true"}])",            //
      R"([{"defaultSensors":[1]}])",        //
      R"([{"defaultSensors":{"t":"x"}}])",  //
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeRooms(body));
  }
}

// 12.0 takes the floating-point path, while the other two values are the exact ends of int32_t and
// must be accepted.
TEST(DecodeRooms, WholeNumbersWithFractionFormAndLimits) {
  auto rooms = DecodeRooms(R"([{"id":12.0,"sectionID":2147483647,"sortOrder":-2147483648}])");
  ASSERT_TRUE(rooms) << rooms.error().message();
  EXPECT_EQ(12, (*rooms)[0].ID);
  EXPECT_EQ(2147483647, (*rooms)[0].SectionID);
  // The LL suffix makes the literal's type explicit, as 2147483648 does not fit a 32-bit int
  // before the minus is applied.
  EXPECT_EQ(-2147483648LL, (*rooms)[0].SortOrder);
}

// Each value is read into both widths, with the ReadField overload chosen by the type of the
// variable. The values sit on or next to a limit, and the same limit appears in integer and in
// fraction form because the two take different paths.
TEST(ReadField, IntegerBoundsInEveryNotation) {
  struct Case {
    const char* value;
    bool fits32;
    bool fits64;
  };
  // 9223372036854775808 is 2^63, one above the int64_t maximum, and arrives as unsigned. Its
  // negative in exponent form is exactly the int64_t minimum, so it fits.
  const Case cases[] = {
      {"2147483647", true, true},
      {"2147483647.0", true, true},
      {"2147483648", false, true},
      {"2147483648.0", false, true},
      {"-2147483648.0", true, true},
      {"-2147483649.0", false, true},
      {"9223372036854775807", false, true},
      {"9223372036854775808", false, false},
      {"9.223372036854775807e18", false, false},  // rounds to 2^63
      {"-9.223372036854775808e18", false, true},
      {"-1e19", false, false},
      {"18446744073709551615", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is pasted in unquoted, so the parser sees the number in the notation of the table.
    auto doc = ParseAnswer(std::string(R"({"n":)") + c.value + "}");
    ASSERT_TRUE(doc);
    int32_t n32 = 0;
    int64_t n64 = 0;
    EXPECT_EQ(c.fits32, ReadField(*doc, "n", n32).has_value());
    EXPECT_EQ(c.fits64, ReadField(*doc, "n", n64).has_value());
  }
}

TEST(DecodeRooms, DeepNestingRefused) {
  std::string deep = "[{\"icon\":" + std::string(100, '[') + std::string(100, ']') + "}]";
  EXPECT_FALSE(DecodeRooms(deep));
}

}  // namespace
}  // namespace zorian::service::fibaro
