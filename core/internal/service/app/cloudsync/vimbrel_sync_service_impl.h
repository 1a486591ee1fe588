#pragma once
// VimbrelSyncServiceImpl: keeps the cloud informed about the gateway. The
// backlogs of template state changes and firmware upgrades live in the
// relational store, so none is lost while the cloud is out of reach; one
// task sends them every interval (at least once: a backlog sent but not
// marked goes again) and refreshes the activation once it was asked for.
//
// Threads: the task is a thread of its own (StartVimbrelScheduler to
// StopVimbrelScheduler, both from the daemon's main thread). `mutex_` guards
// the running flag and the stop and wake-up requests. A wake-up is a flag
// the task reads when it next waits, so a report made during a cycle starts
// the next one right after it, and its caller never waits for the cloud;
// a wake-up given while the task stops or does not run is dropped. A stop
// waits for the running cycle, whose cloud calls all have time limits.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/internal/service/vimbrel_client.h"
#include "core/internal/service/vimbrel_sync_service.h"
#include "core/internal/storage/accessor.h"

namespace zorian::service::cloudsync {

class VimbrelSyncServiceImpl final : public VimbrelSyncService {
 public:
  struct Options {
    // Between the end of one cycle and the start of the next.
    std::chrono::milliseconds interval{std::chrono::minutes(60)};
    // The clock of the rows and records it makes; empty: the system clock.
    std::function<Time()> now;
  };

  // `dbAccessor` and `vimbrelClient` must outlive the service.
  VimbrelSyncServiceImpl(storage::Accessor& dbAccessor, VimbrelClient& vimbrelClient,
                         Options options);
  ~VimbrelSyncServiceImpl() override;
  VimbrelSyncServiceImpl(const VimbrelSyncServiceImpl&) = delete;
  VimbrelSyncServiceImpl& operator=(const VimbrelSyncServiceImpl&) = delete;

  Status ActivateZorian() override;
  Result<model::VimbrelActivationStatus> GetActivationStatus() override;
  Status ReportFirmwareUpgrade(const std::string& channel, const std::string& installedVersion,
                               const std::string& newVersion) override;
  Status ReportInstanceStatus(const model::TemplateStateChange& change) override;
  Status RestoreActivation(const model::VimbrelActivationStatus& status) override;
  void StartVimbrelScheduler() override;
  void StopVimbrelScheduler() override;

  // One synchronisation cycle: both backlogs, then the activation. Each
  // step's failure is logged and the next step runs.
  void RunCycle();

 private:
  Status sendTemplateStates();
  Status sendFirmwareUpdates();
  Status updateActivationState();
  void task();

  storage::Accessor& dbAccessor_;
  VimbrelClient& vimbrelClient_;
  Options options_;

  std::mutex mutex_;  // guards the three flags below
  std::condition_variable wakeUp_;
  bool isRunning_ = false;
  bool stopRequested_ = false;
  bool forceRequested_ = false;
  std::thread thread_;
};

}  // namespace zorian::service::cloudsync
