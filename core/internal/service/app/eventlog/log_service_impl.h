#pragma once
// LogServiceImpl: event-log entries go to the live subscribers and to the
// store; bus-traffic lines go to their bus's rotating file.
//
// Subscribers are called on the service's own notification thread, never on
// the poster's: a slow subscriber delays neither the poster nor the store
// insert. Entries wait for that thread in a bounded queue; when it is full
// the oldest waiting entry is dropped (and counted in the text log), so a
// stuck subscriber cannot grow the daemon's memory without end.
// `callbacksMutex_` guards the subscribers, `queueMutex_` the queue.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/internal/service/app/eventlog/hardware_log_files.h"
#include "core/internal/service/log_service.h"
#include "core/internal/storage/accessor.h"

namespace zorian::service::eventlog {

// Draws a subscription id; the service takes one so tests can make it fail.
using UuidSource = std::function<Result<std::string>()>;

// A random (version 4) UUID in its 36-character text form.
Result<std::string> NewRandomUUID();

struct LogServiceOptions {
  HardwareLogSettings hardwareLog;
  size_t maxPendingNotifications = 4096;
  UuidSource uuids;  // empty: NewRandomUUID
};

class LogServiceImpl final : public LogService {
 public:
  // `logPath`: the directory of the bus-traffic files ("/var/log/zorian/hardware"
  // on the gateway).
  LogServiceImpl(std::string logPath, storage::Accessor& dbAccessor,
                 LogServiceOptions options = {});
  // Delivers the entries still waiting, then stops the notification thread.
  ~LogServiceImpl() override;
  LogServiceImpl(const LogServiceImpl&) = delete;
  LogServiceImpl& operator=(const LogServiceImpl&) = delete;

  Status AddHardwareLog(const HardwareLog& line) override;
  Status AddLog(const model::Log& entry) override;
  Result<LogPage> GetLogs(const LogSearchRequest& request) override;
  Result<std::vector<model::Log>> GetRecentLogs(int64_t n) override;
  std::string RegisterNewLogCallback(NewLogCallbackFunc callback) override;

  // The traffic files, for inspection.
  const HardwareLogFiles& HardwareLogs() const { return hardwareLogWriters_; }

 private:
  void Notify(const model::Log& entry);
  void NotificationLoop();

  const std::string logPath_;
  storage::Accessor& dbAccessor_;
  const LogServiceOptions options_;

  std::mutex callbacksMutex_;
  std::map<std::string, NewLogCallbackFunc> newLogCallbacks_;

  HardwareLogFiles hardwareLogWriters_;

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<model::Log> pending_;
  bool stopping_ = false;
  std::thread notifier_;
};

}  // namespace zorian::service::eventlog
