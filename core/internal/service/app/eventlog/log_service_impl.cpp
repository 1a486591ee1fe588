/*
 * Stores event-log entries and passes them on to subscribers. AddLog queues a copy for the
 * notification thread, then inserts into the store on the caller's thread. NotificationLoop takes
 * entries in queue order and calls the subscribers one after another. Shutdown sets stopping_,
 * which ends the loop only once the queue is empty.
 */
#include "core/internal/service/app/eventlog/log_service_impl.h"

#include <uuid/uuid.h>

#include <exception>
#include <utility>
#include <vector>

#include "core/pkg/logger/logger.h"

namespace zorian::service::eventlog {

Result<std::string> NewRandomUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text);
}

// notifier_ is declared last, so its thread starts only after the queue, its mutex and stopping_
// have been built.
LogServiceImpl::LogServiceImpl(std::string logPath, storage::Accessor& dbAccessor,
                               LogServiceOptions options)
    : logPath_(std::move(logPath)),
      dbAccessor_(dbAccessor),
      options_(std::move(options)),
      hardwareLogWriters_(logPath_, options_.hardwareLog),
      notifier_([this] { NotificationLoop(); }) {}

LogServiceImpl::~LogServiceImpl() {
  {
    // Changing the flag under the lock keeps the loop from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  notifier_.join();
}

Status LogServiceImpl::AddHardwareLog(const HardwareLog& line) {
  return hardwareLogWriters_.Append(line);
}

Status LogServiceImpl::AddLog(const model::Log& entry) {
  // Comes before the insert, so subscribers get the entry even when the store returns an error.
  Notify(entry);
  return dbAccessor_.AddLog(entry);
}

void LogServiceImpl::Notify(const model::Log& entry) {
  size_t dropped = 0;
  {
    std::lock_guard lock(queueMutex_);
    pending_.push_back(entry);
    // A limit of 0 leaves the queue unbounded.
    while (options_.maxPendingNotifications > 0 &&
           pending_.size() > options_.maxPendingNotifications) {
      pending_.pop_front();
      ++dropped;
    }
  }
  queueReady_.notify_one();
  if (dropped > 0) {
    log::Warning("event-log subscribers are behind; entry dropped for them",
                 {{"dropped", static_cast<int64_t>(dropped)}});
  }
}

void LogServiceImpl::NotificationLoop() {
  std::unique_lock lock(queueMutex_);
  for (;;) {
    queueReady_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and everything delivered
    model::Log entry = std::move(pending_.front());
    pending_.pop_front();
    // Posters need this mutex to queue entries, so it is released while callbacks run.
    lock.unlock();

    // Calling copies leaves callbacksMutex_ free, so a callback may itself register another; the
    // new one first sees the next entry.
    std::vector<NewLogCallbackFunc> callbacks;
    {
      std::lock_guard guard(callbacksMutex_);
      callbacks.reserve(newLogCallbacks_.size());
      for (const auto& [id, callback] : newLogCallbacks_) callbacks.push_back(callback);
    }
    for (const auto& callback : callbacks) {
      // An exception leaving the thread's function would end the process; caught here, it costs
      // the other subscribers nothing.
      try {
        callback(entry);
      } catch (const std::exception& e) {
        log::Error("event-log subscriber failed", {{"error", std::string(e.what())}});
      }
    }
    lock.lock();
  }
}

Result<LogPage> LogServiceImpl::GetLogs(const LogSearchRequest& request) {
  return dbAccessor_.GetLogs(request);
}

Result<std::vector<model::Log>> LogServiceImpl::GetRecentLogs(int64_t n) {
  return dbAccessor_.GetRecentLogs(n);
}

std::string LogServiceImpl::RegisterNewLogCallback(NewLogCallbackFunc callback) {
  auto drawn = options_.uuids ? options_.uuids() : NewRandomUUID();
  std::string id;
  if (drawn) {
    id = std::move(*drawn);
  } else {
    log::Error("cannot draw a subscription id", {{"error", drawn.error().message()}});
    id = "undef";
  }
  std::lock_guard lock(callbacksMutex_);
  newLogCallbacks_[id] = std::move(callback);
  return id;
}

}  // namespace zorian::service::eventlog
