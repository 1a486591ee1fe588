/*
 * Compares the exact JSON text of the records, which fixes key names, key order and the format of
 * numbers and times at once.
 */
#include "transceiver-common/records/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"

namespace zorian::transceiver {
namespace {

std::string Text(const nlohmann::ordered_json& j) { return json::Write(j).value(); }

TEST(RecordsTest, InputValueCarriesTheRecordsOwnFieldNames) {
  // The 250,000,000 nanoseconds appear as .25, without trailing zeros; the whole-second times
  // further down have no fraction at all.
  InputValue value{.InstanceID = 7,
                   .Name = "voltage",
                   .Timestamp = Time::FromUnix(1700000000, 250'000'000),
                   .Value = {Dynamic(230.5), "number"}};
  EXPECT_EQ(Text(ToJson(value)),
            R"({"InstanceID":7,"Name":"voltage","Timestamp":"2023-11-14T22:13:20.25Z",)"
            R"("Value":{"Value":230.5,"ValueType":"number"}})");
}

TEST(RecordsTest, NoListIsNullAnEmptyListIsEmpty) {
  // A default-constructed List is null, while Empty() gives a list that exists and has no
  // elements.
  EXPECT_EQ(Text(ToJson(List<InputValue>())), "null");
  EXPECT_EQ(Text(ToJson(List<InputValue>::Empty())), "[]");
}

TEST(RecordsTest, OutputValueBodyEndsWithALineBreak) {
  // Besides the three value types, the cases fix two details of the writer: "<" comes out as a
  // Unicode escape, and 1.0 is written as 1.
  struct Case {
    GenericValue value;
    std::string want;
  } cases[] = {
      {{Dynamic(true), "bool"},
       R"({"value":true,"valueType":"bool","timestamp":"2023-11-14T22:13:20Z"})"},
      {{Dynamic(std::string("a<b")), "string"},
       R"({"value":"a\u003cb","valueType":"string","timestamp":"2023-11-14T22:13:20Z"})"},
      {{Dynamic(Dynamic::List{Dynamic(1.0), Dynamic(2.5)}), "[]number"},
       R"({"value":[1,2.5],"valueType":"[]number","timestamp":"2023-11-14T22:13:20Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(OutputValueBody(c.value, Time::FromUnix(1700000000)).value(), c.want + "\n");
  }
}

TEST(RecordsTest, ANumberThatCannotBeWrittenIsAnError) {
  // JSON has no form for NaN, so the write must fail and OutputValueBody must hand that failure
  // on.
  GenericValue nan{Dynamic(std::nan("")), "number"};
  EXPECT_FALSE(OutputValueBody(nan, Time::FromUnix(0)).has_value());
}

}  // namespace
}  // namespace zorian::transceiver
