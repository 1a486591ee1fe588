/*
 * Holds the running workers in a map and passes calls on to them. Callers copy a shared_ptr out of
 * the map and use the worker after the lock is released, so one that is erased meanwhile lives on
 * until the call returns. Entries leave the map in two ways: a worker erases itself through the
 * callback given to it at spawn, or Stop takes the whole map.
 */
#include "core/internal/service/app/controllers/riri/riri_scheduler.h"

#include <mutex>
#include <vector>

#include "core/pkg/logger/logger.h"

namespace zorian::service::riri {

RIRIScheduler::RIRIScheduler(RIRIClient& client, const RIRIClock& clock)
    : client_(client), clock_(clock) {}

RIRIScheduler::~RIRIScheduler() { Stop(); }

std::shared_ptr<RIRIController> RIRIScheduler::find(int32_t controllerID) const {
  std::shared_lock lock(mu_);
  auto it = controllers_.find(controllerID);
  return it == controllers_.end() ? nullptr : it->second;
}

// Compares the address as well as the ID, so a late call from an ended worker cannot remove a new
// one spawned under the same ID.
void RIRIScheduler::erase(const RIRIController& controller) {
  std::unique_lock lock(mu_);
  auto it = controllers_.find(controller.ID());
  if (it != controllers_.end() && it->second.get() == &controller) controllers_.erase(it);
}

Status RIRIScheduler::SpawnController(int32_t controllerID,
                                      const model::ControllerRIRISettings& settings) {
  std::unique_lock lock(mu_);
  if (stopped_) return failf("RIRI scheduler is stopped, controller {} not spawned", controllerID);
  if (controllers_.count(controllerID) != 0)
    return failf("RIRI controller {} already spawned", controllerID);
  auto controller =
      std::make_shared<RIRIController>(controllerID, settings, client_, clock_,
                                       [this](const RIRIController& stopped) { erase(stopped); });
  controllers_.emplace(controllerID, controller);
  // Started under the lock, so no other thread can look up a worker before it has been started.
  controller->Start();
  lock.unlock();
  log::Infof("spawned RIRI controller scheduler: {}", controllerID);
  return ok();
}

Status RIRIScheduler::UpdateControllerConfig(int32_t controllerID,
                                             const model::ControllerRIRISettings& settings) {
  auto controller = find(controllerID);
  if (!controller || !controller->HandOverSettings(settings))
    return failf("RIRI controller {} not spawned", controllerID);
  return ok();
}

Status RIRIScheduler::RemoveController(int32_t controllerID) {
  auto controller = find(controllerID);
  if (!controller || !controller->HandOverStop())
    return failf("RIRI controller {} does not exist", controllerID);
  controller->Join();
  return ok();
}

Status RIRIScheduler::SetValue(int32_t controllerID, const RIRIValueName& name,
                               const Dynamic& value) {
  if (log::Enabled(log::Level::Debug))
    log::Debugf("riri set value: {} {} {}", controllerID, name.Text(), FormatV(value));
  auto controller = find(controllerID);
  if (!controller) return failf("RIRI controller {} does not exist", controllerID);
  return controller->SetValue(name, value);
}

void RIRIScheduler::Stop() {
  std::map<int32_t, std::shared_ptr<RIRIController>> running;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    // Emptied in one step and joined without the lock, which the erase callback of a worker needs.
    // A second Stop finds an empty map.
    running.swap(controllers_);
  }
  // Asks every worker before joining the first, so their posts in progress run out side by side.
  for (auto& [id, controller] : running) controller->RequestShutdown();
  for (auto& [id, controller] : running) controller->Join();
}

}  // namespace zorian::service::riri
