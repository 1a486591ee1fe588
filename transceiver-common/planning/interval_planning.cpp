/*
 * Turns configured variable intervals into query intervals in two steps. PlanInputValueIntervals
 * raises each interval to its template minimum, rounds it down to a multiple of a base shared by
 * the instance, and hands it through the output values to the input values, where the smaller
 * interval wins. PlanQuery then derives one query's interval from that map.
 */
#include "transceiver-common/planning/interval_planning.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/pkg/logger/logger.h"

namespace zorian::transceiver {
namespace {

int32_t nonNegative(int32_t interval) { return std::max(interval, 0); }

}  // namespace

std::map<std::string, int32_t> PlanInputValueIntervals(
    const DeviceTemplate& deviceTemplate, const Map<InstanceConfigurationVariable>& variables) {
  struct Planned {
    int32_t interval;
    std::string outputValue;
  };
  int32_t instanceMinimum = kNoInterval;
  int32_t lowBoundary = 0;
  std::map<std::string, Planned> planned;
  for (const auto& [name, variable] : deviceTemplate.Variables) {
    auto entry = variables.find(name);
    if (entry == variables.end()) {
      log::Error(fmt::format("no configuration for variable: {}", name));
      // Skipped before the minima are gathered, so an unconfigured variable has no influence on
      // the base.
      continue;
    }
    const int32_t minimal = nonNegative(variable.MinimalInterval);
    const int32_t interval = std::max(nonNegative(entry->second.Interval), minimal);
    instanceMinimum = std::min(instanceMinimum, interval);
    lowBoundary = std::max(lowBoundary, minimal);
    planned[name] = Planned{interval, variable.OutputValue};
  }
  log::Debug(fmt::format("instance minimal interval: {}ms, lowBoundary: {}ms", instanceMinimum,
                         lowBoundary));
  // Without any configured variable the minimum stays kNoInterval and no
  // variable is left to align.
  if (!planned.empty()) lowBoundary = std::max(lowBoundary, instanceMinimum);

  std::map<std::string, int32_t> outputIntervals;
  for (const auto& [name, variable] : planned) {
    // Integer division rounds down. With minima of 1000 and intervals 3000 and 5000 the base is
    // 3000 and both become 3000; an interval below the base becomes 0. A base of 0 is taken apart
    // first because it cannot be divided by.
    const int32_t aligned = lowBoundary == 0 ? 0 : (variable.interval / lowBoundary) * lowBoundary;
    log::Debug(fmt::format("updating interval for variable {} from {}ms to {}ms", name,
                           variable.interval, aligned));
    auto [it, inserted] = outputIntervals.emplace(variable.outputValue, aligned);
    if (!inserted) it->second = std::min(it->second, aligned);
  }

  std::map<std::string, int32_t> inputIntervals;
  for (const auto& [outputName, interval] : outputIntervals) {
    auto outputValue = deviceTemplate.OutputValues.find(outputName);
    if (outputValue == deviceTemplate.OutputValues.end()) continue;
    for (const auto& component : outputValue->second.Transform.Components) {
      auto [it, inserted] = inputIntervals.emplace(component, interval);
      if (!inserted) it->second = std::min(it->second, interval);
    }
  }
  return inputIntervals;
}

PlannedQuery PlanQuery(const DeviceQueryBase& query,
                       const std::map<std::string, int32_t>& inputValueIntervals) {
  int32_t interval = kNoInterval;
  for (const auto& inputValue : query.InputValues) {
    auto it = inputValueIntervals.find(inputValue.InputValue);
    // An unplanned input value pulls the interval to 0, which leaves the decision to the query's
    // own minimum below.
    interval = std::min(interval, it == inputValueIntervals.end() ? 0 : it->second);
  }
  // Applied after the smallest interval is found, so the minimum wins: 3000 with a minimum of 5000
  // gives 5000. kNoInterval is the largest int32_t and passes through unchanged.
  interval = std::max(interval, nonNegative(query.MinimalInterval));
  return PlannedQuery{interval, query.Scheduled && interval != 0 && interval != kNoInterval};
}

}  // namespace zorian::transceiver
