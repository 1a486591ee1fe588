#pragma once
// How often each query of an instance runs. The instance's configured
// variables (never faster than the template allows) are aligned to one
// common base, handed down through the output values to the input values
// that feed them, and a query runs as often as its most urgent input value
// needs, never faster than its own minimal interval.
//
// Intervals are milliseconds; kNoInterval stands for "never by itself".
// Negative intervals, in the template or the configuration, count as 0.

#include <cstdint>
#include <map>
#include <string>

#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/sharedtypes/instance_configuration.h"

namespace zorian::transceiver {

inline constexpr int32_t kNoInterval = 2147483647;

// Input-value name to planned interval; an input value that no configured
// variable reaches has no entry.
std::map<std::string, int32_t> PlanInputValueIntervals(
    const DeviceTemplate& deviceTemplate, const Map<InstanceConfigurationVariable>& variables);

struct PlannedQuery {
  int32_t Interval = kNoInterval;
  // Polled by itself; otherwise the query serves only commands.
  bool Scheduled = false;
  bool operator==(const PlannedQuery&) const = default;
};

// The query's interval: the smallest of its input values (one without an
// interval counts as 0), kNoInterval without input values, and never below
// the query's minimal interval. Scheduled when the template says so and
// the interval is neither 0 nor kNoInterval.
PlannedQuery PlanQuery(const DeviceQueryBase& query,
                       const std::map<std::string, int32_t>& inputValueIntervals);

}  // namespace zorian::transceiver
