#pragma once
// InstanceServiceImpl: instances, the output-value pipeline, instance states
// and commands (see instance_service.h).
//
// Locks: the output-value cache guards itself; timersMu_ guards
// stateTimerMap_ and is released before any report or notification;
// callbacksMu_ (reader-writer) guards the three callback maps, taken shared
// while callbacks run, so a registration after start-up is safe too.
// The state timers' actions run on the timer factory's thread.
//
// A value taken by AddOutputValueAsync goes on, after each write, on the
// time-series store's threads or the caller's runner, all of which may
// outlive the service: the service counts such values (asyncMu_) and its
// end waits until they are through, at most kAsyncStopWait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/internal/ovcache/output_value_cache.h"
#include "core/internal/service/app/instances/timer_queue.h"
#include "core/internal/service/controller_service.h"
#include "core/internal/service/instance_service.h"
#include "core/internal/service/vimbrel_sync_service.h"
#include "core/internal/service/zorian_ipc_service.h"
#include "core/internal/storage/accessor.h"
#include "core/internal/storage/time_series_accessor.h"

namespace zorian::service {

struct InstanceServiceDeps {
  storage::Accessor* dbAccessor = nullptr;
  storage::TimeSeriesAccessor* timeSeriesAccessor = nullptr;
  // Absent: no controllers are configured, so there is no one to notify.
  ControllerService* controllerService = nullptr;
  ZorianIPCService* ipcService = nullptr;
  VimbrelSyncService* vimbrelSyncService = nullptr;
  ovcache::OutputValueCache* outputValueCache = nullptr;
  // The state timers; absent: a TimerQueue of the service's own. Tests hand
  // in one they fire by hand.
  TimerFactory* timers = nullptr;
  // The time of cloud reports; empty: Time::Now.
  std::function<Time()> now;
  // Keys of registered callbacks; empty: random version-4 UUIDs.
  std::function<Result<std::string>()> newKey;
};

class InstanceServiceImpl final : public InstanceService {
 public:
  static constexpr std::chrono::milliseconds kStateTimerDelay = std::chrono::hours(1);
  // Longer than a time-series write may take.
  static constexpr std::chrono::seconds kAsyncStopWait{30};

  // Every dependency must outlive the service.
  explicit InstanceServiceImpl(InstanceServiceDeps deps);
  ~InstanceServiceImpl() override;

  Result<model::Instance> CreateInstance(const InstanceCreateRequestDTO& request) override;
  Result<model::Instance> CreateInstanceDALI(const InstanceDALICreateRequestDTO& request) override;
  Result<int32_t> RestoreInstance(const model::Instance& instance) override;
  Status UpdateConfiguration(int32_t instanceId,
                             const InstanceConfiguration& configuration) override;
  Status DeleteInstanceByID(int32_t instanceId) override;
  Result<model::Instance> GetInstanceByID(int32_t instanceId) override;
  Result<std::vector<model::Instance>> GetInstances(std::optional<int32_t> busId,
                                                    const ConnectorType& connector) override;
  Result<model::SharedInstanceList> GetInstanceList(std::optional<int32_t> busId,
                                                    const ConnectorType& connector) override;
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefByInstanceID(
      int32_t instanceId) override;
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefs() override;

  Status AddOutputValue(int32_t instanceId, const std::string& outputValue, const Dynamic& value,
                        const std::string& valueType, Time timestamp) override;
  bool AddOutputValueAsync(int32_t instanceId, const std::string& outputValue, const Dynamic& value,
                           const std::string& valueType, Time timestamp,
                           std::function<void(Status)> done, BlockingRunner blocking) override;
  Result<std::vector<model::Variable>> GetRecentVariablesForInstance(int32_t instanceId) override;
  Result<PanelValues> GetPanelValuesForInstance(int32_t instanceId) override;

  std::string RegisterStateCallback(StateCallbackFunc callback) override;
  std::string RegisterVariableCallback(VariableCallbackFunc callback) override;
  std::string RegisterPanelValueCallback(PanelValueCallbackFunc callback) override;

  Result<bool> ChangeInstanceState(int32_t instanceId, int32_t stateId) override;

  Result<std::vector<Dynamic>> PerformCommand(
      int32_t instanceId, const std::string& commandName,
      const std::optional<std::vector<Dynamic>>& parameters) override;
  Result<std::vector<Dynamic>> PerformCommandWithSlider(int32_t instanceId,
                                                        const std::string& commandName,
                                                        int32_t rowIndex,
                                                        int64_t sliderValue) override;

  // The state the template's triggers give the instance (exposed for tests).
  Result<int32_t> calculateState(const model::Instance& instance);
  // The same from the latest values the time-series store knows in memory;
  // nullopt when one of them is not known.
  std::optional<Result<int32_t>> calculateStateFromMemory(const model::Instance& instance);
  // The panel rows that show the variable, recomputed for `value`; on a
  // failing slider expression the rows before it and the error.
  std::pair<PanelValues, std::optional<Error>> calculatePanelValues(const model::Instance& instance,
                                                                    const std::string& variable,
                                                                    const GenericValue& value);

 private:
  Result<model::Instance> storeNewInstance(const model::Instance& instance);
  void announce(int32_t instanceId, const ConnectorType& connector);
  void report(const std::string& templateUUID, const model::TemplateState& state);
  Result<std::vector<ovcache::OutputValue>> frame(int32_t instanceId,
                                                  const std::string& outputValue, int64_t n);
  std::string newKey();
  void computeVariable(const model::Instance& instance, const std::string& outputValue,
                       const std::string& name, const Dynamic& value, const std::string& valueType,
                       Time timestamp);
  // The steps of computeVariable: the variable's value and unit (nullopt
  // when it cannot be computed, logged), and what follows its write.
  struct VariableValue {
    Dynamic result;
    std::string unit;
  };
  std::optional<VariableValue> variableValue(const model::Instance& instance,
                                             const std::string& outputValue,
                                             const std::string& name, const Dynamic& value);
  void variableStored(const model::Instance& instance, const std::string& name,
                      const VariableValue& computed, const GenericValue& generic,
                      const std::string& valueType, Time timestamp);
  Result<int32_t> calculateStateWith(
      const model::Instance& instance,
      const std::function<Result<model::Variable>(const std::string&)>& lastValue);
  // The start of the pipeline: the value joins the output value's buffer,
  // made on first use with the size the template and configuration give.
  void bufferValue(const model::Instance& instance, const std::string& outputValue,
                   const Dynamic& value, const std::string& valueType);
  // The end of the pipeline: the calculated state (0 when it could not be
  // calculated) becomes the instance's, and the state callbacks hear of it.
  void applyState(int32_t instanceId, const Result<int32_t>& calculated);
  // One value on its way through AddOutputValueAsync.
  struct AsyncValue;
  void nextVariable(std::shared_ptr<AsyncValue> run);
  void finishAsync(std::shared_ptr<AsyncValue> run);
  // Counts one value as under way until the token is released.
  std::shared_ptr<void> valueUnderWay();

  std::unique_ptr<TimerQueue> ownTimers_;  // set when no factory was handed in
  InstanceServiceDeps deps_;

  std::shared_mutex callbacksMu_;
  std::map<std::string, StateCallbackFunc> stateCallbacks_;            // guarded by callbacksMu_
  std::map<std::string, PanelValueCallbackFunc> panelValuesCallback_;  // guarded by callbacksMu_
  std::map<std::string, VariableCallbackFunc> variablesCallback_;      // guarded by callbacksMu_

  std::mutex timersMu_;
  std::map<int32_t, std::unique_ptr<OneShotTimer>> stateTimerMap_;  // guarded by timersMu_

  std::mutex asyncMu_;
  std::condition_variable asyncEnded_;
  size_t asyncValues_ = 0;  // guarded by asyncMu_
};

}  // namespace zorian::service
