#pragma once
// The event log in memory: entries added are kept in order and answered as
// the recent ones; subscribers hear what the test fires. Knobs make adding
// or reading fail.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/internal/service/log_service.h"

namespace zorian::testing {

class FakeLogService final : public service::LogService {
 public:
  Status AddLog(const model::Log& entry) override {
    entries.push_back(entry);
    if (failAdd) return fail(*failAdd);
    return ok();
  }
  Status AddHardwareLog(const service::HardwareLog&) override { return ok(); }
  Result<service::LogPage> GetLogs(const service::LogSearchRequest&) override {
    if (failReads) return fail(*failReads);
    return service::LogPage{};
  }
  Result<std::vector<model::Log>> GetRecentLogs(int64_t n) override {
    askedFor = n;
    if (failReads) return fail(*failReads);
    return entries;
  }
  std::string RegisterNewLogCallback(service::NewLogCallbackFunc callback) override {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(callback));
    return "log-callback-" + std::to_string(callbacks_.size());
  }

  // Hands `entry` to every subscriber, as a new entry would be.
  void Fire(const model::Log& entry) {
    std::vector<service::NewLogCallbackFunc> callbacks;
    {
      std::lock_guard lock(mu_);
      callbacks = callbacks_;
    }
    for (auto& callback : callbacks) callback(entry);
  }

  // What AddLog received, in order; also the answer to GetRecentLogs.
  std::vector<model::Log> entries;
  // The count the last GetRecentLogs asked for.
  int64_t askedFor = 0;
  // AddLog records the entry, then fails with it.
  std::optional<Error> failAdd;
  // GetLogs and GetRecentLogs fail with it.
  std::optional<Error> failReads;

 private:
  std::mutex mu_;
  std::vector<service::NewLogCallbackFunc> callbacks_;
};

}  // namespace zorian::testing
