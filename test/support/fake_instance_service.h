/*
 * A test fills the public containers, hands the object to the code under test, and that code reads
 * them through the service interface. Callbacks take the other direction: the code registers them,
 * and the test calls a Fire method to push a change to the subscribers of that kind. The two sides
 * are separate, so firing a variable does not add it to the stored variables, and a test that
 * needs both has to do both.
 */
#pragma once
// The instance service in memory, for the readers of instances and their
// live values (the streams): it answers the instances, recent variables and
// panel values the test sets and fires the registered callbacks on demand,
// as the pipeline does. Calls that change instances fail with ErrFake.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/internal/service/instance_service.h"

namespace zorian::testing {

// Shared by all failing calls here; inline lets several translation units include this header and
// still have a single object.
inline const Error ErrFake("fake: not available");

class FakeInstanceService final : public service::InstanceService {
 public:
  std::vector<model::Instance> instances;
  std::map<int32_t, std::vector<model::Variable>> variables;
  std::map<int32_t, service::PanelValues> panels;
  // Makes GetInstances fail; the stored instances stay in place and are answered again once it is
  // cleared.
  bool failInstances = false;
  bool failVariables = false;

  // Both filters are ignored: the whole list comes back whatever connector or type is asked for,
  // so put in only what the caller should see.
  Result<std::vector<model::Instance>> GetInstances(std::optional<int32_t>,
                                                    const ConnectorType&) override {
    if (failInstances) return tl::unexpected(ErrFake);
    return instances;
  }
  Result<std::vector<model::Variable>> GetRecentVariablesForInstance(int32_t id) override {
    if (failVariables) return tl::unexpected(ErrFake);
    // An id without an entry gets an empty list, not an error, and the lookup adds that empty
    // entry to the map. With only id 1 filled, asking for 2 succeeds with no variables.
    return variables[id];
  }
  // Unlike the variables, an id without an entry fails here, so a test can leave a panel out to
  // get the error path.
  Result<service::PanelValues> GetPanelValuesForInstance(int32_t id) override {
    auto it = panels.find(id);
    if (it == panels.end()) return tl::unexpected(ErrFake);
    return it->second;
  }
  // The key is the same for each state subscriber, so it cannot tell two of them apart.
  std::string RegisterStateCallback(service::StateCallbackFunc callback) override {
    std::lock_guard lock(mutex_);
    stateCallbacks_.push_back(std::move(callback));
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

  // Runs the callbacks on the calling thread in the order they were registered, so their effects
  // are in place when this returns, apart from work they hand to other threads.
  void FireState(int32_t id, int32_t state) {
    for (auto& callback : stateCallbacks_) callback(id, state);
  }
  void FireVariable(int32_t id, const model::Variable& variable) {
    for (auto& callback : variableCallbacks_) callback(id, variable);
  }
  void FirePanel(int32_t id, int32_t row, const GenericValue& value) {
    for (auto& callback : panelCallbacks_) callback(id, row, value);
  }
  // Adds up all three kinds: two state callbacks and one variable callback give 3. Nothing in this
  // class drops a callback, so the number does not go down.
  size_t Registered() const {
    return stateCallbacks_.size() + variableCallbacks_.size() + panelCallbacks_.size();
  }

  // Not served.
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
  // Fails even for an id that is in the instances list; only GetInstances reads that list.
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
  std::mutex mutex_;
  std::vector<service::StateCallbackFunc> stateCallbacks_;
  std::vector<service::VariableCallbackFunc> variableCallbacks_;
  std::vector<service::PanelValueCallbackFunc> panelCallbacks_;
};

}  // namespace zorian::testing
