#pragma once
// Recording fakes of the instance service's neighbours for its tests. One
// EventRecorder is shared by all of them, so a test can check the order in
// which one delivery reaches the stores, controllers and callbacks.

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/internal/service/app/instances/timer_queue.h"
#include "core/internal/service/controller_service.h"
#include "core/internal/service/vimbrel_sync_service.h"
#include "core/internal/service/zorian_ipc_service.h"
#include "core/internal/storage/time_series_accessor.h"

namespace zorian::service::testing {

class EventRecorder {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

class RecordingControllerService final : public ControllerService {
 public:
  explicit RecordingControllerService(EventRecorder& events) : events_(events) {}
  Status NotifyInstanceVariableChange(const model::Instance& instance,
                                      const model::Variable& variable) override {
    events_.Add(fmt::format("controller variable {} {} {} {}", instance.ID, variable.Name,
                            FormatV(variable.Value), variable.ValueType));
    if (failWith) return fail(*failWith);
    return ok();
  }
  Status NotifyInstanceStateChange(const model::Instance& instance, int32_t state) override {
    events_.Add(fmt::format("controller state {} {}", instance.ID, state));
    if (failWith) return fail(*failWith);
    return ok();
  }
  std::optional<Error> failWith;

 private:
  EventRecorder& events_;
};

// Records each report and hands it on to `next` when there is one.
class RecordingVimbrelSync final : public VimbrelSyncService {
 public:
  explicit RecordingVimbrelSync(EventRecorder& events, VimbrelSyncService* next = nullptr)
      : events_(events), next_(next) {}
  Status ReportInstanceStatus(const model::TemplateStateChange& change) override {
    events_.Add(fmt::format("report {} '{}'", change.NewState, change.TemplateUUID));
    if (failWith) return fail(*failWith);
    if (next_) return next_->ReportInstanceStatus(change);
    return ok();
  }
  std::optional<Error> failWith;

 private:
  EventRecorder& events_;
  VimbrelSyncService* next_;
};

class RecordingIPC final : public ZorianIPCService {
 public:
  explicit RecordingIPC(EventRecorder& events) : events_(events) {}
  Status NotifyTransceiverBusChange(int32_t busId, const HardwareBusType& busType) override {
    events_.Add(fmt::format("bus reload {} {}", busId, busType));
    return ok();
  }
  Status NotifyTransceiverInstanceChange(int32_t instanceId,
                                         const ConnectorType& connector) override {
    events_.Add(fmt::format("instance reload {} {}", instanceId, connector));
    if (failWith) return fail(*failWith);
    return ok();
  }
  Result<std::vector<Dynamic>> SendCommandToTransceiverInstance(
      int32_t instanceId, const ConnectorType& connector, const std::string& commandName,
      const std::optional<std::vector<Dynamic>>& parameters) override {
    events_.Add(fmt::format(
        "command {} {} {} {}", instanceId, connector, commandName,
        parameters ? FormatV(Dynamic(Dynamic::List(parameters->begin(), parameters->end())))
                   : std::string("null")));
    if (failWith) return fail(*failWith);
    return std::vector<Dynamic>{};
  }
  std::optional<Error> failWith;

 private:
  EventRecorder& events_;
};

// Records every write and read, and serves them from `next` (the real
// store) or, without one, from memory.
class RecordingTimeSeries final : public storage::TimeSeriesAccessor {
 public:
  explicit RecordingTimeSeries(EventRecorder& events, storage::TimeSeriesAccessor* next = nullptr)
      : events_(events), next_(next) {}

  void AddVariable(int64_t instanceId, const std::string& variableName, const GenericValue& value,
                   const std::string& unit, Time time) override {
    events_.Add(fmt::format("store {} {} {} {} '{}'", instanceId, variableName, value.String(),
                            value.ValueType, unit));
    if (next_) return next_->AddVariable(instanceId, variableName, value, unit, time);
    std::lock_guard lock(mu_);
    memory_[{instanceId, variableName}] =
        model::Variable{value.Value, value.ValueType, variableName, unit, time};
  }
  Status DropDatabase() override { return next_ ? next_->DropDatabase() : ok(); }
  Result<bool> GetConnectionState() override { return next_ ? next_->GetConnectionState() : true; }
  Result<model::Variable> GetLastVariable(int64_t instanceId,
                                          const std::string& variableName) override {
    if (failReads) return fail(*failReads);
    if (next_) return next_->GetLastVariable(instanceId, variableName);
    std::lock_guard lock(mu_);
    auto it = memory_.find({instanceId, variableName});
    return it == memory_.end() ? model::Variable{} : it->second;
  }
  Result<model::Variable> GetNearestVariable(int64_t instanceId, const std::string& variableName,
                                             Time time) override {
    if (next_) return next_->GetNearestVariable(instanceId, variableName, time);
    return GetLastVariable(instanceId, variableName);
  }
  void GetVariables(int64_t, const std::string&, std::optional<Time>,
                    std::optional<Time>) override {}
  Status InitializeDatabase() override { return next_ ? next_->InitializeDatabase() : ok(); }

  // Puts a value in memory without recording it.
  void Seed(int64_t instanceId, const std::string& name, model::Variable v) {
    std::lock_guard lock(mu_);
    memory_[{instanceId, name}] = std::move(v);
  }
  std::optional<Error> failReads;

 private:
  EventRecorder& events_;
  storage::TimeSeriesAccessor* next_;
  std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, model::Variable> memory_;
};

// Timers that run only when the test fires them.
class ManualTimers final : public TimerFactory {
 public:
  struct State {
    std::function<void()> action;
    std::chrono::milliseconds delay{0};
    int restarts = 0;
    bool fired = false;
    bool cancelled = false;
  };

  std::unique_ptr<OneShotTimer> AfterFunc(std::chrono::milliseconds delay,
                                          std::function<void()> action) override {
    auto state = std::make_shared<State>();
    state->action = std::move(action);
    state->delay = delay;
    {
      std::lock_guard lock(mu_);
      timers_.push_back(state);
    }
    return std::make_unique<Handle>(state);
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  std::shared_ptr<State> At(size_t i) {
    std::lock_guard lock(mu_);
    return timers_.at(i);
  }
  // Runs the action as the timer thread would when the delay is over.
  void Fire(size_t i) {
    auto state = At(i);
    if (state->fired || state->cancelled) return;
    state->fired = true;
    state->action();
  }

 private:
  class Handle final : public OneShotTimer {
   public:
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Handle() override { state_->cancelled = !state_->fired; }
    bool Restart() override {
      if (state_->fired) return false;
      ++state_->restarts;
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<State>> timers_;
};

}  // namespace zorian::service::testing
