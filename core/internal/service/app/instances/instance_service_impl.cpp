// Instances: creation from the catalogue or the built-in DALI templates,
// restore, configuration changes, deletion and the reads.
#include "core/internal/service/app/instances/instance_service_impl.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "core/internal/embedded/embedded_files.h"
#include "core/internal/service/app/not_found.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service {

namespace {

struct DALITemplateFile {
  const char* daliDeviceType;
  bool dimmable;
  const char* file;
};

constexpr DALITemplateFile kDALITemplates[] = {
    {"group", false, "group_bistable.json"},
    {"group", true, "group_dimmable.json"},
    {"device", false, "light_bistable.json"},
    {"device", true, "light_dimmable.json"},
};

// Scene controllers have one template whatever Dimmable says. The rest must match a table row on
// both type and dimmable: a dimmable group gives group_dimmable.json, and an unlisted type is an
// error.
Result<std::string> DALITemplateFileFor(const InstanceDALICreateRequestDTO& request) {
  if (request.DaliDeviceType == dali_device_type::SceneController)
    return std::string("scene_controller.json");
  for (const auto& t : kDALITemplates)
    if (request.DaliDeviceType == t.daliDeviceType && request.Dimmable == t.dimmable)
      return std::string(t.file);
  return fail(ErrUnsupportedDALIDeviceType);
}

// Copies the template's default interval, expiration time and frame size for each variable into
// the instance's own configuration, where UpdateConfiguration can later replace them.
Map<InstanceConfigurationVariable> VariableSettings(const DeviceTemplate& device) {
  auto out = Map<InstanceConfigurationVariable>::Empty();
  for (const auto& [name, v] : device.Variables)
    out[name] = InstanceConfigurationVariable{.Interval = v.DefaultInterval,
                                              .ExpirationTime = v.DefaultExpirationTime,
                                              .FrameSize = v.DefaultFrameSize};
  return out;
}

Result<std::string> RandomUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // The text form has 36 characters, and uuid_unparse_lower adds the terminating zero.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text);
}

}  // namespace

// Fills the optional dependencies once, so the other methods can use the clock, key source and
// timers without testing them.
InstanceServiceImpl::InstanceServiceImpl(InstanceServiceDeps deps) : deps_(std::move(deps)) {
  if (!deps_.now) deps_.now = [] { return Time::Now(); };
  if (!deps_.newKey) deps_.newKey = RandomUUID;
  if (!deps_.timers) {
    // deps_.timers is only a bare pointer; ownTimers_ owns the queue. It is declared before
    // stateTimerMap_, so the timers in the map are destroyed before their queue.
    ownTimers_ = std::make_unique<TimerQueue>();
    deps_.timers = ownTimers_.get();
  }
}

InstanceServiceImpl::~InstanceServiceImpl() {
  std::unique_lock lock(asyncMu_);
  // wait_for returns the predicate's last value, so the error is logged only if values are still
  // counted when the time is up. The destructor then goes on regardless.
  if (!asyncEnded_.wait_for(lock, kAsyncStopWait, [this] { return asyncValues_ == 0; }))
    log::Errorf("{} output values were still being stored when the instance service ended",
                asyncValues_);
}

// A failure is logged and not returned: the callers have already changed the database, and that
// change stands even if the daemon could not be told.
void InstanceServiceImpl::announce(int32_t instanceId, const ConnectorType& connector) {
  auto sent = deps_.ipcService->NotifyTransceiverInstanceChange(instanceId, connector);
  if (!sent) log::Errorf("cannot refresh instance in transceiver: {}", sent.error());
}

// Like announce, this logs a failure and lets the caller's operation succeed.
void InstanceServiceImpl::report(const std::string& templateUUID,
                                 const model::TemplateState& state) {
  model::TemplateStateChange change;
  change.TemplateUUID = templateUUID;
  change.NewState = state;
  change.Timestamp = deps_.now();
  change.IsSynced = false;
  auto reported = deps_.vimbrelSyncService->ReportInstanceStatus(change);
  if (!reported) log::Errorf("cannot report instance state change: {}", reported.error());
}

// The shared last step of creation and restore. The insert comes first because the daemon is told
// the ID of the stored record; if it fails, nothing is announced or reported.
Result<model::Instance> InstanceServiceImpl::storeNewInstance(const model::Instance& instance) {
  model::Instance stored = TRY(deps_.dbAccessor->AddInstance(instance));
  announce(stored.ID, stored.Configuration.ActiveConnector);
  report(stored.Device.TemplateUUID, model::template_state::Created);
  return stored;
}

Result<model::Instance> InstanceServiceImpl::CreateInstance(
    const InstanceCreateRequestDTO& request) {
  model::Device device;
  // DeviceID wins when both identifiers are given. With neither, a default-constructed instance is
  // returned as a success, and nothing is stored or announced.
  if (request.DeviceID) {
    device = TRY(deps_.dbAccessor->GetDeviceByID(*request.DeviceID));
  } else if (request.DeviceUUID) {
    device = TRY(deps_.dbAccessor->GetDeviceByUUID(*request.DeviceUUID));
  } else {
    return model::Instance{};
  }

  model::Instance instance;
  instance.RoomID = request.RoomID;
  instance.DeviceUUID = device.UUID;
  instance.HardwareBusID = request.BusID;
  instance.StateID = 0;
  // The instance carries its own copy of the catalogue template, and commands are later looked up
  // in that copy.
  instance.Device = device.Template;
  instance.Configuration.ActiveConnector = request.ConnectorType;
  instance.Configuration.ModelName = request.ModelName;
  instance.Configuration.Name = request.Name;
  instance.Configuration.RoomID = request.RoomID;
  instance.Configuration.BusID = request.BusID;
  instance.Configuration.ConnectorSettings = request.ConnectorSettings;
  instance.Configuration.Variables = VariableSettings(device.Template);
  return storeNewInstance(instance);
}

Result<model::Instance> InstanceServiceImpl::CreateInstanceDALI(
    const InstanceDALICreateRequestDTO& request) {
  // Choosing, reading and decoding the template all happen before anything is stored, so a failure
  // in any of them leaves no instance behind.
  const std::string file = TRY(DALITemplateFileFor(request));
  const std::string path = "/devices/dali/" + file;
  log::Debugf("opening file: {}", path);
  std::string_view data = TRY(embedded::ReadFile(path));
  DeviceTemplate device = TRY(DecodeDeviceTemplate(data));

  model::Instance instance;
  instance.RoomID = request.RoomID;
  instance.HardwareBusID = request.BusID;
  instance.StateID = 0;
  instance.Configuration.ActiveConnector = connector_type::DALI;
  if (!device.DeviceModels.empty()) instance.Configuration.ModelName = device.DeviceModels.front();
  instance.Configuration.Name = request.Name;
  instance.Configuration.RoomID = request.RoomID;
  instance.Configuration.BusID = request.BusID;
  instance.Configuration.ConnectorSettings.DALI = ConnectorSettingsDALI{
      .Settings = {.Address = static_cast<uint16_t>(request.Address)}, .Bus = request.BusID};
  instance.Configuration.Variables = VariableSettings(device);
  // The move comes last because the model name and the variable settings above are still read from
  // device.
  instance.Device = std::move(device);
  return storeNewInstance(instance);
}

// Announces and reports the instance as Created, just like a new one. The ID returned is that of
// the stored record, so callers should use it rather than the one they passed in.
Result<int32_t> InstanceServiceImpl::RestoreInstance(const model::Instance& instance) {
  auto stored = storeNewInstance(instance);
  if (!stored) return fail(stored.error());
  return stored->ID;
}

Status InstanceServiceImpl::UpdateConfiguration(int32_t instanceId,
                                                const InstanceConfiguration& configuration) {
  // Read before the update, since the old connector is needed afterwards. A change from connector
  // A to B announces to A and then B; an unchanged connector is announced to once.
  model::Instance before = TRY(deps_.dbAccessor->GetInstanceByID(instanceId));
  TRY(deps_.dbAccessor->UpdateInstanceConfiguration(instanceId, configuration));
  // A connector change reaches both daemons, so the old one
  // stops polling and the new one starts.
  announce(instanceId, before.Configuration.ActiveConnector);
  if (configuration.ActiveConnector != before.Configuration.ActiveConnector)
    announce(instanceId, configuration.ActiveConnector);
  return ok();
}

Status InstanceServiceImpl::DeleteInstanceByID(int32_t instanceId) {
  // The connector must be fetched while the row still exists, because the daemon is told after the
  // deletion. An instance that cannot be read ends the call here, with nothing deleted.
  model::Instance instance = TRY(deps_.dbAccessor->GetInstanceByID(instanceId));
  TRY(deps_.dbAccessor->DeleteInstanceByID(instanceId));
  announce(instanceId, instance.Configuration.ActiveConnector);
  return ok();
}

Result<model::Instance> InstanceServiceImpl::GetInstanceByID(int32_t instanceId) {
  // Unlike the list reads below, which pass the accessor's result on as it is, this one goes
  // through MarkNotFound.
  return MarkNotFound(deps_.dbAccessor->GetInstanceByID(instanceId));
}

Result<std::vector<model::Instance>> InstanceServiceImpl::GetInstances(
    std::optional<int32_t> busId, const ConnectorType& connector) {
  return deps_.dbAccessor->GetInstances(busId, connector);
}

Result<model::SharedInstanceList> InstanceServiceImpl::GetInstanceList(
    std::optional<int32_t> busId, const ConnectorType& connector) {
  return deps_.dbAccessor->GetInstanceList(busId, connector);
}

Result<std::vector<model::ControllerInstanceXref>>
InstanceServiceImpl::GetControllerInstanceXrefByInstanceID(int32_t instanceId) {
  return deps_.dbAccessor->GetControllerInstanceXrefsByInstanceID(instanceId);
}

Result<std::vector<model::ControllerInstanceXref>>
InstanceServiceImpl::GetControllerInstanceXrefs() {
  return deps_.dbAccessor->GetControllerInstanceXrefs();
}

// Registration cannot fail: if no key can be made, the error is logged and "undef" is used. Two
// such failures share that key, so the later callback replaces the earlier one in the same map.
std::string InstanceServiceImpl::newKey() {
  auto key = deps_.newKey();
  if (!key) {
    log::Error(key.error().message());
    return "undef";
  }
  return *key;
}

std::string InstanceServiceImpl::RegisterStateCallback(StateCallbackFunc callback) {
  std::string key = newKey();
  // Taken exclusively, so it waits for running callbacks, which hold the lock shared. A callback
  // must therefore not register another one. The key is made before the lock to keep the generator
  // outside it.
  std::unique_lock lock(callbacksMu_);
  stateCallbacks_[key] = std::move(callback);
  return key;
}

std::string InstanceServiceImpl::RegisterVariableCallback(VariableCallbackFunc callback) {
  std::string key = newKey();
  std::unique_lock lock(callbacksMu_);
  // Each kind of callback has its own map, so an "undef" entry here does not displace a state or
  // panel callback with the same key.
  variablesCallback_[key] = std::move(callback);
  return key;
}

std::string InstanceServiceImpl::RegisterPanelValueCallback(PanelValueCallbackFunc callback) {
  std::string key = newKey();
  std::unique_lock lock(callbacksMu_);
  panelValuesCallback_[key] = std::move(callback);
  return key;
}

}  // namespace zorian::service
