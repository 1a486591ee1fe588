/*
 * Implements an instant as whole seconds since 1970 plus a nanosecond part, with conversions to
 * and from clocks, milliseconds and RFC 3339 text. The constructing functions keep the nanosecond
 * part between 0 and 999,999,999, also before 1970, by splitting with floor division. Formatting,
 * adding and conversion to milliseconds rely on that range. A zone offset is not stored: parsing
 * subtracts it to reach UTC, and formatting adds one back only for display.
 */
#include "core/pkg/sharedtypes/time.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <limits>

namespace zorian {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 / 1000
// gives 0 and becomes -1. The divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive divisor the result lies in [0, b): FloorMod(-1, 1000) is -1 + 1000 = 999.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a civil date; chrono's calendar covers year 1.
int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // The date must be a real one; ParseRFC3339 checks that before calling. Dates before 1970 give
  // negative counts.
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// Reads exactly `n` decimal digits at `pos`.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checking the length first lets callers pass a position near or past the end. On failure out is
  // not written.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  // Nanoseconds outside one second carry over in either direction: 10 s and -1 ns become 9 s and
  // 999,999,999 ns.
  seconds += FloorDiv(nanos, kNanosPerSecond);
  return Time(seconds, static_cast<int32_t>(FloorMod(nanos, kNanosPerSecond)));
}

Time Time::FromUnixMillis(int64_t millis) {
  return Time(FloorDiv(millis, 1000), static_cast<int32_t>(FloorMod(millis, 1000) * 1'000'000));
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Time(FloorDiv(ns, kNanosPerSecond), static_cast<int32_t>(FloorMod(ns, kNanosPerSecond)));
}

// As the nanosecond part is never negative, truncating it rounds toward the earlier millisecond.
// For -1 ms, stored as -1 s and 999,000,000 ns, this gives -1000 + 999 = -1.
int64_t Time::UnixMillis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

std::chrono::system_clock::time_point Time::ToSysTime() const {
  // The clock counts nanoseconds in 64 bits (about +-292 years around 1970),
  // so the zero time and other far instants saturate instead of wrapping.
  using std::chrono::system_clock;
  // The quotient is 9,223,372,036; taking one off leaves room for the nanosecond part, which could
  // otherwise push the sum below past the 64-bit maximum.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (seconds_ > kLimit) return system_clock::time_point::max();
  if (seconds_ < -kLimit) return system_clock::time_point::min();
  auto ns = std::chrono::nanoseconds(seconds_ * kNanosPerSecond + nanos_);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(ns));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  int64_t s = seconds_ + FloorDiv(n, kNanosPerSecond);
  // Both parts are below one second, so their sum is below two and a single carry is enough.
  // Adding -1 ns to 5 s gives 4 s and 999,999,999 ns with no carry.
  int64_t rest = nanos_ + FloorMod(n, kNanosPerSecond);
  if (rest >= kNanosPerSecond) {
    ++s;
    rest -= kNanosPerSecond;
  }
  return Time(s, static_cast<int32_t>(rest));
}

std::string Time::FormatRFC3339() const { return formatWithOffset(0); }

std::string Time::FormatRFC3339(const ZoneOffset& zone) const {
  // The zone is asked for its offset at this very instant, so it can follow daylight saving;
  // without a zone the text is in UTC.
  return formatWithOffset(zone ? zone(*this) : 0);
}

int32_t Time::LocalZoneOffset(const Time& at) {
  time_t t = static_cast<time_t>(at.seconds_);
  struct tm local {};
  // An instant the C library cannot convert falls back to UTC.
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

std::string Time::formatWithOffset(int32_t offsetSeconds) const {
  using namespace std::chrono;
  // Shifting the seconds first lets the date roll over with the zone. Floor division then keeps
  // the time of day non-negative: -1 is day -1, second 86,399, or 1969-12-31T23:59:59.
  int64_t wall = seconds_ + offsetSeconds;
  int64_t days = FloorDiv(wall, kSecondsPerDay);
  int64_t secOfDay = FloorMod(wall, kSecondsPerDay);
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (nanos_ != 0) {
    // Padding to nine digits before trimming keeps the leading zeros: 1,000,000 ns becomes
    // "001000000" and then "001". The non-zero check above guarantees that a digit remains.
    std::string frac = fmt::format("{:09}", nanos_);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on the absolute value: -19,800 s is
    // 330 minutes, printed as -05:30.
    int32_t minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
    out += fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("parsing time \"{}\": {}", text, why));
  };
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int y, mo, d, h, mi, s;
  // Each size check stands before the index it protects, as ReadDigits vouches only for the digits
  // it read.
  if (!ReadDigits(text, 0, 4, y) || text.size() < 5 || text[4] != '-' ||
      !ReadDigits(text, 5, 2, mo) || text.size() < 8 || text[7] != '-' ||
      !ReadDigits(text, 8, 2, d))
    return bad("expected a date as YYYY-MM-DD");
  if (text.size() < 11 || text[10] != 'T') return bad("expected \"T\" after the date");
  if (!ReadDigits(text, 11, 2, h) || text.size() < 14 || text[13] != ':' ||
      !ReadDigits(text, 14, 2, mi) || text.size() < 17 || text[16] != ':' ||
      !ReadDigits(text, 17, 2, s))
    return bad("expected a time of day as hh:mm:ss");
  if (mo < 1 || mo > 12) return bad("month out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (s > 59) return bad("second out of range");
  using namespace std::chrono;
  // The calendar knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 does not.
  if (!year_month_day{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}}
           .ok())
    return bad("day out of range");

  // The fixed part up to the seconds is 19 characters long.
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t n = pos - start;
    if (n == 0) return bad("expected digits after the decimal point");
    if (n > 9) return bad("more than nine fractional digits");
    // Missing digits count as zeros, so ".25" becomes 250,000,000 ns.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? text[start + i] - '0' : 0);
  }

  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!ReadDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !ReadDigits(text, pos + 4, 2, om))
      return bad("expected a zone offset as +hh:mm or -hh:mm");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    // Local time is ahead of UTC for a positive offset, hence the subtraction below: 12:00 at
    // +05:30 is 06:30 UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("expected a zone offset (\"Z\", +hh:mm or -hh:mm)");
  }
  if (pos != text.size()) return bad("extra text after the time");

  int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kSecondsPerDay +
      h * 3600 + mi * 60 + s - offset;
  return Time(secs, static_cast<int32_t>(nanos));
}

}  // namespace zorian
