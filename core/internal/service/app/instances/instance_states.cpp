// Instance states: the trigger evaluation, the state change with its cloud
// reports and controller notification, and the one-hour "ONLINE_FOR_1H"
// timer per instance.
#include <fmt/format.h>

#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service {

namespace {

// Compared for equality in ChangeInstanceState, so another negative id such as -2 takes the other
// branch there.
constexpr int32_t kStateOffline = -1;

}  // namespace

// Reads each variable through the accessor when its trigger is reached; states below the winning
// one cost no reads.
Result<int32_t> InstanceServiceImpl::calculateState(const model::Instance& instance) {
  return calculateStateWith(instance, [&](const std::string& name) {
    return deps_.timeSeriesAccessor->GetLastVariable(instance.ID, name);
  });
}

// Gives nullopt as soon as one variable is not known in memory, even if a trigger listed later
// would have decided without it. A nullopt means "undecided", not a failed computation.
std::optional<Result<int32_t>> InstanceServiceImpl::calculateStateFromMemory(
    const model::Instance& instance) {
  std::map<std::string, model::Variable> known;
  for (const DeviceState& state : instance.Device.States) {
    // Must skip the same states as calculateStateWith: the lookup below uses at(), which throws
    // for a name not collected here.
    if (state.StateID <= 0) continue;
    for (const auto& name : state.Trigger.Variables) {
      if (known.contains(name)) continue;
      auto last = deps_.timeSeriesAccessor->KnownLastVariable(instance.ID, name);
      if (!last) return std::nullopt;
      known.emplace(name, std::move(*last));
    }
  }
  return calculateStateWith(
      instance, [&](const std::string& name) -> Result<model::Variable> { return known.at(name); });
}

Result<int32_t> InstanceServiceImpl::calculateStateWith(
    const model::Instance& instance,
    const std::function<Result<model::Variable>(const std::string&)>& lastValue) {
  const auto& states = instance.Device.States;
  // Walked from the last entry: among several true triggers the one listed
  // last wins.
  for (auto it = states.rbegin(); it != states.rend(); ++it) {
    const DeviceState& state = *it;
    if (state.StateID <= 0) continue;
    std::map<std::string, Dynamic> params;
    for (const auto& name : state.Trigger.Variables) {
      model::Variable last = TRY(lastValue(name));
      // Expressions see the variable "level" as _level.
      params["_" + name] = last.Value;
    }
    log::Debugf("calculating state trigger: {} (instance {}): {} {}", state.StateID, instance.ID,
                state.Trigger.Code, FormatV(Dynamic(Dynamic::Map(params.begin(), params.end()))));
    Dynamic result = TRY(EvaluateExpression(state.Trigger.Code, params));
    // Numbers and texts are not converted: a result of 2 or "yes" is an error.
    const bool* truth = result.getIf<bool>();
    if (truth == nullptr) return fail("error calculating trigger");
    if (*truth) return state.StateID;
  }
  // With no true trigger a negative stored state stays, so -1 remains -1, while a stored 3 falls
  // back to 0.
  if (instance.StateID < 0) return instance.StateID;
  return 0;
}

Result<bool> InstanceServiceImpl::ChangeInstanceState(int32_t instanceId, int32_t stateId) {
  log::Debugf("instance: instance {} state change {}", instanceId, stateId);
  const model::SharedInstance shared = TRY(deps_.dbAccessor->GetSharedInstanceByID(instanceId));
  const model::Instance& instance = *shared;

  // Repeating the current state skips the write, the timer and the reports, but the controllers
  // are still notified. The write comes first, so its failure returns before any of them.
  if (stateId != instance.StateID) {
    TRY(deps_.dbAccessor->UpdateInstanceState(instanceId, stateId));
    if (stateId == kStateOffline) {
      std::lock_guard lock(timersMu_);
      // Going offline within the first hour postpones the report by a full
      // hour; after it ran, the timer is left as it is.
      if (auto it = stateTimerMap_.find(instanceId); it != stateTimerMap_.end())
        it->second->Restart();
    } else {
      {
        std::lock_guard lock(timersMu_);
        // The entry stays in the map after the timer has run, so further state changes start no
        // second timer for the instance.
        if (stateTimerMap_.find(instanceId) == stateTimerMap_.end()) {
          // Copied into locals because the callback runs much later, when the instance may be
          // gone. The sync service is held by plain pointer and must outlive the timer.
          VimbrelSyncService* sync = deps_.vimbrelSyncService;
          std::function<Time()> now = deps_.now;
          std::string templateUUID = instance.Device.TemplateUUID;
          stateTimerMap_[instanceId] =
              deps_.timers->AfterFunc(kStateTimerDelay, [sync, now, templateUUID] {
                model::TemplateStateChange change;
                change.TemplateUUID = templateUUID;
                change.NewState = model::template_state::OnlineFor1H;
                change.Timestamp = now();
                auto reported = sync->ReportInstanceStatus(change);
                if (!reported)
                  log::Errorf("cannot report instance state change: {}", reported.error());
              });
        }
      }
      // Called after the lock's scope has closed, so timersMu_ is not held during the report.
      report(instance.Device.TemplateUUID, model::template_state::Online);
    }
  }

  // The controller service is optional, and its failure is only logged: the state is already
  // stored, so the result stays true. The instance was fetched before the write, hence the
  // separate stateId.
  if (deps_.controllerService) {
    auto notified = deps_.controllerService->NotifyInstanceStateChange(instance, stateId);
    if (!notified)
      log::Errorf("error notifying controllers about instance {} state change to {}", instanceId,
                  stateId);
  }
  return true;
}

}  // namespace zorian::service
