/*
 * Lets a test play the part of the services behind the streams. The test fills the public fields,
 * the stream under test reads them through the getters when a client connects, and the Fire
 * methods then push live events into the callbacks the stream has registered. The stream must
 * therefore be created before anything is fired, or the event reaches nobody. The fail flags make
 * a getter return the shared error, and so do the methods that the streams do not use.
 */
#pragma once
// In-memory instance and log services for the stream tests: they hold what
// the snapshots read and fire the registered callbacks on demand, as the
// pipeline and the log service do.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/internal/service/instance_service.h"
#include "core/internal/service/log_service.h"

namespace zorian::webserver::stream::testing {

// Inline, so that all sources including this header share one object.
inline const Error ErrFake("fake: not available");

// The data fields are read without the mutex, so a test should fill them before a client connects.
class FakeInstanceService : public service::InstanceService {
 public:
  std::vector<model::Instance> instances;
  std::map<int32_t, std::vector<model::Variable>> variables;
  // An instance without an entry here gives an error, not an empty set.
  std::map<int32_t, service::PanelValues> panels;
  bool failInstances = false;
  bool failVariables = false;

  // Ignores both filters and returns a copy of the whole list.
  Result<std::vector<model::Instance>> GetInstances(std::optional<int32_t>,
                                                    const ConnectorType&) override {
    if (failInstances) return tl::unexpected(ErrFake);
    return instances;
  }
  Result<std::vector<model::Variable>> GetRecentVariablesForInstance(int32_t id) override {
    if (failVariables) return tl::unexpected(ErrFake);
    // operator[] makes an instance without an entry yield an empty list, so missing variables are
    // no error, unlike missing panel values below.
    return variables[id];
  }
  Result<service::PanelValues> GetPanelValuesForInstance(int32_t id) override {
    auto it = panels.find(id);
    if (it == panels.end()) return tl::unexpected(ErrFake);
    // Returned as a copy, so later changes to `panels` do not reach a snapshot already being sent.
    return it->second;
  }
  std::string RegisterStateCallback(service::StateCallbackFunc callback) override {
    std::lock_guard lock(mutex_);
    stateCallbacks_.push_back(std::move(callback));
    // The same key for every registration. The streams only log it, so it need not be unique.
    return "state-key";
  }
  std::string RegisterVariableCallback(service::VariableCallbackFunc callback) override {
    std::lock_guard lock(mutex_);
    variableCallbacks_.push_back(std::move(callback));
    return "variable-key";
  }
  std::string RegisterPanelValueCallback(service::PanelValueCallbackFunc callback) override {
    std::lock_guard lock(mutex_);
    panelCallbacks_.push_back(std::move(callback));
    return "panel-key";
  }

  // Calls the callbacks one after the other on the caller's thread and returns after the last, so
  // by then the stream has handled the event. FireState(7, 2) ends up as callback(7, 2) for each
  // registration.
  void FireState(int32_t id, int32_t state) {
    for (auto& callback : stateCallbacks_) callback(id, state);
  }
  void FireVariable(int32_t id, const model::Variable& variable) {
    for (auto& callback : variableCallbacks_) callback(id, variable);
  }
  void FirePanel(int32_t id, int32_t row, const GenericValue& value) {
    for (auto& callback : panelCallbacks_) callback(id, row, value);
  }
  // Counts all three kinds together: one InstancesWebsocket registers one of each, which makes 3.
  size_t Registered() const {
    return stateCallbacks_.size() + variableCallbacks_.size() + panelCallbacks_.size();
  }

  // Not used by the streams.
  Result<model::Instance> CreateInstance(const service::InstanceCreateRequestDTO&) override {
    return tl::unexpected(ErrFake);
  }
  Result<model::Instance> CreateInstanceDALI(
      const service::InstanceDALICreateRequestDTO&) override {
    return tl::unexpected(ErrFake);
  }
  Result<int32_t> RestoreInstance(const model::Instance&) override {
    return tl::unexpected(ErrFake);
  }
  Status UpdateConfiguration(int32_t, const InstanceConfiguration&) override {
    return tl::unexpected(ErrFake);
  }
  Status DeleteInstanceByID(int32_t) override { return tl::unexpected(ErrFake); }
  Result<model::Instance> GetInstanceByID(int32_t) override { return tl::unexpected(ErrFake); }
  Result<model::SharedInstanceList> GetInstanceList(std::optional<int32_t>,
                                                    const ConnectorType&) override {
    return tl::unexpected(ErrFake);
  }
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefByInstanceID(
      int32_t) override {
    return tl::unexpected(ErrFake);
  }
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefs() override {
    return tl::unexpected(ErrFake);
  }
  Status AddOutputValue(int32_t, const std::string&, const Dynamic&, const std::string&,
                        Time) override {
    return tl::unexpected(ErrFake);
  }
  Result<bool> ChangeInstanceState(int32_t, int32_t) override { return tl::unexpected(ErrFake); }
  Result<std::vector<Dynamic>> PerformCommand(int32_t, const std::string&,
                                              const std::optional<std::vector<Dynamic>>&) override {
    return tl::unexpected(ErrFake);
  }
  Result<std::vector<Dynamic>> PerformCommandWithSlider(int32_t, const std::string&, int32_t,
                                                        int64_t) override {
    return tl::unexpected(ErrFake);
  }

 private:
  // Held while a callback is added to one of the three lists.
  std::mutex mutex_;
  std::vector<service::StateCallbackFunc> stateCallbacks_;
  std::vector<service::VariableCallbackFunc> variableCallbacks_;
  std::vector<service::PanelValueCallbackFunc> panelCallbacks_;
};

// The same scheme for the log stream, with one kind of callback and one list to read.
class FakeLogService : public service::LogService {
 public:
  std::vector<model::Log> recent;
  bool failRecent = false;
  // The count of the latest request, so that a test can check that the stream asks for
  // LogsWebsocket::kRecentLogs, which is 10.
  int64_t askedFor = 0;

  Result<std::vector<model::Log>> GetRecentLogs(int64_t n) override {
    // Noted before the failure check, so the count is known even when the call fails.
    askedFor = n;
    if (failRecent) return tl::unexpected(ErrFake);
    // Does not cut the list to `n`: with 12 entries set, all 12 come back.
    return recent;
  }
  std::string RegisterNewLogCallback(service::NewLogCallbackFunc callback) override {
    callbacks_.push_back(std::move(callback));
    return "log-key";
  }
  // Runs on the caller's thread, in the order of registration; with nothing registered it does
  // nothing.
  void Fire(const model::Log& entry) {
    for (auto& callback : callbacks_) callback(entry);
  }

  Status AddHardwareLog(const service::HardwareLog&) override { return tl::unexpected(ErrFake); }
  Status AddLog(const model::Log&) override { return tl::unexpected(ErrFake); }
  Result<service::LogPage> GetLogs(const service::LogSearchRequest&) override {
    return tl::unexpected(ErrFake);
  }

 private:
  // Grows with each registration and is never emptied, as the service interface is used here
  // without a way to unregister.
  std::vector<service::NewLogCallbackFunc> callbacks_;
};

}  // namespace zorian::webserver::stream::testing
