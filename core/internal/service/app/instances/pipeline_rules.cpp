/*
 * Computes what the pipeline needs from a template, a configuration and a frame, without keeping
 * state. BufferSize is built on FrameSize, so the buffer has room for the longest frame that an
 * aggregating variable will ask for, and Aggregate reduces such a frame to one float. PrecisionOf
 * goes from a variable to its output value, and its result decides how LabelText writes a number.
 */
#include "core/internal/service/app/instances/pipeline_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorian::service::pipeline {

int64_t FrameSize(const InstanceConfiguration& configuration, const std::string& variable) {
  auto it = configuration.Variables.find(variable);
  const int64_t size = it == configuration.Variables.end() ? 0 : it->second.FrameSize;
  // A missing entry arrives here as 0 and becomes 1; 2,000,000,000 becomes 65536.
  return std::clamp<int64_t>(size, 1, kMaxFrameSize);
}

int64_t BufferSize(const DeviceTemplate& device, const InstanceConfiguration& configuration,
                   const std::string& outputValue) {
  int64_t size = 1;
  for (const auto& [name, variable] : device.Variables) {
    // A single variable reads no frame, so its configured size does not count: single with 50 and
    // average with 5 give 5.
    if (variable.OutputValue != outputValue || variable.AggregationType == aggregation_type::Single)
      continue;
    size = std::max(size, FrameSize(configuration, name));
  }
  return size;
}

std::vector<std::string> VariablesOf(const DeviceTemplate& device, const std::string& outputValue) {
  std::vector<std::string> out;
  for (const auto& [name, variable] : device.Variables)
    if (variable.OutputValue == outputValue) out.push_back(name);
  return out;
}

Result<Aggregated> Aggregate(const AggregationType& type,
                             const std::vector<ovcache::OutputValue>& frame) {
  const bool isMax = type == aggregation_type::Max;
  const bool isMin = type == aggregation_type::Min;
  const bool isAverage = type == aggregation_type::Average;
  if (!isMax && !isMin && !isAverage)
    return failf("unsupported variable aggregation type: {}", type);

  Aggregated out;
  for (const auto& v : frame) {
    const double d = ToFloat64(v.Value);
    if (std::isnan(d)) continue;
    // Tested on the double, before the cast, because converting a double outside the float range
    // is undefined. 1e39 fails against a limit of about 3.4e38, and so does an infinity.
    if (std::fabs(d) > std::numeric_limits<float>::max())
      return failf("frame value {} does not fit a 32-bit float", FormatV(v.Value));
    out.used.push_back(static_cast<float>(d));
  }
  if (out.used.empty()) return fail("no number in the frame");

  if (isAverage) {
    // The sum may overflow although each number fits: two of the largest floats give an infinity,
    // caught below.
    float sum = 0;
    for (float v : out.used) sum += v;
    out.value = sum / static_cast<float>(out.used.size());
    if (!std::isfinite(out.value))
      return fail("average over the frame does not fit a 32-bit float");
    return out;
  }
  // Starts at the opposite extreme, so the first number takes over. `used` is not empty here, so
  // the start value cannot pass for a result.
  float result = isMax ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  for (float v : out.used) {
    const double a = result, b = v;
    result = static_cast<float>(isMax ? std::max(a, b) : std::min(a, b));
  }
  out.value = result;
  return out;
}

std::optional<int32_t> PrecisionOf(const DeviceTemplate& device, const std::string& variable) {
  auto var = device.Variables.find(variable);
  if (var == device.Variables.end()) return std::nullopt;
  auto ov = device.OutputValues.find(var->second.OutputValue);
  if (ov == device.OutputValues.end()) return std::nullopt;
  return ov->second.Precision;
}

std::string LabelText(const std::string& prefix, const Dynamic& value,
                      std::optional<int32_t> precision, const std::string& suffix) {
  std::string shown;
  // Only numbers have decimals; another kind is shown in its own form.
  // Precisions beyond kMaxPrecision digits add nothing a float can hold and
  // would let a template make a text of any length.
  if (precision && *precision >= 0 && value.isNumeric())
    shown = fmt::format("{:.{}f}", ToFloat64(value), std::min(*precision, kMaxPrecision));
  else
    shown = FormatV(value);
  // Both blanks are written even around empty texts: 7 alone becomes " 7 ".
  return fmt::format("{} {} {}", prefix, shown, suffix);
}

}  // namespace zorian::service::pipeline
