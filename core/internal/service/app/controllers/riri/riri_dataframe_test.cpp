/*
 * Pins how a frame takes values and how it looks as JSON: names are split into list key and meter
 * ID, values go in through SetValue, and text comes out of Encode and back in through
 * DecodeFrameAnswer. Most tests are tables of an input and its exact output or error text, so a
 * reworded message or a moved key fails here. The key table near the top drives the order test and
 * has to follow the order in which the frame is written. Times are built from Unix seconds and
 * written through a fixed offset, so results do not depend on the machine's time zone.
 */
#include "core/internal/service/app/controllers/riri/riri_dataframe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/internal/service/app/controllers/riri/riri_value_name.h"
#include "core/pkg/json/json_writer.h"

namespace zorian::service::riri {
namespace {

const ZoneOffset kUTC = [](const Time&) { return 0; };
// The offset is in seconds east of UTC: 7200 is two hours, so 10:00:00Z is written as
// 12:00:00+02:00.
const ZoneOffset kPlusTwo = [](const Time&) { return 7200; };

// The frame's keys in the order RIRI reads them.
const std::vector<std::string> kAllKeys = {
    "date",
    "buildingId",
    "tempOutside",
    "windMax",
    "windAvg",
    "windDirection",
    "radiation",
    "downfall",
    "pressure",
    "humidity",
    "lightingOutside",
    "electricityMain1",
    "electricityMain2",
    "electricityMain3",
    "electricityBoilerRoom",
    "electricityPv",
    "heatmeterMain1",
    "heatmeterMain2",
    "heatmeterMain3",
    "heatmeterCentralHeating",
    "heatmeterDomesticHotWater",
    "heatmeterDomesticHotWaterKitchen",
    "heatmeterCollectors",
    "gasometerMain1",
    "gasometerMain2",
    "gasometerMain3",
    "gasometerKitchen",
    "gasometerBoilerRoom",
    "watermeterMain1",
    "watermeterMain2",
    "watermeterMain3",
    "pm10",
    "pm25",
    "insideLightingReadings",
    "elecVentilationReadings",
    "elecAirConReadings",
    "elecHeatPumpReadings",
    "heatmeterVentilationReadings",
    "temperatureReadings",
    "carbDioxReadings",
    "elecSwitchRoomReadings",
};
// The eight reading lists are the tail of kAllKeys, so a scalar key added behind them or a ninth
// list shifts this window. The definition has to stay below kAllKeys, because namespace-scope
// objects of one source file are initialised in the order of their definition.
const std::vector<std::string> kListKeys(kAllKeys.end() - 8, kAllKeys.end());
const std::vector<std::string> kTextKeys = {"windDirection", "downfall"};

// A number stored under one of these keys comes back from the JSON as a string, so the order test
// compares it with its text form.
bool isTextKey(const std::string& key) { return key == "windDirection" || key == "downfall"; }

// Parses into ordered_json because plain nlohmann::json sorts its keys, which would hide a wrong
// order. A failed encoding is recorded with EXPECT and answered with null: the ASSERT macros
// return without a value and cannot be used in a function that has to return one.
nlohmann::ordered_json encoded(const RIRIDataframe& frame, const ZoneOffset& zone = kUTC) {
  auto text = frame.Encode(zone);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  if (!text) return nullptr;
  return nlohmann::ordered_json::parse(*text);
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// What stands before the opening bracket is the list key; what is left behind it once the trailing
// closing brackets are cut is the meter ID, read as a signed 64-bit decimal. So
// "temperatureReadings[5]]]" leaves "5", a missing closing bracket does no harm, and a leading
// plus is accepted.
TEST(RIRIValueName, AsListReadingTable) {
  struct Case {
    const char* name;
    const char* listKey;
    int64_t meterID;
  } cases[] = {
      {"temperatureReadings[3]", "temperatureReadings", 3},
      {"carbDioxReadings[0]", "carbDioxReadings", 0},
      {"elecHeatPumpReadings[-12]", "elecHeatPumpReadings", -12},
      {"insideLightingReadings[+7]", "insideLightingReadings", 7},
      // Every trailing bracket goes.
      {"temperatureReadings[5]]]", "temperatureReadings", 5},
      {"temperatureReadings[6", "temperatureReadings", 6},
      {"temperatureReadings[9223372036854775807]", "temperatureReadings", INT64_MAX},
      // The key is not checked here.
      {"foo[2]", "foo", 2},
      {"[4]", "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reading = RIRIValueName(c.name).AsListReading();
    ASSERT_TRUE(reading.has_value()) << reading.error().message();
    EXPECT_EQ(reading->listKey, c.listKey);
    EXPECT_EQ(reading->meterID, c.meterID);
  }
}

// Two kinds of refusal: a name that does not split into one key and one number part is quoted
// whole, while a bad number part is quoted alone. In "temperatureReadings[3]x" the closing bracket
// is not at the end, so it is not cut and "3]x" is what fails to parse. The last row is one above
// INT64_MAX and must report the range, not the syntax.
TEST(RIRIValueName, AsListReadingRejects) {
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"foo", "not an list reading (foo)"},
      {"]", "not an list reading (])"},
      {"", "not an list reading ()"},
      {"tempOutside", "not an list reading (tempOutside)"},
      {"a[1][2]", "not an list reading (a[1][2])"},
      {"temperatureReadings[x]", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"temperatureReadings[]", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"temperatureReadings[3]x", "strconv.Atoi: parsing \"3]x\": invalid syntax"},
      {"temperatureReadings[ 3]", "strconv.Atoi: parsing \" 3\": invalid syntax"},
      {"temperatureReadings[+-3]", "strconv.Atoi: parsing \"+-3\": invalid syntax"},
      {"temperatureReadings[--3]", "strconv.Atoi: parsing \"--3\": invalid syntax"},
      {"temperatureReadings[1.5]", "strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {"temperatureReadings[9223372036854775808]",
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reading = RIRIValueName(c.name).AsListReading();
    ASSERT_FALSE(reading.has_value());
    EXPECT_EQ(reading.error().message(), c.error);
  }
}

TEST(RIRIDataframe, EmptyFrameCarriesDateBuildingAndEightNullLists) {
  RIRIDataframe frame;
  frame.Date = Time::FromUnix(1704189600);
  frame.BuildingID = 42;
  auto text = frame.Encode(kUTC);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Compared as raw text, since parsing first would hide spaces, a line feed or escapes.
  // 1704189600 is 10:00:00 UTC on 2 January 2024; the unset scalars are missing, while the lists
  // appear as null.
  EXPECT_EQ(*text,
            "{\"date\":\"2024-01-02T10:00:00Z\",\"buildingId\":42,"
            "\"insideLightingReadings\":null,\"elecVentilationReadings\":null,"
            "\"elecAirConReadings\":null,\"elecHeatPumpReadings\":null,"
            "\"heatmeterVentilationReadings\":null,\"temperatureReadings\":null,"
            "\"carbDioxReadings\":null,\"elecSwitchRoomReadings\":null}");
}

TEST(RIRIDataframe, EveryEntryIsWrittenInOrderUnderItsKey) {
  RIRIDataframe frame;
  frame.Date = Time::FromUnix(1704189600);
  frame.BuildingID = 7;
  // Gives each key its own number, so two fields written under each other's key are noticed.
  // Counting starts at 1 because a zero scalar would be left out: tempOutside gets 1, windMax 2,
  // and the last list 39.
  double n = 1;
  for (const auto& key : kAllKeys) {
    // SetValue takes neither of these two names. The checking loop below skips the same pair,
    // which keeps its count in step with this one.
    if (key == "date" || key == "buildingId") continue;
    SCOPED_TRACE(key);
    Status set = std::find(kListKeys.begin(), kListKeys.end(), key) != kListKeys.end()
                     ? frame.SetValue(key + "[1]", n)
                     : frame.SetValue(key, n);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    n += 1;
  }
  auto json = encoded(frame);
  EXPECT_EQ(keysOf(json), kAllKeys);
  n = 1;
  for (const auto& key : kAllKeys) {
    if (key == "date" || key == "buildingId") continue;
    SCOPED_TRACE(key);
    if (isTextKey(key)) {
      EXPECT_EQ(json[key], FormatV(Dynamic(n)));
    } else if (std::find(kListKeys.begin(), kListKeys.end(), key) != kListKeys.end()) {
      // Compared as text across two JSON types. The right side sorts its keys, which changes
      // nothing here because "meterId" already comes before "value".
      EXPECT_EQ(
          json[key].dump(),
          nlohmann::json::parse("[{\"meterId\":1,\"value\":" + FormatV(Dynamic(n)) + "}]").dump());
    } else {
      EXPECT_EQ(json[key].get<double>(), n);
    }
    n += 1;
  }
}

TEST(RIRIDataframe, ScalarValuesTable) {
  struct Case {
    const char* name;
    Dynamic value;
    const char* json;  // the key's value as written; nullptr: left out
  } cases[] = {
      {"tempOutside", 21.5, "21.5"},
      {"tempOutside", 0.0, nullptr},
      {"tempOutside", -0.0, nullptr},
      {"tempOutside", -3.25, "-3.25"},
      {"pressure", int32_t{1013}, "1013"},
      {"humidity", uint16_t{55}, "55"},
      {"pm25", 0.5f, "0.5"},
      {"electricityMain1", Dynamic::Int{123456789012}, "123456789012"},
      {"gasometerKitchen", uint64_t{7}, "7"},
      {"watermeterMain3", int8_t{-4}, "-4"},
      {"windDirection", int32_t{270}, "\"270\""},
      {"windDirection", "NNW", "\"NNW\""},
      {"windDirection", 270.5, "\"270.5\""},
      {"windDirection", "", nullptr},
      {"downfall", true, "\"true\""},
      {"downfall", "rain & snow", "\"rain \\u0026 snow\""},
      {"downfall", Dynamic(), "\"\\u003cnil\\u003e\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + FormatV(c.value));
    RIRIDataframe frame;
    auto set = frame.SetValue(c.name, c.value);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    auto text = frame.Encode(kUTC);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    std::string member = std::string("\"") + c.name + "\":";
    if (c.json == nullptr) {
      EXPECT_EQ(text->find(member), std::string::npos) << *text;
    } else {
      // The comma ends the match, so an expected 21.5 does not pass for 21.55. One always follows
      // a scalar, because the reading lists are written behind it.
      EXPECT_NE(text->find(member + c.json + ","), std::string::npos) << *text;
    }
  }
}

TEST(RIRIDataframe, ALaterValueReplacesAnEarlierOne) {
  RIRIDataframe frame;
  ASSERT_TRUE(frame.SetValue("tempOutside", 21.5).has_value());
  EXPECT_EQ(encoded(frame)["tempOutside"], 21.5);
  // Storing zero takes the key out of the JSON again, so a reader cannot tell a measured zero from
  // a value that was never set.
  ASSERT_TRUE(frame.SetValue("tempOutside", 0.0).has_value());
  EXPECT_FALSE(encoded(frame).contains("tempOutside"));
}

TEST(RIRIDataframe, ReadingsOfOneMeterAreReplacedAndNewMetersAppended) {
  RIRIDataframe frame;
  ASSERT_TRUE(frame.SetValue("temperatureReadings[3]", 20.0).has_value());
  ASSERT_TRUE(frame.SetValue("temperatureReadings[3]", 22.0).has_value());
  EXPECT_EQ(frame.TemperatureReadings, RIRIReadings({{3, 22}}));
  ASSERT_TRUE(frame.SetValue("temperatureReadings[4]", int32_t{19}).has_value());
  EXPECT_EQ(frame.TemperatureReadings, RIRIReadings({{3, 22}, {4, 19}}));
  EXPECT_EQ(encoded(frame)["temperatureReadings"].dump(),
            "[{\"meterId\":3,\"value\":22},{\"meterId\":4,\"value\":19}]");
  // Other lists are untouched.
  EXPECT_TRUE(encoded(frame)["carbDioxReadings"].is_null());
  // The first reading of a meter is the one that changes.
  frame.TemperatureReadings.push_back({3, 1});
  // The second entry for meter 3 was pushed into the list directly, since SetValue replaces an
  // existing reading instead of adding another. Only the entry at the front becomes 30; the later
  // one keeps its 1.
  ASSERT_TRUE(frame.SetValue("temperatureReadings[3]", 30.0).has_value());
  EXPECT_EQ(frame.TemperatureReadings, RIRIReadings({{3, 30}, {4, 19}, {3, 1}}));
}

// Unknown names without a bracket fall through to the list reading parser, which explains why
// "date" or a wrongly capitalised key is reported as not being a list reading. A name that parses
// but has an unknown list key gets the other message.
TEST(RIRIDataframe, RefusedNamesAndValuesChangeNothing) {
  struct Case {
    const char* name;
    Dynamic value;
    const char* error;
  } cases[] = {
      {"foo", 1.0, "not an list reading (foo)"},
      {"foo[2]", 1.0, "invalid value name: foo[2]"},
      {"[2]", 1.0, "invalid value name: [2]"},
      {"temperatureReadings[x]", 1.0, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"]", 1.0, "not an list reading (])"},
      {"date", 1.0, "not an list reading (date)"},
      {"buildingId", 1.0, "not an list reading (buildingId)"},
      {"TempOutside", 1.0, "not an list reading (TempOutside)"},
      {"tempOutside", "21.5", "value 21.5 for tempOutside is not a finite number"},
      {"tempOutside", true, "value true for tempOutside is not a finite number"},
      {"tempOutside", Dynamic(), "value <nil> for tempOutside is not a finite number"},
      {"tempOutside", std::nan(""), "value NaN for tempOutside is not a finite number"},
      {"pm10", std::numeric_limits<double>::infinity(),
       "value +Inf for pm10 is not a finite number"},
      {"pm10", -std::numeric_limits<float>::infinity(),
       "value -Inf for pm10 is not a finite number"},
      {"temperatureReadings[3]", "warm",
       "value warm for temperatureReadings[3] is not a finite number"},
      {"temperatureReadings[4]", std::nan(""),
       "value NaN for temperatureReadings[4] is not a finite number"},
      {"temperatureReadings[3]", Dynamic::List{1.0},
       "value [1] for temperatureReadings[3] is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RIRIDataframe frame;
    // The frame starts with values under the very keys that the rows try to overwrite, so a value
    // written before its check would show. Meter 4 is absent at first and would show as an
    // appended entry.
    ASSERT_TRUE(frame.SetValue("tempOutside", 4.0).has_value());
    ASSERT_TRUE(frame.SetValue("pm10", 5.0).has_value());
    ASSERT_TRUE(frame.SetValue("temperatureReadings[3]", 6.0).has_value());
    RIRIDataframe before = frame;
    auto set = frame.SetValue(c.name, c.value);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), c.error);
    // NaN is unequal to itself, so this comparison also fails if one was stored.
    EXPECT_EQ(frame, before);
    EXPECT_TRUE(frame.Encode(kUTC).has_value());
  }
}

// Trailing zeros of the fraction are dropped: 120,000,000 ns becomes ".12", 1 ns needs nine
// digits, and 0 ns has no fraction at all. The last row is -12600 s, or -03:30, which turns 10:00
// into 06:30.
TEST(RIRIDataframe, DateIsWrittenInTheZoneWithTrimmedFraction) {
  struct Case {
    int32_t nanos;
    ZoneOffset zone;
    const char* date;
  } cases[] = {
      {0, kUTC, "2024-01-02T10:00:00Z"},
      {0, kPlusTwo, "2024-01-02T12:00:00+02:00"},
      {120'000'000, kPlusTwo, "2024-01-02T12:00:00.12+02:00"},
      {1, [](const Time&) { return -3 * 3600 - 1800; }, "2024-01-02T06:30:00.000000001-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    RIRIDataframe frame;
    frame.Date = Time::FromUnix(1704189600, c.nanos);
    EXPECT_EQ(encoded(frame, c.zone)["date"], c.date);
  }
  // A frame never dated says so in UTC.
  EXPECT_EQ(encoded(RIRIDataframe{}, kPlusTwo)["date"], "0001-01-01T00:00:00Z");
}

TEST(RIRIDataframe, NumbersThatAreNotFiniteCannotBeEncoded) {
  RIRIDataframe frame;
  // Written to the field directly, because SetValue refuses NaN; Encode has to catch it by itself.
  // Describe gives the same error in angle brackets, so a log line still gets some text.
  frame.PM10 = std::nan("");
  auto text = frame.Encode(kUTC);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(frame.Describe(kUTC), "<json: unsupported value: NaN>");

  RIRIDataframe inList;
  inList.CO2Readings.push_back({1, std::numeric_limits<double>::infinity()});
  EXPECT_FALSE(inList.Encode(kUTC).has_value());
}

TEST(RIRIDataframe, AnswerDecodesBackIntoTheFrame) {
  RIRIDataframe frame;
  frame.Date = Time::FromUnix(1704189600, 5);
  frame.BuildingID = 12;
  ASSERT_TRUE(frame.SetValue("tempOutside", 21.5).has_value());
  ASSERT_TRUE(frame.SetValue("windDirection", int32_t{270}).has_value());
  ASSERT_TRUE(frame.SetValue("temperatureReadings[3]", 22.0).has_value());
  // Encoded at +02:00 on purpose: the frames are equal at the end only if the decoder turns the
  // offset back into the same instant, down to the 5 ns.
  auto json = encoded(frame, kPlusTwo);
  // A braced list of pairs that begin with a string becomes a JSON object, here {"id":991}; the
  // frame's keys are then added beside it.
  nlohmann::ordered_json answer = {{"id", 991}};
  for (auto it = json.begin(); it != json.end(); ++it) answer[it.key()] = it.value();
  answer["createdBy"] = "someone";  // keys of RIRI's own are ignored

  auto decoded = DecodeFrameAnswer(answer.dump());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->ID, 991);
  EXPECT_EQ(decoded->Frame, frame);
}

// Types are not converted on the way in: windDirection as the number 270 is refused here, although
// SetValue would store it as "270". Errors name the path to the bad member, down to the index
// within a list.
TEST(RIRIDataframe, AnswersThatAreNotAFrameAreRefused) {
  struct Case {
    const char* answer;
    const char* error;  // a part of the error
  } cases[] = {
      {"<html>busy</html>", ""},
      {"", ""},
      {"[1,2]", "cannot unmarshal array into answer of type object"},
      {"null", "cannot unmarshal null into answer of type object"},
      {"{\"id\":\"991\",\"date\":\"2024-01-02T10:00:00Z\"}", "answer.id"},
      {"{\"id\":991.5}", "answer.id"},
      {"{\"id\":991,\"date\":\"yesterday\"}", "parsing time \"yesterday\""},
      {"{\"id\":991,\"date\":12}", "answer.date"},
      {"{\"id\":991,\"tempOutside\":\"warm\"}", "answer.tempOutside"},
      {"{\"id\":991,\"windDirection\":270}", "answer.windDirection"},
      {"{\"id\":991,\"temperatureReadings\":{}}", "answer.temperatureReadings"},
      {"{\"id\":991,\"temperatureReadings\":[{\"meterId\":\"a\"}]}",
       "answer.temperatureReadings[0].meterId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto decoded = DecodeFrameAnswer(c.answer);
    ASSERT_FALSE(decoded.has_value());
    // The first two rows expect an empty part, which is found in any message, so they check the
    // refusal alone and not the wording.
    EXPECT_NE(decoded.error().message().find(c.error), std::string::npos)
        << decoded.error().message();
  }
}

}  // namespace
}  // namespace zorian::service::riri
