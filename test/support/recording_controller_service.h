#pragma once
// The controllers (HC2, HC3, RIRI), recorded instead of notified:
//   "controller variable <instance id> <name> <value> <value type>"
//   "controller state <instance id> <state>"
// Every call fails with `failWith` when it is set (after it is recorded).

#include <fmt/format.h>

#include <optional>

#include "core/internal/service/controller_service.h"
#include "test/support/event_recorder.h"

namespace zorian::testing {

class RecordingControllerService final : public service::ControllerService {
 public:
  explicit RecordingControllerService(EventSink& events) : events_(events) {}
  Status NotifyInstanceVariableChange(const model::Instance& instance,
                                      const model::Variable& variable) override {
    events_.Add(fmt::format("controller variable {} {} {} {}", instance.ID, variable.Name,
                            FormatV(variable.Value), variable.ValueType));
    if (failWith) return fail(*failWith);
    return ok();
  }
  Status NotifyInstanceStateChange(const model::Instance& instance, int32_t state) override {
    events_.Add(fmt::format("controller state {} {}", instance.ID, state));
    if (failWith) return fail(*failWith);
    return ok();
  }
  std::optional<Error> failWith;

 private:
  EventSink& events_;
};

}  // namespace zorian::testing
