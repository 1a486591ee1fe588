#pragma once
// One run of a template query against a device, for the three connectors
// of the TCP daemon: what the services hand on to the instance's task (one
// outcome per input value, or one failure of the whole query) and what a
// command answers.
//
// The functions here are the protocol-side half of a connector service;
// scheduling, the registry and the delivery of outcomes (as the
// transceivers' QueryResult records) belong to the services. They hold no state and may run on any
// thread at once.

#include <optional>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "transceiver-common/records/records.h"

namespace zorian::tcp {

// The states a run reports for the device: 0; -1 when the device was not
// reached or the exchange failed; -2 when it answered with an exception or a
// wrong answer, or a transform failed.
using transceiver::kDeviceStateDeviceError;
using transceiver::kDeviceStateOk;
using transceiver::kDeviceStateTransactionFailed;

// A value (Value set, state 0), the failure of one input value (Error,
// InputValue and state -2) or the failure of the whole query (no
// InputValue).
struct QueryOutcome {
  std::optional<Error> Err;
  transceiver::DeviceState DeviceState = kDeviceStateOk;
  std::string InputValue;
  std::optional<GenericValue> Value;

  bool IsFailure() const { return Err.has_value() || DeviceState != kDeviceStateOk; }
};

struct QueryRun {
  // In the query's order; for the instance's task.
  std::vector<QueryOutcome> Outcomes;
  // The command's failure: a failed exchange, or wrong parameters (then
  // nothing was sent and there are no outcomes).
  std::optional<Error> Err;

  // The values of the run, in order, for a command's answer.
  std::vector<QueryOutcome> Values() const;
};

// Every input value's transform over `parameters`, in order.
std::vector<QueryOutcome> EvaluateInputValues(const List<DeviceQueryInputValue>& inputValues,
                                              const std::map<std::string, Dynamic>& parameters);

// A command's parameters as a list: null is no parameters, a list is used
// as it is; anything else fails with "parameters are not slice: got (<kind>):
// <value>".
Result<std::vector<Dynamic>> ParametersList(const Dynamic& params);

// Register values to write: every parameter a finite number within
// -32768..65535, cut toward zero, negatives as two's complement. Anything
// else fails before the device is touched: a wrapped number would drive the
// device somewhere nobody asked for.
Result<std::vector<uint16_t>> WriteParameters(const Dynamic& params);

}  // namespace zorian::tcp
