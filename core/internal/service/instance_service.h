#pragma once
// InstanceService: the instances installed on the gateway, the pipeline that
// turns one delivered output value into stored variables, panel values and a
// state, and the commands sent to the transceiver daemons.
//
// Callbacks are registered while the REST API is built at start-up and called
// synchronously, one after another, on the task that delivers a value.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/model/instance_list.h"
#include "core/internal/model/records.h"
#include "core/internal/model/variable.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/sharedtypes/enums.h"
#include "core/pkg/sharedtypes/instance_configuration.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::service {

using StateCallbackFunc = std::function<void(int32_t instanceId, int32_t stateId)>;
using VariableCallbackFunc =
    std::function<void(int32_t instanceId, const model::Variable& variable)>;
using PanelValueCallbackFunc =
    std::function<void(int32_t instanceId, int32_t rowIndex, const GenericValue& value)>;

// Panel-row index (0-based position among the template's rows) to value.
using PanelValues = std::map<int32_t, GenericValue>;

// The create request of a catalogue instance.
struct InstanceCreateRequestDTO {
  std::optional<int32_t> DeviceID;              // "deviceId"
  std::optional<std::string> DeviceUUID;        // "deviceUUID"
  std::optional<int32_t> BusID;                 // "busId"
  std::string Name;                             // "name"
  std::string ModelName;                        // "modelName"
  int32_t RoomID = 0;                           // "roomId"
  zorian::ConnectorType ConnectorType;          // "connectorType"
  zorian::ConnectorSettings ConnectorSettings;  // "connectorSettings"
};

// The create request of a DALI light, group or scene controller.
struct InstanceDALICreateRequestDTO {
  std::string Name;               // "name"
  int32_t BusID = 0;              // "busId"
  int32_t RoomID = 0;             // "roomId"
  DALIDeviceType DaliDeviceType;  // "daliDeviceType"
  bool Dimmable = false;          // "dimmable"
  int64_t Address = 0;            // "address"
};

class InstanceService {
 public:
  virtual ~InstanceService() = default;

  // Instances.
  // Neither deviceId nor deviceUUID: an empty instance and nothing stored.
  virtual Result<model::Instance> CreateInstance(const InstanceCreateRequestDTO& request) = 0;
  virtual Result<model::Instance> CreateInstanceDALI(
      const InstanceDALICreateRequestDTO& request) = 0;
  // Stores an instance from a backup; returns its new id.
  virtual Result<int32_t> RestoreInstance(const model::Instance& instance) = 0;
  virtual Status UpdateConfiguration(int32_t instanceId,
                                     const InstanceConfiguration& configuration) = 0;
  virtual Status DeleteInstanceByID(int32_t instanceId) = 0;
  virtual Result<model::Instance> GetInstanceByID(int32_t instanceId) = 0;
  // By bus when given, else by active connector when not empty, else all.
  virtual Result<std::vector<model::Instance>> GetInstances(std::optional<int32_t> busId,
                                                            const ConnectorType& connector) = 0;
  // GetInstances as one shared read-only list: the same list object for as
  // long as no instance changes, so its readers may keep what they make of it.
  virtual Result<model::SharedInstanceList> GetInstanceList(std::optional<int32_t> busId,
                                                            const ConnectorType& connector) = 0;
  virtual Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefByInstanceID(
      int32_t instanceId) = 0;
  // Every instance's controller links in one read, by instance id and then
  // by controller id.
  virtual Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefs() = 0;

  // The output-value pipeline. Fails only when the instance cannot be read;
  // every later failure is logged and the delivery goes on.
  virtual Status AddOutputValue(int32_t instanceId, const std::string& outputValue,
                                const Dynamic& value, const std::string& valueType,
                                Time timestamp) = 0;
  // Runs a task on a thread that may wait for the stores.
  using BlockingRunner = std::function<void(std::function<void()>)>;
  // The same pipeline without holding the calling thread, for callers that
  // must not block. Taken only when what the value needs first is in memory
  // (the instance, and that no controller link needs a store read): then
  // `done` is called exactly once, from another thread, with what
  // AddOutputValue would have returned, and the parts that must wait for a
  // store (a state change to write, a latest value to read) run through
  // `blocking`. Otherwise it returns false having done nothing, and the
  // caller runs AddOutputValue. Here never taken.
  virtual bool AddOutputValueAsync(int32_t /*instanceId*/, const std::string& /*outputValue*/,
                                   const Dynamic& /*value*/, const std::string& /*valueType*/,
                                   Time /*timestamp*/, std::function<void(Status)> /*done*/,
                                   BlockingRunner /*blocking*/) {
    return false;
  }
  // One entry per template variable (an empty record where none is stored).
  virtual Result<std::vector<model::Variable>> GetRecentVariablesForInstance(
      int32_t instanceId) = 0;
  virtual Result<PanelValues> GetPanelValuesForInstance(int32_t instanceId) = 0;

  // Each returns the key it stored the function under; nothing removes one.
  virtual std::string RegisterStateCallback(StateCallbackFunc callback) = 0;
  virtual std::string RegisterVariableCallback(VariableCallbackFunc callback) = 0;
  virtual std::string RegisterPanelValueCallback(PanelValueCallbackFunc callback) = 0;

  // States. True whenever the instance was read and the state stored (or
  // already stored).
  virtual Result<bool> ChangeInstanceState(int32_t instanceId, int32_t stateId) = 0;

  // Commands. No parameter list (nullopt): the command's own parameters for
  // the instance's active connector. The result list is always empty: the
  // daemons' answers are not read.
  virtual Result<std::vector<Dynamic>> PerformCommand(
      int32_t instanceId, const std::string& commandName,
      const std::optional<std::vector<Dynamic>>& parameters) = 0;
  virtual Result<std::vector<Dynamic>> PerformCommandWithSlider(int32_t instanceId,
                                                                const std::string& commandName,
                                                                int32_t rowIndex,
                                                                int64_t sliderValue) = 0;
};

}  // namespace zorian::service
