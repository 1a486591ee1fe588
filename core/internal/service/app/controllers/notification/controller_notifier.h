#pragma once
// ControllerNotifier: makes the controllers to which an instance is exported
// follow its changes. A new state becomes the icon of the mirrored device on
// a Fibaro HC2 or HC3; a new variable value becomes the Fibaro global
// variable "zo_<device>_<variable>" (numbers only), the texts of the labels
// and the positions of the sliders bound to it, and the RIRI entries bound to
// it in the frame that the controller's reporting worker posts next.
//
// The caller (the instance service, on a request thread) only waits for the
// store reads that find the linked controllers; every controller call runs
// on that controller's ControllerExecutor, where a newer value of a target
// replaces an older one still waiting. Failures there are logged and never
// reach the caller: the controller shows the next change when it comes.
//
// Threads: any thread may notify. mu_ guards the map of executors; an
// executor, once made, lives until Stop(). The tasks read their own copies
// of the instance record and of the controller row.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/internal/model/records.h"
#include "core/internal/model/variable.h"
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_client.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_client.h"
#include "core/internal/service/app/controllers/notification/controller_executor.h"
#include "core/internal/service/app/controllers/riri/riri_scheduler.h"
#include "core/internal/storage/accessor.h"
#include "core/pkg/errors/error.h"

namespace zorian::service::notification {

// Reads one controller row with its passwords in clear (the store keeps them
// sealed); the store's error unchanged.
using ControllerReader = std::function<Result<model::Controller>(int32_t controllerId)>;

class ControllerNotifier {
 public:
  // `store` gives the links; everything given must outlive the notifier.
  ControllerNotifier(storage::Accessor& store, ControllerReader readController,
                     hc2::FibaroHC2Client& hc2, hc3::FibaroHC3Client& hc3,
                     riri::RIRIScheduler& riri, ControllerExecutorLimits limits = {});
  // Stop().
  ~ControllerNotifier();
  ControllerNotifier(const ControllerNotifier&) = delete;
  ControllerNotifier& operator=(const ControllerNotifier&) = delete;

  // Fails only when the instance's controller links cannot be read. RIRI
  // links are passed over: RIRI takes no states.
  Status NotifyInstanceStateChange(const model::Instance& instance, int32_t state);
  // Fails only when the instance's controller links cannot be read.
  Status NotifyInstanceVariableChange(const model::Instance& instance,
                                      const model::Variable& variable);

  // Drops the waiting calls, waits for those in progress (each within its
  // client's time limit) and ends every worker. Later changes are dropped.
  void Stop();

  // Waits until no executor has a call waiting or running; false when
  // `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  using InstancePtr = std::shared_ptr<const model::Instance>;

  ControllerExecutor* executorFor(const model::Controller& controller);

  Status updateStateFibaro(const model::Controller& controller, const model::Instance& instance,
                           int32_t state);
  Status updateVariableHC2(ControllerExecutor& executor, const model::Controller& controller,
                           const InstancePtr& instance, const model::Variable& variable);
  Status updateVariableHC3(ControllerExecutor& executor, const model::Controller& controller,
                           const InstancePtr& instance, const model::Variable& variable);
  Status updateVariableRIRI(const model::Controller& controller, const model::Instance& instance,
                            const model::Variable& variable);
  Result<model::ControllerInstanceXref> instanceLink(const model::Controller& controller,
                                                     const model::Instance& instance);

  storage::Accessor& store_;
  const ControllerReader readController_;
  hc2::FibaroHC2Client& hc2_;
  hc3::FibaroHC3Client& hc3_;
  riri::RIRIScheduler& riri_;
  const ControllerExecutorLimits limits_;

  std::mutex mu_;  // guards executors_, stopped_
  std::map<int32_t, std::unique_ptr<ControllerExecutor>> executors_;
  bool stopped_ = false;
};

}  // namespace zorian::service::notification
