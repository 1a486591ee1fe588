/*
 * Pins the exact text ParseDate gives for a range of accepted forms, and the texts it refuses. The
 * tables pass in a zone function, either fixed UTC or one that switches between winter and summer
 * time, so a date without an offset has one known answer. The last test goes through DateFunction,
 * which reads the process's local zone, so its accepted input ends in Z and gives the same text on
 * any machine.
 */
#include "core/pkg/evaluator/date.h"

#include <gtest/gtest.h>

namespace zorian::evaluator {
namespace {

// Ignores the instant, so a text without a zone of its own reads as UTC at any time of year.
ZoneInfo utcZone(int64_t) { return {0, "UTC"}; }

// Central European time: +01:00 "CET", +02:00 "CEST" from the last Sunday of
// March to the last Sunday of October (close enough for the dates below).
ZoneInfo centralEurope(int64_t instant) {
  // 2006-03-26 01:00 UTC and 2006-10-29 01:00 UTC.
  if (instant >= 1143334800 && instant < 1162083600) return {7200, "CEST"};
  // Summer time exists here only for 2006: a July date of another year would come out as CET. The
  // window's end is exclusive, so 1162083600 itself is CET again.
  return {3600, "CET"};
}

TEST(DateTest, AllLayoutsInOrder) {
  struct Case {
    const char* text;
    LocalZone zone;
    const char* formatted;
  };
  // A zone abbreviation is looked up in the local zone: 15:04:05 CET in July is 14:04:05 UTC,
  // which prints as 16:04:05 CEST. One the zone does not know, such as MST under UTC, is kept with
  // offset zero. A numeric offset takes the local abbreviation only if it equals the local offset
  // at that instant: +01:00 gives CET in January but stays +0100 in July.
  const Case cases[] = {
      // ANSIC
      {"Mon Jan  2 15:04:05 2006", utcZone, "2006-01-02 15:04:05 +0000 UTC"},
      {"Mon Jan 2 15:04:05 2006", centralEurope, "2006-01-02 15:04:05 +0100 CET"},
      {"mon jan 12 15:04:05 2006", utcZone, "2006-01-12 15:04:05 +0000 UTC"},
      // Unix date
      {"Mon Jan  2 15:04:05 MST 2006", utcZone, "2006-01-02 15:04:05 +0000 MST"},
      {"Mon Jan  2 15:04:05 CET 2006", centralEurope, "2006-01-02 15:04:05 +0100 CET"},
      {"Sun Jul  2 15:04:05 CET 2006", centralEurope, "2006-07-02 16:04:05 +0200 CEST"},
      {"Sun Jul  2 15:04:05 +03 2006", utcZone, "2006-07-02 15:04:05 +0000 +03"},
      {"Mon Jan  2 15:04:05 UTC 2006", centralEurope, "2006-01-02 15:04:05 +0000 UTC"},
      {"Mon Jan  2 15:04:05 GMT+3 2006", utcZone, "2006-01-02 15:04:05 +0300 GMT+3"},
      // Ruby date
      {"Mon Jan 02 15:04:05 -0700 2006", utcZone, "2006-01-02 15:04:05 -0700 -0700"},
      {"Mon Jan 02 15:04:05 +0100 2006", centralEurope, "2006-01-02 15:04:05 +0100 CET"},
      // Kitchen clock
      {"3:04PM", utcZone, "0000-01-01 15:04:00 +0000 UTC"},
      {"12:30AM", utcZone, "0000-01-01 00:30:00 +0000 UTC"},
      {"12:30PM", utcZone, "0000-01-01 12:30:00 +0000 UTC"},
      // RFC 3339, with and without fractions
      {"2006-01-02T15:04:05Z", centralEurope, "2006-01-02 15:04:05 +0000 UTC"},
      {"2006-01-02T15:04:05+01:00", centralEurope, "2006-01-02 15:04:05 +0100 CET"},
      {"2006-07-02T15:04:05+01:00", centralEurope, "2006-07-02 15:04:05 +0100 +0100"},
      {"2006-01-02T15:04:05.123456789Z", utcZone, "2006-01-02 15:04:05.123456789 +0000 UTC"},
      {"2006-01-02T15:04:05.5-03:30", utcZone, "2006-01-02 15:04:05.5 -0330 -0330"},
      {"2006-01-02T15:04:05.1234567891Z", utcZone, "2006-01-02 15:04:05.123456789 +0000 UTC"},
      // Plain dates and times in local time
      {"2006-01-02", centralEurope, "2006-01-02 00:00:00 +0100 CET"},
      {"2006-07-02", centralEurope, "2006-07-02 00:00:00 +0200 CEST"},
      {"2006-01-02 15:04", centralEurope, "2006-01-02 15:04:00 +0100 CET"},
      {"2006-01-02 15:04:05", centralEurope, "2006-01-02 15:04:05 +0100 CET"},
      {"2006-01-02 15:04:05.25", utcZone, "2006-01-02 15:04:05.25 +0000 UTC"},
      {"2006-01-02 15:04:05-07:00", utcZone, "2006-01-02 15:04:05 -0700 -0700"},
      {"2024-02-29 00:00:00+00:00", utcZone, "2024-02-29 00:00:00 +0000 UTC"},
      // Compact ISO 8601
      {"2006-01-02T15Z", centralEurope, "2006-01-02 15:00:00 +0000 UTC"},
      {"2006-01-02T15+0100", centralEurope, "2006-01-02 15:00:00 +0100 CET"},
      {"2006-01-02T15:04+0530", utcZone, "2006-01-02 15:04:00 +0530 +0530"},
      {"2006-01-02T15:04:05-0700", utcZone, "2006-01-02 15:04:05 -0700 -0700"},
      {"2006-01-02T15:04:05.999-0700", utcZone, "2006-01-02 15:04:05.999 -0700 -0700"},
      {"1969-12-31T23:59:59Z", utcZone, "1969-12-31 23:59:59 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseDate(c.text, c.zone);
    // Stops the test at the first unreadable text, because the next line dereferences the
    // optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.formatted);
  }
}

// Near misses of accepted forms: 29 February exists in 2024 but not in 2023, a T before the time
// calls for a zone while a space does not, and the clock form wants a capital PM and an hour up to
// 12.
TEST(DateTest, RejectsWhatNoLayoutReads) {
  const char* bad[] = {
      "",
      "garbage",
      "2006-02-30",
      "2006-13-01",
      "2006-00-10",
      "2006-01-02 24:00",
      "2006-01-02 15:60",
      "2006-01-02T15:04:05",
      "2006-01-02T15:04:05+0100x",
      "2006-1-02",
      "13:04PM",
      "3:04pm",
      "Mon Foo  2 15:04:05 2006",
      "2006-01-02T15:04:05+25:00",
      "2023-02-29",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDate(text, utcZone).has_value());
  }
}

TEST(DateTest, FunctionArguments) {
  auto ok = DateFunction({Dynamic("2006-01-02T15:04:05Z")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Dynamic("2006-01-02 15:04:05 +0000 UTC"));
  auto unparsable = DateFunction({Dynamic("soon")});
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "date() could not parse soon");
  // No argument, a number, and two dates that would each parse alone: count and kind share one
  // message.
  for (const std::vector<Dynamic>& args :
       {std::vector<Dynamic>{}, std::vector<Dynamic>{Dynamic(1.0)},
        std::vector<Dynamic>{Dynamic("2006-01-02"), Dynamic("2006-01-02")}}) {
    auto result = DateFunction(args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "date() expects exactly one string argument");
  }
}

}  // namespace
}  // namespace zorian::evaluator
