#pragma once
// The link to the transceiver daemons, recorded instead of sent:
//   "bus reload <bus id> <bus type>"
//   "instance reload <instance id> <connector>"
//   "command <instance id> <connector> <name> <parameters or null>"
// Every call fails with `failWith` when it is set (after it is recorded).

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/internal/service/zorian_ipc_service.h"
#include "test/support/event_recorder.h"

namespace zorian::testing {

class RecordingIPC final : public service::ZorianIPCService {
 public:
  explicit RecordingIPC(EventSink& events) : events_(events) {}

  Status NotifyTransceiverBusChange(int32_t busId, const HardwareBusType& busType) override {
    events_.Add(fmt::format("bus reload {} {}", busId, busType));
    if (failWith) return fail(*failWith);
    return ok();
  }
  Status NotifyTransceiverInstanceChange(int32_t instanceId,
                                         const ConnectorType& connector) override {
    events_.Add(fmt::format("instance reload {} {}", instanceId, connector));
    if (failWith) return fail(*failWith);
    return ok();
  }
  Result<std::vector<Dynamic>> SendCommandToTransceiverInstance(
      int32_t instanceId, const ConnectorType& connector, const std::string& commandName,
      const std::optional<std::vector<Dynamic>>& parameters) override {
    events_.Add(fmt::format(
        "command {} {} {} {}", instanceId, connector, commandName,
        parameters ? FormatV(Dynamic(Dynamic::List(parameters->begin(), parameters->end())))
                   : std::string("null")));
    if (failWith) return fail(*failWith);
    return std::vector<Dynamic>{};
  }

  std::optional<Error> failWith;

 private:
  EventSink& events_;
};

}  // namespace zorian::testing
