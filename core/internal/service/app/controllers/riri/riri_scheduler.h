#pragma once
// RIRIScheduler: the registry of RIRI reporting workers, one per RIRI
// controller, keyed by controller ID.
//
// Threads: any thread may call every operation. The map is guarded by a
// reader-writer lock held only to look up, insert or erase; hand-overs to a
// worker and dataframe changes happen outside it, so one controller's post
// in progress holds up no other controller. A worker that takes a stop
// request erases its own entry before it ends.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "core/internal/model/json_columns.h"
#include "core/internal/service/app/controllers/riri/riri_client.h"
#include "core/internal/service/app/controllers/riri/riri_controller.h"
#include "core/internal/service/app/controllers/riri/riri_value_name.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"

namespace zorian::service::riri {

class RIRIScheduler {
 public:
  // `client` and `clock` must outlive the scheduler.
  explicit RIRIScheduler(RIRIClient& client, const RIRIClock& clock = SystemRIRIClock());
  // Stops every worker.
  ~RIRIScheduler();
  RIRIScheduler(const RIRIScheduler&) = delete;
  RIRIScheduler& operator=(const RIRIScheduler&) = delete;

  // Starts a worker with an empty dataframe; fails when the ID has one.
  Status SpawnController(int32_t controllerID, const model::ControllerRIRISettings& settings);
  // Hands new settings to the worker, which posts at once with them. Waits
  // until the worker takes them (at most one post in progress).
  Status UpdateControllerConfig(int32_t controllerID,
                                const model::ControllerRIRISettings& settings);
  // Hands a stop request to the worker and waits until it has ended; no
  // frame of that controller is posted after this returns.
  Status RemoveController(int32_t controllerID);
  // Stores one value in the controller's dataframe; the dataframe's errors
  // are returned and change nothing.
  Status SetValue(int32_t controllerID, const RIRIValueName& name, const Dynamic& value);

  // Ends every worker after its post in progress and waits for them; for
  // the daemon's shutdown. Later spawns fail.
  void Stop();

 private:
  std::shared_ptr<RIRIController> find(int32_t controllerID) const;
  void erase(const RIRIController& controller);

  RIRIClient& client_;
  const RIRIClock& clock_;
  mutable std::shared_mutex mu_;  // guards controllers_, stopped_
  std::map<int32_t, std::shared_ptr<RIRIController>> controllers_;
  bool stopped_ = false;
};

}  // namespace zorian::service::riri
