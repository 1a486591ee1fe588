#pragma once
// The pure rules of the output-value pipeline: buffer sizes, frames,
// aggregation in 32-bit floats and the text of a label row. Kept apart from
// the service so that they can be tested as tables.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/ovcache/output_value_cache.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/sharedtypes/instance_configuration.h"

namespace zorian::service::pipeline {

// A frame larger than this is read as this many values: a mistyped frame
// size must not make the daemon allocate without bound.
inline constexpr int64_t kMaxFrameSize = 65536;

// Label decimals beyond this are not written.
inline constexpr int32_t kMaxPrecision = 64;

// The variable's frame size from the instance configuration; a frame below 1
// counts as 1 (the value just delivered), one above kMaxFrameSize as that.
int64_t FrameSize(const InstanceConfiguration& configuration, const std::string& variable);

// The ring buffer's size for an output value: the largest frame among the
// variables that aggregate over it, at least 1.
int64_t BufferSize(const DeviceTemplate& device, const InstanceConfiguration& configuration,
                   const std::string& outputValue);

// The names of the template variables bound to the output value, sorted.
std::vector<std::string> VariablesOf(const DeviceTemplate& device, const std::string& outputValue);

struct Aggregated {
  float value = 0;
  // The numbers the result was computed from, newest first.
  std::vector<float> used;
};

// "min", "max" or "average" over the frame, in 32-bit floats. Frame values
// that are not numbers are left out; a frame without any number is an error
// (so that no placeholder extreme or NaN is stored), as is another word, a
// frame number beyond the float range or an average that overflows it (an
// infinity can be neither stored nor sent).
Result<Aggregated> Aggregate(const AggregationType& type,
                             const std::vector<ovcache::OutputValue>& frame);

// The precision of the output value that the named variable is bound to.
std::optional<int32_t> PrecisionOf(const DeviceTemplate& device, const std::string& variable);

// "%v %v %v" of prefix, shown value and suffix; a number is shown with
// `precision` decimals when there is one.
std::string LabelText(const std::string& prefix, const Dynamic& value,
                      std::optional<int32_t> precision, const std::string& suffix);

}  // namespace zorian::service::pipeline
