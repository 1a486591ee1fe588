/*
 * Queues template state changes and firmware upgrades as unsynced rows in the store and forwards
 * them to the cloud client from a background thread. Reports only write a row, and a cycle later
 * reads the backlog, sends it and marks it as synced, so the store is the hand-over point between
 * callers and the task. The activation record works differently: its presence is what makes a
 * cycle ask the cloud for the activation state. `mutex_` covers only the scheduler flags and is
 * not held during store or cloud calls.
 */
#include "core/internal/service/app/cloudsync/vimbrel_sync_service_impl.h"

#include "core/internal/storage/sql_errors.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service::cloudsync {

namespace {

model::VimbrelActivationStatus neverAsked() {
  return {.IsSynced = false,
          .HasBeenActivated = false,
          .ActivationStatus = model::activation_state::NotActivated,
          .Timestamp = Time()};
}

}  // namespace

VimbrelSyncServiceImpl::VimbrelSyncServiceImpl(storage::Accessor& dbAccessor,
                                               VimbrelClient& vimbrelClient, Options options)
    : dbAccessor_(dbAccessor), vimbrelClient_(vimbrelClient), options_(std::move(options)) {
  // Filled in once here because calling an empty std::function throws, and the methods below call
  // it unchecked.
  if (!options_.now) options_.now = [] { return Time::Now(); };
}

// Destroying a joinable std::thread terminates the process, so the task is joined first.
VimbrelSyncServiceImpl::~VimbrelSyncServiceImpl() { StopVimbrelScheduler(); }

// Stores the record before asking the cloud, because updateActivationState does nothing without
// one. If the cloud call then fails, the record stays and later cycles try again. A repeated call
// keeps the existing record and its timestamp.
Status VimbrelSyncServiceImpl::ActivateZorian() {
  auto record = dbAccessor_.GetVimbrelActivationState();
  if (!record) {
    if (!is(record.error(), storage::ErrNoRows)) {
      return fail(wrap(record.error(), "could not get activation state"));
    }
    model::VimbrelActivationStatus first = neverAsked();
    first.Timestamp = options_.now();
    TRY(dbAccessor_.UpsertVimbrelActivationState(first));
  }
  return updateActivationState();
}

Result<model::VimbrelActivationStatus> VimbrelSyncServiceImpl::GetActivationStatus() {
  auto record = dbAccessor_.GetVimbrelActivationState();
  if (!record) {
    if (is(record.error(), storage::ErrNoRows)) return neverAsked();
    return fail(wrap(record.error(), "could not get activation state"));
  }
  return record->Params;
}

Status VimbrelSyncServiceImpl::ReportFirmwareUpgrade(const std::string& channel,
                                                     const std::string& installedVersion,
                                                     const std::string& newVersion) {
  auto added = dbAccessor_.AddFirmwareUpdateLog({.Timestamp = options_.now(),
                                                 .Repository = channel,
                                                 .OldVersion = installedVersion,
                                                 .NewVersion = newVersion,
                                                 .IsSynced = false});
  // The run is asked for even when the row could not be stored: earlier
  // rows may still be waiting.
  {
    std::lock_guard lock(mutex_);
    if (isRunning_ && !stopRequested_) forceRequested_ = true;
  }
  wakeUp_.notify_all();
  return added;
}

Status VimbrelSyncServiceImpl::ReportInstanceStatus(const model::TemplateStateChange& change) {
  // Copied so the flag can be cleared whatever the caller passed. No wake-up follows, unlike a
  // firmware report, so the row waits for the next cycle.
  model::TemplateStateChange entry = change;
  entry.IsSynced = false;
  return dbAccessor_.AddVimbrelTemplateStateChange(entry);
}

Status VimbrelSyncServiceImpl::RestoreActivation(const model::VimbrelActivationStatus& status) {
  return dbAccessor_.UpsertVimbrelActivationState(status);
}

void VimbrelSyncServiceImpl::StartVimbrelScheduler() {
  std::lock_guard lock(mutex_);
  if (isRunning_) return;
  // Set before the task starts, so a report made right away wakes it.
  isRunning_ = true;
  stopRequested_ = false;
  forceRequested_ = false;
  thread_ = std::thread([this] { task(); });
}

void VimbrelSyncServiceImpl::StopVimbrelScheduler() {
  {
    std::lock_guard lock(mutex_);
    if (!isRunning_) return;
    stopRequested_ = true;
    forceRequested_ = false;
  }
  wakeUp_.notify_all();
  // Joined without holding `mutex_`: the task needs it to see the stop request, so holding it here
  // would deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  // Cleared only after the join, since assigning a new thread over a joinable one terminates the
  // process.
  isRunning_ = false;
  stopRequested_ = false;
}

void VimbrelSyncServiceImpl::task() {
  for (;;) {
    RunCycle();
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a request made during the cycle ends the wait at
    // once. On a timeout both flags are false and the loop simply goes on.
    wakeUp_.wait_for(lock, options_.interval, [this] { return stopRequested_ || forceRequested_; });
    if (stopRequested_) return;
    // Requests merge: three reports during one cycle lead to a single extra cycle, which reads all
    // their rows.
    forceRequested_ = false;
  }
}

void VimbrelSyncServiceImpl::RunCycle() {
  for (auto step :
       {&VimbrelSyncServiceImpl::sendTemplateStates, &VimbrelSyncServiceImpl::sendFirmwareUpdates,
        &VimbrelSyncServiceImpl::updateActivationState}) {
    if (auto st = (this->*step)(); !st) log::Errorf("vimbrelsync: {}", st.error().message());
  }
}

Status VimbrelSyncServiceImpl::sendTemplateStates() {
  auto backlog = TRY_WRAP(dbAccessor_.GetTemplateStateChangesNotSynced(),
                          "could not get template states backlog");
  TRY_WRAP(vimbrelClient_.UploadTemplatesStatesChanges(backlog),
           "could not upload template states from backlog");
  // Marks the same list that was uploaded, so a row added in the meantime stays in the backlog.
  TRY_WRAP(dbAccessor_.SetTemplateStateChangesToSynced(backlog),
           "could not change template states in backlog");
  return ok();
}

Status VimbrelSyncServiceImpl::sendFirmwareUpdates() {
  auto backlog = TRY_WRAP(dbAccessor_.GetFirmwareUpdateLogsNotSynced(),
                          "could not get firmware update backlog");
  // All or none are marked: a refused row leaves every row of this cycle in
  // the backlog, so the cloud hears of each at least once.
  for (const auto& entry : backlog) {
    // With three rows and the second refused, the third is not tried and the first is sent again
    // next cycle.
    TRY_WRAP(vimbrelClient_.RegisterZorianFirmwareUpdate(entry),
             "could not upload firmware update log from backlog");
  }
  TRY_WRAP(dbAccessor_.SetFirmwareUpdateLogsToSynced(backlog),
           "could not change firmware update logs in backlog");
  return ok();
}

Status VimbrelSyncServiceImpl::updateActivationState() {
  auto record = dbAccessor_.GetVimbrelActivationState();
  if (!record) {
    // Never asked for: nothing to refresh.
    if (is(record.error(), storage::ErrNoRows)) return ok();
    return fail(wrap(record.error(), "could not get activation state"));
  }
  model::ActivationState state =
      TRY_WRAP(vimbrelClient_.ActivateZorian(), "could not update activation state in vimbrel");
  // Leaves the stored record untouched, so an activation recorded earlier is not overwritten by
  // this answer.
  if (state == model::activation_state::NotActivated) return ok();
  // The timestamp is carried over from the record read above, so a refresh does not move it.
  return dbAccessor_.UpdateVimbrelActivationState({.IsSynced = true,
                                                   .HasBeenActivated = true,
                                                   .ActivationStatus = state,
                                                   .Timestamp = record->Params.Timestamp});
}

}  // namespace zorian::service::cloudsync
