#pragma once
// The records the transceiver daemons pass between their bus services,
// instance tasks, dispatchers, REST APIs and the core client.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/sharedtypes/nullable.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::transceiver {

// The state a daemon reports for an instance; the core stores the same
// numbers.
using DeviceState = int;
inline constexpr DeviceState kDeviceStateOk = 0;
// The bus transaction failed (no answer, a broken frame).
inline constexpr DeviceState kDeviceStateTransactionFailed = -1;
// The device answered with an exception, or a transform failed.
inline constexpr DeviceState kDeviceStateDeviceError = -2;

// One input value read from a device.
struct InputValue {
  int InstanceID = 0;
  std::string Name;
  Time Timestamp;
  GenericValue Value;
  bool operator==(const InputValue&) const = default;
};

// One output value computed from input values.
struct OutputValue {
  int InstanceID = 0;
  std::string Name;
  Time Timestamp;
  GenericValue Value;
  bool operator==(const OutputValue&) const = default;
};

// The outcome of one query for one input value.
struct QueryResult {
  std::optional<zorian::Error> Error;
  DeviceState State = kDeviceStateOk;
  InputValue Value;
};

// {"InstanceID", "Name", "Timestamp", "Value": {"Value", "ValueType"}}: the
// record's own field names, as the command answers carry them.
nlohmann::ordered_json ToJson(const InputValue& value);
// A list of input values; null for no list at all.
nlohmann::ordered_json ToJson(const List<InputValue>& values);

// The body of the core's output-value route: {"value", "valueType",
// "timestamp"}, followed by a line break.
Result<std::string> OutputValueBody(const GenericValue& value, const Time& timestamp);

}  // namespace zorian::transceiver
