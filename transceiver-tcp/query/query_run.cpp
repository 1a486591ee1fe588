/*
 * Turns device answers into outcomes and command parameters into register values.
 * EvaluateInputValues produces the outcomes of a run, from which Values later picks the successful
 * ones. The two parameter functions check what a command brought and return an error for input
 * they cannot use.
 */
#include "transceiver-tcp/query/query_run.h"

#include <cmath>

#include "core/pkg/evaluator/evaluator.h"

namespace zorian::tcp {

std::vector<QueryOutcome> QueryRun::Values() const {
  std::vector<QueryOutcome> values;
  for (const auto& o : Outcomes) {
    if (!o.IsFailure()) values.push_back(o);
  }
  return values;
}

std::vector<QueryOutcome> EvaluateInputValues(const List<DeviceQueryInputValue>& inputValues,
                                              const std::map<std::string, Dynamic>& parameters) {
  std::vector<QueryOutcome> out;
  for (const auto& input : inputValues) {
    // A failed transform becomes an outcome under its own name and the loop goes on, so the result
    // has one entry per input value.
    auto value = EvaluateValue(input.Transform, parameters);
    if (value) {
      out.push_back({.InputValue = input.InputValue, .Value = std::move(*value)});
    } else {
      out.push_back({.Err = value.error(),
                     .DeviceState = kDeviceStateDeviceError,
                     .InputValue = input.InputValue});
    }
  }
  return out;
}

Result<std::vector<Dynamic>> ParametersList(const Dynamic& params) {
  if (params.isNull()) return std::vector<Dynamic>{};
  if (const auto* list = params.getIf<Dynamic::List>()) return *list;
  return failf("parameters are not slice: got ({}): {}", KindName(params), FormatV(params));
}

Result<std::vector<uint16_t>> WriteParameters(const Dynamic& params) {
  const auto* list = params.getIf<Dynamic::List>();
  if (!list)
    return failf("parameters are not slice: got ({}): {}", KindName(params), FormatV(params));
  std::vector<uint16_t> values;
  for (const auto& p : *list) {
    if (!p.isNumeric()) return failf("parameter {} is not a number", FormatV(p));
    const double number = ToFloat64(p);
    // Checked before the cut, so 65535.5 is refused although it would cut to 65535. NaN compares
    // false with both bounds, hence isfinite.
    if (!std::isfinite(number) || number < -32768 || number > 65535)
      return failf("parameter {} is not within -32768..65535", FormatV(p));
    auto whole = static_cast<int32_t>(std::trunc(number));
    // Keeps the low 16 bits: -1.9 is cut to -1 and becomes 65535.
    values.push_back(static_cast<uint16_t>(whole & 0xFFFF));
  }
  return values;
}

}  // namespace zorian::tcp
