/*
 * Pins down Time through its public interface: RFC 3339 text, Unix seconds and milliseconds, the
 * system clock, arithmetic and ordering. Most tests walk a table of cases, and SCOPED_TRACE names
 * the row that fails. Expected values are written as literals, so formatting and parsing are also
 * checked apart from the tests that join them in a round trip. The local zone test changes TZ for
 * the whole process and puts it back at its end.
 */
#include "core/pkg/sharedtypes/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace zorian {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroValue) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_EQ(zero.Nanos(), 0);
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::FromUnix(-62135596800).IsZero());
  // One nanosecond past the zero second already counts as a set time, because IsZero needs both
  // fields to match.
  EXPECT_FALSE(Time::FromUnix(-62135596800, 1).IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, FormatRFC3339Table) {
  // Nanoseconds count forward from the second even before 1970, so -1 s with 500'000'000 ns is
  // half a second before the epoch and reads 23:59:59.5.
  struct Case {
    int64_t seconds;
    int32_t nanos;
    const char* text;
  } cases[] = {
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {-62135596800 + 86399, 0, "0001-01-01T23:59:59Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59.5Z"},
      {1709164800, 0, "2024-02-29T00:00:00Z"},
      {1709251199, 999'999'999, "2024-02-29T23:59:59.999999999Z"},
      {1704189600, 123'000'000, "2024-01-02T10:00:00.123Z"},
      {1704189600, 100, "2024-01-02T10:00:00.0000001Z"},
      {1704189600, 1, "2024-01-02T10:00:00.000000001Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Time::FromUnix(c.seconds, c.nanos).FormatRFC3339(), c.text);
  }
}

TEST(Time, FormatRFC3339InZoneTable) {
  // The offset is added to the UTC time to get the wall clock: 10:00:00 with -19800 s gives
  // 04:30:00-05:30.
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    const char* text;
  } cases[] = {
      {1704189600, 0, 0, "2024-01-02T10:00:00Z"},
      {1704189600, 0, 3600, "2024-01-02T11:00:00+01:00"},
      {1704189600, 123'000'000, 7200, "2024-01-02T12:00:00.123+02:00"},
      {1704189600, 0, -5 * 3600 - 30 * 60, "2024-01-02T04:30:00-05:30"},
      // The offset moves the date across midnight both ways.
      {1704153600, 0, -3600, "2024-01-01T23:00:00-01:00"},
      {1704239999, 500'000'000, 14 * 3600, "2024-01-03T13:59:59.5+14:00"},
      // Local mean times with seconds are written to the minute.
      {0, 0, 19 * 60 + 32, "1970-01-01T00:19:32+00:19"},
      {0, 0, -(17 * 60 + 40), "1969-12-31T23:42:20-00:17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Time t = Time::FromUnix(c.seconds, c.nanos);
    std::string text = t.FormatRFC3339([&](const Time&) { return c.offset; });
    EXPECT_EQ(text, c.text);
    auto back = Time::ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // An offset with seconds loses them in the text, so the instant cannot come back: 1172 s is
    // written as 00:19:32+00:19, which parses to 32 s instead of 0.
    if (c.offset % 60 == 0) {
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(Time, FormatRFC3339AsksTheZoneForTheInstant) {
  // A zone with summer time: the offset depends on the instant written.
  ZoneOffset cet = [](const Time& at) { return at.UnixSeconds() >= 1711846800 ? 7200 : 3600; };
  // The switch at 1711846800 is 01:00:00 UTC, so one second moves the wall clock from 01:59:59 to
  // 03:00:00.
  EXPECT_EQ(Time::FromUnix(1711846799).FormatRFC3339(cet), "2024-03-31T01:59:59+01:00");
  EXPECT_EQ(Time::FromUnix(1711846800).FormatRFC3339(cet), "2024-03-31T03:00:00+02:00");
  // No zone: UTC.
  EXPECT_EQ(Time::FromUnix(1711846800).FormatRFC3339(ZoneOffset{}), "2024-03-31T01:00:00Z");
}

TEST(Time, LocalZoneOffsetFollowsTZ) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned; afterwards old
  // only tells whether TZ was set.
  std::string saved = old ? old : "";
  // POSIX TZ strings count hours west of UTC as positive, the reverse of LocalZoneOffset: CET-1 is
  // 3600 and EST5 is -18000. The two CET rows fall in January and July, so the second gets the
  // summer hour on top.
  struct Case {
    const char* tz;
    int64_t seconds;
    int32_t offset;
  } cases[] = {
      {"UTC0", 1704189600, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1704189600, 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1719835200, 7200},
      {"EST5", 1704189600, -5 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Makes the C library reread TZ, which changing the environment alone does not guarantee.
    tzset();
    // EXPECT lets the loop go on after a mismatch, so the restore below still runs; an ASSERT
    // would return with TZ changed.
    EXPECT_EQ(Time::LocalZoneOffset(Time::FromUnix(c.seconds)), c.offset);
  }
  // A TZ that was absent is removed again, since an empty value does not mean the same as an unset
  // one.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Time, ParseRFC3339Table) {
  // The offset is subtracted to reach UTC, across midnight if need be: 2024-03-01T00:30:15+12:00
  // is 12:30:15Z on 29 February, the same 1709209815 as the plain UTC row.
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-02-29T12:30:15Z", 1709209815, 0},
      {"2024-02-29T12:30:15.5Z", 1709209815, 500'000'000},
      {"2024-02-29T12:30:15.123456789Z", 1709209815, 123'456'789},
      {"2024-02-29T12:30:15.000000001Z", 1709209815, 1},
      {"2024-02-29T14:30:15+02:00", 1709209815, 0},
      {"2024-02-29T07:00:15-05:30", 1709209815, 0},
      {"2024-03-01T00:30:15+12:00", 1709209815, 0},
      {"1969-12-31T23:59:59.25Z", -1, 250'000'000},
      {"2024-01-01T00:00:00+00:00", 1704067200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->UnixSeconds(), c.seconds);
    EXPECT_EQ(t->Nanos(), c.nanos);
  }
}

TEST(Time, ParseRFC3339Rejects) {
  // The parser is stricter than RFC 3339 in places: a lower-case "z" and a leap second written as
  // :60 are refused. Days are checked against the month and year, so 29 February fails in 2023.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "expected a date as YYYY-MM-DD"},
      {"2024-02-29", "expected \"T\" after the date"},
      {"2024-2-29T00:00:00Z", "expected a date as YYYY-MM-DD"},
      {"2024-02-29 00:00:00Z", "expected \"T\" after the date"},
      {"2024-02-29T00:00Z", "expected a time of day as hh:mm:ss"},
      {"2024-02-29T00:00:00", "expected a zone offset (\"Z\", +hh:mm or -hh:mm)"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T00:60:00Z", "minute out of range"},
      {"2024-01-01T00:00:60Z", "second out of range"},
      {"2024-01-01T00:00:00.Z", "expected digits after the decimal point"},
      {"2024-01-01T00:00:00.1234567891Z", "more than nine fractional digits"},
      {"2024-01-01T00:00:00+0200", "expected a zone offset as +hh:mm or -hh:mm"},
      {"2024-01-01T00:00:00+24:00", "zone offset out of range"},
      {"2024-01-01T00:00:00Zjunk", "extra text after the time"},
      {"2024-01-01T00:00:00z", "expected a zone offset (\"Z\", +hh:mm or -hh:mm)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value());
    // Compares the full message, input and reason, so a text refused for the wrong reason fails
    // too.
    EXPECT_EQ(t.error().message(), std::string("parsing time \"") + c.text + "\": " + c.why);
  }
}

TEST(Time, RoundTrip) {
  // Only texts in the form the formatter writes can come back unchanged: UTC as "Z" and no
  // trailing zeros in the fraction. The last one is 2^31 s, one past what a 32-bit count holds.
  const char* texts[] = {"0001-01-01T00:00:00Z", "2024-02-29T23:59:59.999999999Z",
                         "1999-12-31T23:59:59.1Z", "2038-01-19T03:14:08Z"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->FormatRFC3339(), text);
  }
}

TEST(Time, UnixMillisTable) {
  // Negative values round down to the second, which keeps the nanoseconds positive: -1500 ms
  // becomes -2 s and 500'000'000 ns.
  struct Case {
    int64_t millis;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 1'000'000},
      {1500, 1, 500'000'000},
      {-1, -1, 999'000'000},
      {-1500, -2, 500'000'000},
      {-62135596800000, -62135596800, 0},
      {1709209815123, 1709209815, 123'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millis);
    Time t = Time::FromUnixMillis(c.millis);
    EXPECT_EQ(t.UnixSeconds(), c.seconds);
    EXPECT_EQ(t.Nanos(), c.nanos);
    EXPECT_EQ(t.UnixMillis(), c.millis);
  }
  // Sub-millisecond parts are floored, also before 1970.
  EXPECT_EQ(Time::FromUnix(-1, 999'999'999).UnixMillis(), -1);
  // This is -999.999999 ms, which floors to -1000; cutting towards zero would give -999.
  EXPECT_EQ(Time::FromUnix(-1, 1).UnixMillis(), -1000);
  EXPECT_EQ(Time::FromUnix(5, 1'999'999).UnixMillis(), 5001);
}

TEST(Time, FromUnixNormalisesNanos) {
  Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.UnixSeconds(), 9);
  EXPECT_EQ(t.Nanos(), 999'999'999);
  t = Time::FromUnix(10, 1'999'999'999);
  EXPECT_EQ(t.UnixSeconds(), 11);
  EXPECT_EQ(t.Nanos(), 999'999'999);
  // Borrows more than one second: 10 s less 1.5 s is 8.5 s, held as 8 and 500'000'000.
  t = Time::FromUnix(10, -1'500'000'000);
  EXPECT_EQ(t.UnixSeconds(), 8);
  EXPECT_EQ(t.Nanos(), 500'000'000);
}

TEST(Time, AddTable) {
  // Carries and borrows must cross seconds, days and months: 0.25 s less 0.75 s leaves -0.5 s,
  // which is 23:59:59.5 on the day before.
  struct Case {
    const char* start;
    std::chrono::nanoseconds d;
    const char* end;
  } cases[] = {
      {"2024-02-28T23:00:00Z", 1h, "2024-02-29T00:00:00Z"},
      {"2024-02-29T23:59:59.5Z", 500ms, "2024-03-01T00:00:00Z"},
      {"2024-03-01T00:00:00Z", -1ns, "2024-02-29T23:59:59.999999999Z"},
      {"2024-01-01T00:00:00.25Z", -750ms, "2023-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", 24h, "0001-01-02T00:00:00Z"},
      {"1970-01-01T00:00:00Z", -24h * 365, "1969-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto t = Time::ParseRFC3339(c.start);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Add(c.d).FormatRFC3339(), c.end);
  }
}

// With libstdc++ the clock counts nanoseconds in 64 bits, about 292 years either side of 1970,
// which is why the year 1 does not fit and ToSysTime clamps it.
TEST(Time, SysTimeConversion) {
  auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709209815123));
  Time t = Time::FromSysTime(tp);
  EXPECT_EQ(t.FormatRFC3339(), "2024-02-29T12:30:15.123Z");
  EXPECT_EQ(t.ToSysTime(), tp);
  // One nanosecond before the epoch must give second -1 with 999'999'999 ns, not second 0 with a
  // negative part.
  auto before = std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1));
  EXPECT_EQ(Time::FromSysTime(before).FormatRFC3339(), "1969-12-31T23:59:59.999999999Z");
  // The zero time lies outside the clock's range and saturates.
  EXPECT_EQ(Time().ToSysTime(), std::chrono::system_clock::time_point::min());
}

// The defaulted comparison goes by seconds and then nanoseconds, in the order the fields are
// declared. That is right only while nanoseconds stay within 0 to 999'999'999, so that an instant
// has a single representation.
TEST(Time, Ordering) {
  EXPECT_LT(Time(), Time::FromUnix(0));
  EXPECT_LT(Time::FromUnix(5, 1), Time::FromUnix(5, 2));
  EXPECT_EQ(Time::FromUnixMillis(1500), Time::FromUnix(1, 500'000'000));
  Time now = Time::Now();
  // A lower bound in November 2023; a machine whose clock is set earlier fails here.
  EXPECT_GT(now.UnixSeconds(), 1700000000);
}

}  // namespace
}  // namespace zorian
