// Commands: a named command of the instance's template, or a slider position
// mapped through its panel row, sent to the transceiver daemon of the
// instance's active connector.
#include <fmt/format.h>

#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service {

namespace {

std::string ListText(const std::optional<std::vector<Dynamic>>& list) {
  if (!list) return "[]";
  return FormatV(Dynamic(Dynamic::List(list->begin(), list->end())));
}

// Builds text for the debug log only. A command with connectors a and b reads {map[a:{type params
// query} b:{type params query}]}; the doubled braces in the format string print as single ones.
std::string CommandText(const DeviceCommand& command) {
  std::string out = "{map[";
  bool first = true;
  for (const auto& [connector, entry] : command.Connectors) {
    if (!first) out += " ";
    first = false;
    out +=
        fmt::format("{}:{{{} {} {}}}", connector, entry.Type,
                    entry.Params.IsNull()
                        ? "[]"
                        : FormatV(Dynamic(Dynamic::List(entry.Params.begin(), entry.Params.end()))),
                    entry.Query);
  }
  return out + "]}";
}

}  // namespace

Result<std::vector<Dynamic>> InstanceServiceImpl::PerformCommand(
    int32_t instanceId, const std::string& commandName,
    const std::optional<std::vector<Dynamic>>& parameters) {
  model::Instance instance = TRY(deps_.dbAccessor->GetInstanceByID(instanceId));
  // The command is looked up in the template held by the instance itself. command and connector
  // below refer into the local instance, so it has to live until the call has been sent.
  auto found = instance.Device.Commands.find(commandName);
  if (found == instance.Device.Commands.end()) return fail("error: command not found");
  const DeviceCommand& command = found->second;
  const ConnectorType& connector = instance.Configuration.ActiveConnector;

  std::optional<std::vector<Dynamic>> params = parameters;
  // Only absent parameters fall back to the template's defaults for the active connector; an empty
  // list from the caller is kept as it is. Without defaults either, the daemon is sent no list at
  // all.
  if (!params) {
    auto entry = command.Connectors.find(connector);
    if (entry != command.Connectors.end() && !entry->second.Params.IsNull())
      params = std::vector<Dynamic>(entry->second.Params.begin(), entry->second.Params.end());
  }
  log::Debugf("command: {} {}, params: {}", commandName, CommandText(command), ListText(params));
  auto result = TRY(deps_.ipcService->SendCommandToTransceiverInstance(instanceId, connector,
                                                                       commandName, params));
  log::Debugf("response for command: {}", ListText(result));
  return result;
}

Result<std::vector<Dynamic>> InstanceServiceImpl::PerformCommandWithSlider(
    int32_t instanceId, const std::string& commandName, int32_t rowIndex, int64_t sliderValue) {
  model::Instance instance = TRY(deps_.dbAccessor->GetInstanceByID(instanceId));
  const auto& rows = instance.Device.Controllers.Panel.Rows;
  // The order of the tests matters: a negative index is refused before the cast to size_t, and the
  // size is checked before the row is read. With three rows, 0 to 2 pass, provided the row has a
  // slider.
  if (rowIndex < 0 || static_cast<size_t>(rowIndex) >= rows.size() ||
      !rows[static_cast<size_t>(rowIndex)].Properties.Slider)
    return fail(ErrInvalidSliderRow);
  const std::string& mapper =
      rows[static_cast<size_t>(rowIndex)].Properties.Slider->SliderToValueMapper;
  // The mapper expression sees the slider position as the integer _slider; if it fails, no command
  // is sent.
  GenericValue mapped =
      TRY(EvaluateValue(mapper, {{"_slider", Dynamic(Dynamic::Int{sliderValue})}}));
  log::Debugf("evaluating: {} with sliderValue {}, result: {}", mapper, sliderValue,
              FormatV(mapped.Value));
  // The mapped value is the single parameter, so the template's defaults do not apply here.
  // PerformCommand reads the instance again and checks the command name.
  return PerformCommand(instanceId, commandName, std::vector<Dynamic>{mapped.Value});
}

}  // namespace zorian::service
