/*
 * Puts a recording layer over a time-series store. Writes, the drop and the set-up are recorded
 * first and then go to `next`, or, without one, to a map holding one latest value per instance id
 * and variable name. Reads leave no event. The mutex covers the map alone, so the knobs should be
 * set before other threads call in.
 */
#pragma once
// The time-series store, recorded:
//   "store <instance id> <variable> <value> <value type> '<unit>'"
//   "DropDatabase", "InitializeDatabase"
// Calls are served by `next` (a real store) when there is one, otherwise
// from memory. Knobs make reads, the drop or the set-up fail.

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/internal/storage/time_series_accessor.h"
#include "test/support/event_recorder.h"

namespace zorian::testing {

class RecordingTimeSeries final : public storage::TimeSeriesAccessor {
 public:
  // `next` is not owned: it must outlive this object, and null selects the map.
  explicit RecordingTimeSeries(EventSink& events, storage::TimeSeriesAccessor* next = nullptr)
      : events_(events), next_(next) {}

  void AddVariable(int64_t instanceId, const std::string& variableName, const GenericValue& value,
                   const std::string& unit, Time time) override {
    events_.Add(fmt::format("store {} {} {} {} '{}'", instanceId, variableName, value.String(),
                            value.ValueType, unit));
    if (next_) return next_->AddVariable(instanceId, variableName, value, unit, time);
    std::lock_guard lock(mu_);
    // Replaces whatever was there without comparing times, so the last write wins even when it
    // carries an older time.
    memory_[{instanceId, variableName}] =
        model::Variable{value.Value, value.ValueType, variableName, unit, time};
  }
  // Asynchronous when `next` is; recorded when the write starts.
  bool WritesAsynchronously() const override { return next_ && next_->WritesAsynchronously(); }
  void AddVariableAsync(int64_t instanceId, const std::string& variableName,
                        const GenericValue& value, const std::string& unit, Time time,
                        std::function<void()> done) override {
    // Without an asynchronous store the value is written at once and done runs before this call
    // returns. AddVariable does the recording on this path, so the event below must stay behind
    // the return or the write would be recorded twice.
    if (!WritesAsynchronously()) {
      AddVariable(instanceId, variableName, value, unit, time);
      return done();
    }
    events_.Add(fmt::format("store {} {} {} {} '{}'", instanceId, variableName, value.String(),
                            value.ValueType, unit));
    next_->AddVariableAsync(instanceId, variableName, value, unit, time, std::move(done));
  }
  std::optional<model::Variable> KnownLastVariable(int64_t instanceId,
                                                   const std::string& variableName) override {
    // Nothing is known in memory mode even when the map holds the value; callers then have to ask
    // GetLastVariable.
    if (failReads || !next_) return std::nullopt;
    return next_->KnownLastVariable(instanceId, variableName);
  }
  Status DropDatabase() override {
    // Runs without the mutex held, so the hook may itself seed or read values without a deadlock.
    if (beforeDrop) beforeDrop();
    events_.Add("DropDatabase");
    // A failed result returns before the store or the map is touched, so the data survives a drop
    // that was made to fail.
    if (!dropResult) return dropResult;
    if (next_) return next_->DropDatabase();
    std::lock_guard lock(mu_);
    memory_.clear();
    return ok();
  }
  Status InitializeDatabase() override {
    events_.Add("InitializeDatabase");
    if (!initResult) return initResult;
    return next_ ? next_->InitializeDatabase() : ok();
  }
  Result<bool> GetConnectionState() override { return next_ ? next_->GetConnectionState() : true; }
  Result<model::Variable> GetLastVariable(int64_t instanceId,
                                          const std::string& variableName) override {
    if (failReads) return fail(*failReads);
    if (next_) return next_->GetLastVariable(instanceId, variableName);
    std::lock_guard lock(mu_);
    auto it = memory_.find({instanceId, variableName});
    // A variable never written gives a default Variable, not an error.
    return it == memory_.end() ? model::Variable{} : it->second;
  }
  Result<model::Variable> GetNearestVariable(int64_t instanceId, const std::string& variableName,
                                             Time time) override {
    if (next_) return next_->GetNearestVariable(instanceId, variableName, time);
    // The map keeps a single value per variable, so the time plays no part here.
    return GetLastVariable(instanceId, variableName);
  }
  void GetVariables(int64_t, const std::string&, std::optional<Time>,
                    std::optional<Time>) override {}

  // Puts a value in memory without recording it.
  void Seed(int64_t instanceId, const std::string& name, model::Variable v) {
    // Fills the map only; with a `next` store, reads go there and do not see it.
    std::lock_guard lock(mu_);
    memory_[{instanceId, name}] = std::move(v);
  }

  std::optional<Error> failReads;
  // Runs before a drop is recorded, to act while the caller waits on it.
  std::function<void()> beforeDrop;
  Status dropResult = ok();
  Status initResult = ok();

 private:
  EventSink& events_;
  storage::TimeSeriesAccessor* next_;
  std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, model::Variable> memory_;
};

}  // namespace zorian::testing
