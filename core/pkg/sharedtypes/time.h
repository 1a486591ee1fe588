#pragma once
// Time: an instant with nanosecond precision that also holds the zero time
// 0001-01-01T00:00:00Z (unix -62135596800 s), which records use for "unset".

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian {

class Time;

// The offset east of UTC, in seconds, that a zone has at an instant.
// Injectable so that tests do not depend on the machine's zone.
using ZoneOffset = std::function<int32_t(const Time& at)>;

class Time {
 public:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;  // the zero time
  static Time Now();
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time FromUnixMillis(int64_t millis);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int64_t UnixMillis() const;
  std::chrono::system_clock::time_point ToSysTime() const;
  Time Add(std::chrono::nanoseconds d) const;

  // RFC 3339 in UTC, fractional seconds only when non-zero and without
  // trailing zeros: 2024-01-02T10:00:00.123Z, 0001-01-01T00:00:00Z.
  std::string FormatRFC3339() const;
  // RFC 3339 in the zone's wall-clock time with its offset at this instant
  // (2024-01-02T11:00:00.123+01:00), "Z" where the offset is zero. Offsets
  // with seconds (old local mean times) are written to the minute.
  std::string FormatRFC3339(const ZoneOffset& zone) const;
  // The offset of the process's local zone (TZ, else /etc/localtime).
  static int32_t LocalZoneOffset(const Time& at);
  // RFC 3339 with a zone offset and up to nine fractional digits.
  static Result<Time> ParseRFC3339(std::string_view text);

  auto operator<=>(const Time&) const = default;

 private:
  Time(int64_t s, int32_t n) : seconds_(s), nanos_(n) {}
  std::string formatWithOffset(int32_t offsetSeconds) const;
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;  // 0..999'999'999
};

}  // namespace zorian
