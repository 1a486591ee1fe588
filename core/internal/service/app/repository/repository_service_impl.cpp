/*
 * Pulls template archives from the cloud into the local catalogue, pushes single templates up, and
 * records runs as update log rows. A run fetches an archive through vimbrelClient_, hands its
 * stream to archiveService_, derives a status from the reported changes and builds a row; its
 * caller decides whether that row is stored. Stored timestamps feed back as the lower bound of the
 * next automatic update, so the log also steers what is fetched. Forced and user-started runs
 * return anything short of success as an error, while the scheduler thread logs failures and
 * carries on. That thread shares only the two flags under mutex_ with the thread that starts and
 * stops it.
 */
#include "core/internal/service/app/repository/repository_service_impl.h"

#include <fmt/format.h>

#include <sstream>

#include "core/internal/service/app/archives/repository_documents.h"
#include "core/internal/storage/sql_errors.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service::repository {

namespace {

namespace status = model::update_log_status;

std::string formatList(const List<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

// Doubled braces are fmt escapes for one literal brace. A section whose only entry is a failure
// with ID x and error bad prints as {[] [] [] [] [{x bad}]}.
std::string formatSection(const model::UpdateLogChangesSection& s) {
  std::vector<std::string> failed;
  for (const auto& f : s.Failed) failed.push_back(fmt::format("{{{} {}}}", f.ID, f.Error));
  return fmt::format("{{{} {} {} {} [{}]}}", formatList(s.Added), formatList(s.Updated),
                     formatList(s.Revoked), formatList(s.Skipped), fmt::join(failed, " "));
}

std::string formatErrors(const std::vector<Error>& errors) {
  std::vector<std::string> texts;
  for (const auto& e : errors) texts.push_back(e.message());
  return fmt::format("[{}]", fmt::join(texts, " "));
}

// The status of a run whose processing went through.
model::UpdateLogStatus statusOf(const model::UpdateLogChanges& changes) {
  // Failure never comes from here: callers set it themselves when the archive could not be fetched
  // or processed.
  return archives::HasFailures(changes) ? status::Mixed : status::Success;
}

// The summary goes into the message so the caller of a mixed run sees which entries failed without
// reading the log row.
Status notSuccessful(const char* what, const model::UpdateLog& row) {
  return failf("{} was not successful (status: {}): {}", what, row.Status,
               FormatChanges(row.Changes));
}

}  // namespace

// The comparison is exact, so "published" in lower case is unknown although "PUBLISHED" is not.
// Two pairs of cloud states share one local status, so the mapping cannot be reversed.
model::DeviceVimbrelStatus LocalStatusOf(const std::string& cloudState) {
  namespace local = model::device_vimbrel_status;
  if (cloudState == "PENDING" || cloudState == "CHANGE_PENDING") return local::Uploaded;
  if (cloudState == "MODERATED" || cloudState == "IN_TRANSLATION") return local::InModeration;
  if (cloudState == "PUBLISHED") return local::Published;
  if (cloudState == "ARCHIVED") return local::Archived;
  if (cloudState == "DELETED") return local::Removed;
  if (cloudState == "CHANGE_REQUEST") return local::ChangeRequested;
  return "";
}

// Sections carry no labels; only their fixed order (icons, vendors, templates, categories) tells
// them apart.
std::string FormatChanges(const model::UpdateLogChanges& changes) {
  return fmt::format("{{{} {} {} {}}}", formatSection(changes.Icons),
                     formatSection(changes.Vendors), formatSection(changes.Templates),
                     formatSection(changes.Categories));
}

RepositoryServiceImpl::RepositoryServiceImpl(storage::Accessor& dbAccessor,
                                             archives::TemplateArchiveService& archiveService,
                                             VimbrelClient& vimbrelClient, Options options)
    : dbAccessor_(dbAccessor),
      archiveService_(archiveService),
      vimbrelClient_(vimbrelClient),
      options_(std::move(options)) {
  // Calling an empty std::function throws, so the default is filled in once here and the runs can
  // call options_.now() unchecked.
  if (!options_.now) options_.now = [] { return Time::Now(); };
}

// Destroying a std::thread that is still joinable ends the process, and the task uses the members,
// so it is joined before they go.
RepositoryServiceImpl::~RepositoryServiceImpl() { StopRepositoryUpdateScheduler(); }

// Three outcomes: a time, an empty optional when no run is on record, or an error. The empty
// optional is a valid answer and makes the next update ask for everything.
Result<std::optional<Time>> RepositoryServiceImpl::getLastVimbrelUpdateTimestamp() {
  auto row = dbAccessor_.GetMostRecentAutoVimbrelUpdateLog();
  if (!row) {
    if (is(row.error(), storage::ErrNoRows)) return std::optional<Time>();
    return fail(wrap(row.error(), "failed to get most recent log"));
  }
  return std::optional<Time>(row->Timestamp);
}

// Never fails: each error is logged and ends up as the status of the returned row, which the
// caller has to store. The row is stamped before the download starts, so changes made in the cloud
// meanwhile lie after the timestamp that later serves as lower bound.
model::UpdateLog RepositoryServiceImpl::updateFromVimbrel(std::optional<Time> since,
                                                          const model::UpdateLogTrigger& trigger) {
  // A failed download leaves a row whose summary has no lists at all.
  model::UpdateLog row{.Timestamp = options_.now(),
                       .FromDate = since,
                       .Source = model::update_log_source::Vimbrel,
                       .Trigger = trigger,
                       .Status = status::Failure};
  auto archive = vimbrelClient_.FetchUpdateArchive(std::nullopt, since);
  if (!archive) {
    log::Errorf("cannot fetch update archive: {}", archive.error().message());
    return row;
  }
  auto changes = archiveService_.processUpdateFile((*archive)->stream());
  if (!changes) log::Errorf("cannot process update archive: {}", changes.error().message());
  // Removal waits until the stream has been read and happens after failed processing too. Its own
  // failure is only logged and leaves the status alone.
  if (auto removed = (*archive)->Remove(); !removed) {
    log::Errorf("cannot remove vimbrel update archive: {}", removed.error().message());
  }
  // Failed processing stores empty lists, whereas a failed download returned earlier with no
  // lists, so the two kinds of failure differ in the stored row.
  row.Changes = changes ? *changes : archives::NewUpdateLogChanges();
  row.Status = changes ? statusOf(*changes) : status::Failure;
  return row;
}

Status RepositoryServiceImpl::ForceRepositoryUpdate() {
  // An unreadable log ends the call here, before anything is fetched or stored.
  std::optional<Time> since = TRY(getLastVimbrelUpdateTimestamp());
  model::UpdateLog row = updateFromVimbrel(since, model::update_log_trigger::Auto);
  // A row that cannot be stored is only logged; the returned status follows the run itself.
  if (auto st = dbAccessor_.AddUpdateLog(row); !st) {
    log::Errorf("error adding update log: {}", st.error().message());
  }
  if (row.Status == status::Success) return ok();
  return notSuccessful("update", row);
}

model::UpdateLog RepositoryServiceImpl::updateStarterPackFromVimbrel() {
  model::UpdateLogChanges changes = archives::NewUpdateLogChanges();
  model::UpdateLogStatus runStatus = status::Failure;
  // A variable declared in an if condition stays alive through the else branches, so the archive
  // is still there while its stream is processed below.
  if (auto archive = vimbrelClient_.FetchStarterPackArchive(); !archive) {
    log::Errorf("cannot fetch starter pack: {}", archive.error().message());
  } else if (auto processed = archiveService_.processStarterPackFile((*archive)->stream());
             !processed) {
    log::Errorf("error processing update file: {}", processed.error().message());
  } else {
    changes = *processed;
    runStatus = statusOf(changes);
  }
  return {.Timestamp = options_.now(),
          .Source = model::update_log_source::Vimbrel,
          .Trigger = model::update_log_trigger::Auto,
          .Status = runStatus,
          .Changes = changes};
}

// Writes neither a log row nor the starter-pack state, so a forced fetch does not keep the
// scheduler from fetching the pack later.
Status RepositoryServiceImpl::ForceStarterPackUpdate() {
  model::UpdateLog row = updateStarterPackFromVimbrel();
  if (row.Status == status::Success) return ok();
  return notSuccessful("starterpack", row);
}

Status RepositoryServiceImpl::loadStarterPackIfRequired() {
  model::VimbrelStarterPackStatus state =
      TRY_WRAP(dbAccessor_.GetVimbrelStarterPackState(), "could not get starter pack state");
  if (state.IsSynced) return ok();
  // The row is stored before the state is set. If storing fails, TRY returns here, IsSynced stays
  // false and the next cycle fetches the pack again.
  TRY(dbAccessor_.AddUpdateLog(updateStarterPackFromVimbrel()));
  // Fetched at most once by the scheduler, whatever the outcome: later packs
  // come only on demand.
  return dbAccessor_.UpdateVimbrelStarterPackState({.IsSynced = true, .SyncedAt = options_.now()});
}

std::vector<Error> RepositoryServiceImpl::processVimbrelStateMap(
    const VimbrelTemplateStateMap& states) {
  // The check spares building the joined text when tracing is off.
  if (log::Enabled(log::Level::Trace)) {
    std::vector<std::string> entries;
    for (const auto& [uuid, state] : states.Templates) entries.push_back(uuid + ":" + state);
    log::Tracef("state map: map[{}]", fmt::join(entries, " "));
  }
  std::vector<Error> failures;
  for (const auto& [uuid, cloudState] : states.Templates) {
    model::DeviceVimbrelStatus local = LocalStatusOf(cloudState);
    log::Tracef("new template state: {}: {}", uuid, local);
    // An unknown cloud state arrives here as the empty text and is written like any other status.
    if (auto st = dbAccessor_.SetTemplateVimbrelState(uuid, local); !st) {
      failures.push_back(st.error());
    }
  }
  return failures;
}

// `which` picks a pair of cloud calls: the user's own templates with their states, or the
// moderated templates with the states of all templates. A failed download is returned as an error
// without a row; later failures come back inside the row.
Result<model::UpdateLog> RepositoryServiceImpl::syncVimbrelTemplates(Sync which,
                                                                     const std::string& userToken) {
  auto archive = which == Sync::Mine ? vimbrelClient_.FetchMyTemplatesArchive(userToken)
                                     : vimbrelClient_.FetchModeratedTemplatesArchive(userToken);
  if (!archive) {
    log::Errorf("error fetching update file: {}", archive.error().message());
    return fail(archive.error());
  }
  model::UpdateLog row{.Source = model::update_log_source::Vimbrel,
                       .Trigger = model::update_log_trigger::Manual,
                       .Status = status::Failure,
                       .Changes = archives::NewUpdateLogChanges()};
  auto changes = archiveService_.processUpdateFile((*archive)->stream());
  // Released only after processing, which reads from its stream, and before the further cloud
  // requests.
  archive->reset();
  if (!changes) {
    log::Errorf("error processing update file: {}", changes.error().message());
  } else {
    row.Changes = *changes;
    row.Status = statusOf(*changes);
  }

  // The states also after a failed processing: they concern every template
  // the gateway has.
  auto states = which == Sync::Mine ? vimbrelClient_.FetchMyTemplateStates(userToken)
                                    : vimbrelClient_.FetchAllTemplateStates();
  if (!states) {
    log::Errorf("cannot fetch template states: {}", states.error().message());
    // Overrides even a successful archive: a run that applied everything but could not get the
    // states is a Failure whose Changes still list what was applied.
    row.Status = status::Failure;
  } else if (auto failures = processVimbrelStateMap(*states); !failures.empty()) {
    log::Errorf("state update errors: {}", formatErrors(failures));
    row.Status = status::Failure;
  }
  row.Timestamp = options_.now();
  return row;
}

Status RepositoryServiceImpl::syncAndStore(Sync which, const std::string& userToken) {
  auto row = syncVimbrelTemplates(which, userToken);
  if (!row) {
    log::Errorf("{}", row.error().message());
    return fail(row.error());
  }
  if (auto st = dbAccessor_.AddUpdateLog(*row); !st) {
    log::Errorf("error adding update log: {}", st.error().message());
  }
  // Mixed counts as unsuccessful here too, although its row has been stored.
  if (row->Status == status::Success) return ok();
  return notSuccessful("update", *row);
}

Status RepositoryServiceImpl::SyncMyVimbrelTemplates(const std::string& userToken) {
  return syncAndStore(Sync::Mine, userToken);
}

Status RepositoryServiceImpl::SyncModeratorTemplates(const std::string& userToken) {
  return syncAndStore(Sync::Moderated, userToken);
}

// The status is written last. A failed read, export or upload returns through TRY first, so the
// record keeps its former VimbrelStatus.
Status RepositoryServiceImpl::UploadTemplate(int32_t id, const std::string& userToken) {
  model::Device device = TRY(dbAccessor_.GetDeviceByID(id));
  std::istringstream archive(TRY(archiveService_.ExportDeviceToFile(id)));
  TRY(vimbrelClient_.UploadTemplate(userToken, archive));
  device.VimbrelStatus = model::device_vimbrel_status::Uploaded;
  return dbAccessor_.UpdateDevice(id, device);
}

Result<model::UpdateLog> RepositoryServiceImpl::GetLastUpdateDetails() {
  return dbAccessor_.GetLastVimbrelUpdateLog();
}

void RepositoryServiceImpl::RunSchedulerCycle() {
  // Without a lower bound both the update and the states are skipped; the starter pack below is
  // tried regardless.
  if (auto since = getLastVimbrelUpdateTimestamp(); !since) {
    log::Errorf("error getting last update timestamp: {}", since.error().message());
  } else {
    model::UpdateLog row = updateFromVimbrel(*since, model::update_log_trigger::Auto);
    if (auto st = dbAccessor_.AddUpdateLog(row); !st) {
      log::Errorf("error adding update log: {}", st.error().message());
    }
    // Fetched even when the update failed, since the states do not depend on its archive.
    if (auto states = vimbrelClient_.FetchAllTemplateStates(); !states) {
      log::Errorf("cannot fetch template states: {}", states.error().message());
    } else {
      for (const auto& failure : processVimbrelStateMap(*states)) {
        log::Errorf("cannot update template state {}", failure.message());
      }
    }
  }
  if (auto st = loadStarterPackIfRequired(); !st) {
    log::Errorf("cannot load starter pack: {}", st.error().message());
  }
}

void RepositoryServiceImpl::StartRepositoryUpdateScheduler(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  // A second start is ignored, so the first interval stays in force.
  if (isRunning_) return;
  // Set before the task starts, so a stop right after the start is not lost.
  isRunning_ = true;
  stopRequested_ = false;
  thread_ = std::thread([this, interval] { schedulerTask(interval); });
}

void RepositoryServiceImpl::StopRepositoryUpdateScheduler() {
  {
    // The lock is dropped before the join. schedulerTask needs mutex_ to wake from its wait, so
    // joining while holding it would deadlock.
    std::lock_guard lock(mutex_);
    if (!isRunning_) return;
    stopRequested_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Cleared only after the join: until then a start still finds the scheduler running and cannot
  // assign over a joinable thread.
  std::lock_guard lock(mutex_);
  isRunning_ = false;
  stopRequested_ = false;
}

void RepositoryServiceImpl::schedulerTask(std::chrono::milliseconds interval) {
  for (;;) {
    // Runs before the first wait and without the lock, so a stop can be requested during a cycle.
    RunSchedulerCycle();
    std::unique_lock lock(mutex_);
    // The interval counts from the end of each cycle.
    if (stop_.wait_for(lock, interval, [this] { return stopRequested_; })) break;
  }
  log::Info("terminated update scheduler");
}

}  // namespace zorian::service::repository
