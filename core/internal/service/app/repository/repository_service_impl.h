#pragma once
// RepositoryServiceImpl: the template catalogue's link to the cloud.
//
// Runs take no lock: a forced update may overlap a scheduler cycle; each
// downloads its own archive (removed after use, also on failure) and stores
// its own row, and the later write of a record wins.
//
// Threads: the scheduler is a thread of its own (Start to Stop, both from the
// daemon's main thread). `mutex_` guards the running flag and the stop
// request; the running flag is set before the thread starts. A stop waits
// for a running cycle, whose cloud calls all have time limits.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/internal/service/repository_service.h"
#include "core/internal/service/template_archive_service.h"
#include "core/internal/service/vimbrel_client.h"
#include "core/internal/storage/accessor.h"

namespace zorian::service::repository {

class RepositoryServiceImpl final : public RepositoryService {
 public:
  struct Options {
    // The clock of the rows and the starter-pack state; empty: the system clock.
    std::function<Time()> now;
  };

  // Every reference must outlive the service.
  RepositoryServiceImpl(storage::Accessor& dbAccessor,
                        archives::TemplateArchiveService& archiveService,
                        VimbrelClient& vimbrelClient, Options options = {});
  ~RepositoryServiceImpl() override;
  RepositoryServiceImpl(const RepositoryServiceImpl&) = delete;
  RepositoryServiceImpl& operator=(const RepositoryServiceImpl&) = delete;

  Status ForceRepositoryUpdate() override;
  Status ForceStarterPackUpdate() override;
  Status SyncMyVimbrelTemplates(const std::string& userToken) override;
  Status SyncModeratorTemplates(const std::string& userToken) override;
  Status UploadTemplate(int32_t id, const std::string& userToken) override;
  Result<model::UpdateLog> GetLastUpdateDetails() override;
  void StartRepositoryUpdateScheduler(std::chrono::milliseconds interval) override;
  void StopRepositoryUpdateScheduler() override;

  // One scheduler cycle: the update, the states of all templates, the
  // starter pack when it was never fetched.
  void RunSchedulerCycle();

  // The procedures behind the operations.
  model::UpdateLog updateFromVimbrel(std::optional<Time> since,
                                     const model::UpdateLogTrigger& trigger);
  model::UpdateLog updateStarterPackFromVimbrel();
  // The failures of single templates; the walk goes on after each.
  std::vector<Error> processVimbrelStateMap(const VimbrelTemplateStateMap& states);
  Status loadStarterPackIfRequired();
  // The lower bound of the next update archive: the latest successful cloud
  // run, or none.
  Result<std::optional<Time>> getLastVimbrelUpdateTimestamp();

 private:
  enum class Sync { Mine, Moderated };
  Result<model::UpdateLog> syncVimbrelTemplates(Sync which, const std::string& userToken);
  Status syncAndStore(Sync which, const std::string& userToken);
  void schedulerTask(std::chrono::milliseconds interval);

  storage::Accessor& dbAccessor_;
  archives::TemplateArchiveService& archiveService_;
  VimbrelClient& vimbrelClient_;
  Options options_;

  std::mutex mutex_;  // guards isRunning_ and stopRequested_
  std::condition_variable stop_;
  bool isRunning_ = false;
  bool stopRequested_ = false;
  std::thread thread_;
};

// The cloud's template state as the local status of a template record; the
// empty text for a state the cloud never defined.
model::DeviceVimbrelStatus LocalStatusOf(const std::string& cloudState);

// "%v" of a change summary: {{[added] [updated] [revoked] [skipped] [{id error}]} ...}.
std::string FormatChanges(const model::UpdateLogChanges& changes);

}  // namespace zorian::service::repository
