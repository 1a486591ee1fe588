#pragma once
// date(text): reads a date in one of the platform's fourteen layouts, in
// local time. The language has no time kind, so the result is the time's
// default text form ("2006-01-02 15:04:05.999999999 -0700 MST"), which is
// also what the typing of results and text comparisons would see of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"

namespace zorian::evaluator {

// What the local zone says about one instant: its offset east of UTC in
// seconds and its abbreviation. Injectable so tests do not depend on the
// machine's zone.
struct ZoneInfo {
  int offset = 0;
  std::string name;
};
using LocalZone = std::function<ZoneInfo(int64_t unixSeconds)>;

// The process's local zone (localtime_r).
ZoneInfo SystemLocalZone(int64_t unixSeconds);

// Parses `text` with the first layout that accepts it; the default text form
// of the time, or nullopt.
std::optional<std::string> ParseDate(std::string_view text, const LocalZone& zone);

// The date() function of the language over the process's local zone.
Result<Dynamic> DateFunction(const std::vector<Dynamic>& args);

}  // namespace zorian::evaluator
