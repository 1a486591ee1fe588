/*
 * Ties the instances of one DALI bus to its traffic: actions and commands go out through the
 * client, and levels that follow from them, or from frames seen on the bus, go to the sink. Start
 * scans the bus, fills the group and scene tables and then launches the watch thread, which polls
 * until Stop. The tables allow one group or scene command to be reported lamp by lamp. A
 * background scan has a thread of its own and publishes its progress in asyncScan_. mu_ guards the
 * instances, loopMu_ the stop request and scanMu_ the background scan.
 */
#include "transceiver-dali/busservice/dali_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/pkg/logger/logger.h"
#include "core/pkg/sharedtypes/enums.h"
#include "transceiver-dali/errors/dali_errors.h"

namespace zorian::dali {
namespace {

constexpr int kAddresses = 64;
// Not among the shared device-type names: only the DALI daemon knows it.
const std::string kBroadcastType = "broadcast";
// Probing the addresses makes up the first half of the progress: 50 / 64 = 0.78125 per address,
// which a float holds exactly.
constexpr float kProgressPerAddress = 50.0f / kAddresses;

// The pointer leads into `instance`, so it is good only while that object lives; null means the
// template has no DALI connector.
const DeviceConnectorDALI* daliConnector(const dto::InstanceDTO& instance) {
  const auto& c = instance.Device.Template.Connectors.DALI;
  return c ? &*c : nullptr;
}

std::string daliDeviceType(const dto::InstanceDTO& instance) {
  const auto* c = daliConnector(instance);
  return c ? c->DaliDeviceType : std::string();
}

// The level a command leaves a lamp at, when the command says.
std::optional<int> commandLevel(int64_t command) {
  // For other commands there is no fixed level, so callers send them without reporting one.
  if (command == kCommandOff) return 0;
  if (command == kCommandRecallMaxLevel) return 254;
  return std::nullopt;
}

// Used by the blocking scan alone, where a timeout counts as an empty address.
bool absentDevice(const Error& err) {
  return is(err, ErrDALIDeviceNotFound) || is(err, ErrTimeout);
}

}  // namespace

std::optional<uint8_t> InstanceDALIAddress(const dto::InstanceDTO& instance) {
  const auto& settings = instance.Configuration.ConnectorSettings.DALI;
  if (!settings || !daliConnector(instance)) return std::nullopt;
  // Just the low byte is kept: 0x105 becomes 5.
  return static_cast<uint8_t>(settings->Settings.Address & 0xFF);
}

DALIService::DALIService(Client& client, dto::HardwareBusDTO bus, LevelSink sink,
                         std::chrono::milliseconds watchInterval)
    : client_(client),
      bus_(std::move(bus)),
      sink_(std::move(sink)),
      watchInterval_(watchInterval) {}

DALIService::~DALIService() {
  (void)Stop();
  std::lock_guard lock(scanMu_);
  if (scanThread_.joinable()) scanThread_.join();
}

Status DALIService::AddInstance(const dto::InstanceDTO& instance) {
  int id = instance.General.InstanceID;
  {
    std::lock_guard lock(mu_);
    // Check and insert share one lock, so of two calls with the same ID one fails and the stored
    // instance stays as it was.
    if (instances_.count(id)) return fail(ErrInstanceExists);
    instances_[id] = instance;
  }
  log::Debugf("dali service: bus {}: added instance: {}", bus_.ID, id);
  return ok();
}

Status DALIService::RemoveInstance(int instanceID) {
  {
    std::lock_guard lock(mu_);
    if (!instances_.erase(instanceID)) return fail(ErrInstanceNotFound);
  }
  log::Debugf("dali service: bus {}: removed instance: {}", bus_.ID, instanceID);
  return ok();
}

bool DALIService::IsBusBusy() { return isBusy_.load(); }

std::optional<int> DALIService::findInstanceByDALIAddress(uint8_t address, bool group,
                                                          bool broadcast, bool sceneCommand) {
  // The order of the tests matters: a broadcast frame from the bus also has the group bit set, so
  // broadcast has to be asked before group.
  std::string wanted = sceneCommand ? dali_device_type::SceneController
                       : broadcast  ? kBroadcastType
                       : group      ? dali_device_type::Group
                                    : dali_device_type::Device;
  std::lock_guard lock(mu_);
  for (const auto& [id, instance] : instances_) {
    if (daliDeviceType(instance) != wanted) continue;
    // A scene controller is matched by type alone, and the first one found is taken.
    if (sceneCommand) return id;
    // An instance without a DALI address yields an empty optional, which equals no address.
    if (InstanceDALIAddress(instance) == address) return id;
  }
  return std::nullopt;
}

void DALIService::report(int instanceID, int level) {
  // Without a sink the change is dropped. The callers have released mu_ by now, so the sink does
  // not run under it.
  if (sink_) sink_(LevelChange{instanceID, level});
}

void DALIService::reportGroupMembers(uint8_t group, int level) {
  auto g = groups_.find(group);
  // The table comes from the scan in Start, so a group not seen there has no known members to
  // report.
  if (g == groups_.end()) return;
  for (uint8_t member : g->second.Devices)
    if (auto id = findInstanceByDALIAddress(member, false, false, false)) report(*id, level);
}

void DALIService::reportSceneMembers(uint8_t scene) {
  auto s = scenes_.find(scene);
  if (s == scenes_.end()) return;
  // Members may differ in level: with 100 stored for lamp 3 and 254 for lamp 7, two different
  // reports go out. at() throws for a member without a level, so Devices and Levels must name the
  // same lamps.
  for (uint8_t member : s->second.Devices)
    if (auto id = findInstanceByDALIAddress(member, false, false, false))
      report(*id, s->second.Levels.at(member));
}

Status DALIService::send(Target target, int64_t address, int64_t command) {
  // A broadcast ignores the address.
  switch (target) {
    case Target::Broadcast: return client_.SendCommandBroadcast(command);
    case Target::Group: return client_.SendCommandToGroup(address, command);
    case Target::Device: return client_.SendCommandToDevice(address, command);
  }
  return ok();
}

Status DALIService::sendDAPC(Target target, int64_t address, int64_t level) {
  switch (target) {
    case Target::Broadcast: return client_.SendDAPCBroadcast(level);
    case Target::Group: return client_.SendDAPCToGroup(address, level);
    case Target::Device: return client_.SendDAPCToDevice(address, level);
  }
  return ok();
}

Result<bool> DALIService::checkGroupStatus(uint8_t group) {
  auto g = groups_.find(group);
  if (g == groups_.end()) return fail(ErrDALIGroupNotFound);
  for (uint8_t member : g->second.Devices) {
    // Reads lamp by lamp and stops at the first one that is on. A read error before that ends the
    // check with the error, and a group without members counts as off.
    auto level = TRY(client_.ReadDeviceActualLevel(member));
    if (level.on) return true;
  }
  return false;
}

Status DALIService::PerformAction(int instanceID, const std::string& queryName, int64_t param) {
  dto::InstanceDTO instance;
  {
    std::lock_guard lock(mu_);
    auto it = instances_.find(instanceID);
    if (it == instances_.end()) return fail(ErrInstanceNotFound);
    // The copy lets the bus traffic below run without mu_. `connector` and `query` point into it,
    // so they stay good even if the instance is removed meanwhile.
    instance = it->second;
  }
  const auto* connector = daliConnector(instance);
  if (!connector || !connector->Queries.count(queryName)) return fail(ErrQueryNotFound);
  const auto& query = connector->Queries.at(queryName);
  uint8_t address = InstanceDALIAddress(instance).value_or(0);

  // Settled before the query type is looked at, so an unknown device type fails with nothing sent.
  Target target;
  const auto& type = connector->DaliDeviceType;
  if (type == dali_device_type::Device)
    target = Target::Device;
  else if (type == dali_device_type::Group)
    target = Target::Group;
  else if (type == kBroadcastType || type == dali_device_type::SceneController)
    target = Target::Broadcast;
  else
    return fail(ErrInvalidDALIDeviceType);

  if (query.QueryType == query_dali_type::DAPC) {
    // TRY leaves on an error, so a failed send reports no level. For a group the member lamps are
    // reported first, then the group's own instance.
    TRY(sendDAPC(target, address, param));
    if (target == Target::Group) reportGroupMembers(address, static_cast<int>(param));
    report(instanceID, static_cast<int>(param));
    return ok();
  }
  if (query.QueryType == query_dali_type::Command) {
    TRY(send(target, address, query.Command));
    // An off command to a group reports 0 for each member with an instance and 0 for the group,
    // while a command without a fixed level is sent and nothing is reported.
    if (auto level = commandLevel(query.Command)) {
      if (target == Target::Group) reportGroupMembers(address, *level);
      report(instanceID, *level);
    }
    return ok();
  }
  if (query.QueryType == query_dali_type::Scene) {
    TRY(client_.SendScene(param));
    // The levels are those stored in the scene table, and the acting instance itself gets no
    // report.
    reportSceneMembers(static_cast<uint8_t>(param));
    return ok();
  }
  if (query.QueryType == query_dali_type::Special) {
    if (query.SpecialAction != "toggle") return fail(ErrInvalidQuerySpecialAction);
    // Scene controllers were mapped to broadcast above, so they cannot toggle either.
    if (target == Target::Broadcast) return fail(ErrUnsupported);
    if (target == Target::Group) {
      auto anyOn = TRY(checkGroupStatus(address));
      // One lit lamp is enough to switch the whole group off: levels 0, 120 and 0 lead to off, and
      // a group that is dark throughout goes to 254.
      int level = anyOn ? 0 : 254;
      TRY(client_.SendCommandToGroup(address, anyOn ? kCommandOff : kCommandRecallMaxLevel));
      reportGroupMembers(address, level);
      report(instanceID, level);
      return ok();
    }
    auto switchedOn = TRY(client_.ToggleDeviceState(address));
    // The client returns the state after the toggle, so true is reported as 254.
    report(instanceID, switchedOn ? 254 : 0);
    return ok();
  }
  return fail(ErrInvalidQueryType);
}

Status DALIService::PerformCommand(int64_t address, bool broadcast, bool group, int64_t command) {
  // Broadcast wins when both flags are set, the same order that findInstanceByDALIAddress uses.
  Target target = broadcast ? Target::Broadcast : group ? Target::Group : Target::Device;
  TRY(send(target, address, command));
  if (auto level = commandLevel(command))
    if (auto id = findInstanceByDALIAddress(static_cast<uint8_t>(address), group, broadcast, false))
      report(*id, *level);
  return ok();
}

Status DALIService::PerformDAPC(int64_t address, bool broadcast, bool group, int64_t level) {
  Target target = broadcast ? Target::Broadcast : group ? Target::Group : Target::Device;
  TRY(sendDAPC(target, address, level));
  // Finding no instance is not an error: the level has been sent and there is merely no one to
  // report it for.
  if (auto id = findInstanceByDALIAddress(static_cast<uint8_t>(address), group, broadcast, false))
    report(*id, static_cast<int>(level));
  if (target == Target::Group)
    reportGroupMembers(static_cast<uint8_t>(address), static_cast<int>(level));
  return ok();
}

Status DALIService::PerformSetScene(int64_t scene) {
  TRY(client_.SendScene(scene));
  reportSceneMembers(static_cast<uint8_t>(scene));
  return ok();
}

Result<BusStatus> DALIService::ScanDALIBus() {
  isBusy_ = true;
  // The destructor clears the flag on each way out, including the early returns inside TRY.
  struct ClearBusy {
    std::atomic<bool>& flag;
    ~ClearBusy() { flag = false; }
  } clearBusy{isBusy_};

  std::vector<uint8_t> present;
  for (int a = 0; a < kAddresses; ++a) {
    auto status = client_.ReadDeviceStatus(a);
    if (status) {
      present.push_back(static_cast<uint8_t>(a));
    } else if (!absentDevice(status.error())) {
      return fail(status.error());
    }
  }
  std::vector<Device> devices;
  // Levels by device address, then scene: sceneLevels[5][2] = 180 means device 5 goes to 180 in
  // scene 2. The Device itself lists only its scene numbers.
  std::map<uint8_t, std::map<uint8_t, uint8_t>> sceneLevels;
  for (uint8_t a : present) {
    log::Debugf("dali service: bus {}: checking device: {}", bus_.ID, a);
    auto types = TRY(client_.ReadDeviceTypes(a));
    auto groups = TRY(client_.ReadDeviceGroups(a));
    auto scenes = TRY(client_.ReadDeviceScenes(a));
    Device device{a, types, groups, {}};
    for (const auto& [s, _] : scenes) device.Scenes.push_back(s);
    devices.push_back(std::move(device));
    sceneLevels[a] = scenes;
  }
  return AssembleBusStatus(std::move(devices), sceneLevels);
}

void DALIService::ScanDALIBusAsync() {
  std::lock_guard lock(scanMu_);
  if (asyncScan_.Running) {
    log::Warningf("scan already running");
    return;
  }
  // A finished thread stays joinable, and assigning over it would end the process. Running is
  // cleared in that thread's last locked update, so it no longer needs scanMu_ while this join
  // holds it.
  if (scanThread_.joinable()) scanThread_.join();
  // Set before the thread exists, so the bus already reads as busy when this call returns.
  isBusy_ = true;
  asyncScan_ = BusStatusAsync{};
  asyncScan_.Running = true;
  asyncScan_.CurrentOperation = {"starting", std::nullopt};
  scanThread_ = std::thread([this] { runAsyncScan(); });
}

void DALIService::runAsyncScan() {
  // The lock is taken per change and not across a bus read, so the status can be polled while the
  // scan runs.
  auto update = [this](auto&& change) {
    std::lock_guard lock(scanMu_);
    change(asyncScan_);
  };
  auto failWith = [&](const Error& err) {
    // The bus is free before the scan reads as ended: whoever saw it end
    // may use the bus at once.
    update([&](BusStatusAsync& s) {
      s.Err = err;
      isBusy_ = false;
      s.Running = false;
    });
  };

  update([](BusStatusAsync& s) { s.CurrentOperation = {"checkingDevice", std::nullopt}; });
  std::vector<uint8_t> present;
  for (int a = 0; a < kAddresses; ++a) {
    update([a](BusStatusAsync& s) { s.CurrentOperation.Param = a; });
    auto status = client_.ReadDeviceStatus(a);
    if (status) {
      present.push_back(static_cast<uint8_t>(a));
    } else if (!is(status.error(), ErrDALIDeviceNotFound)) {
      // A device that does not answer in time is a failed background scan.
      return failWith(status.error());
    }
    update([](BusStatusAsync& s) { s.Progress += kProgressPerAddress; });
  }

  update([](BusStatusAsync& s) { s.CurrentOperation = {"gettingDeviceDetails", std::nullopt}; });
  std::vector<Device> devices;
  std::map<uint8_t, std::map<uint8_t, uint8_t>> sceneLevels;
  for (uint8_t a : present) {
    update([a](BusStatusAsync& s) { s.CurrentOperation.Param = a; });
    auto types = client_.ReadDeviceTypes(a);
    if (!types) return failWith(types.error());
    auto groups = client_.ReadDeviceGroups(a);
    if (!groups) return failWith(groups.error());
    auto scenes = client_.ReadDeviceScenes(a);
    if (!scenes) return failWith(scenes.error());
    Device device{a, *types, *groups, {}};
    for (const auto& [s, _] : *scenes) device.Scenes.push_back(s);
    devices.push_back(std::move(device));
    sceneLevels[a] = *scenes;
    // The second half is shared by the devices found: 4 devices add 12.5 each. On an empty bus the
    // loop is skipped, so there is no division by zero and the progress goes from 50 straight to
    // 100.
    float step = 50.0f / static_cast<float>(present.size());
    update([step](BusStatusAsync& s) { s.Progress += step; });
  }

  update([](BusStatusAsync& s) { s.CurrentOperation = {"finalizing", std::nullopt}; });
  auto result = AssembleBusStatus(std::move(devices), sceneLevels);
  // One locked step, so whoever sees Running as false also finds the result in place.
  update([&](BusStatusAsync& s) {
    s.Progress = 100;
    s.CurrentOperation = {"finished", std::nullopt};
    s.Status = std::move(result);
    isBusy_ = false;
    s.Running = false;
  });
}

BusStatusAsync DALIService::ScanDALIBusAsyncStatus() {
  std::lock_guard lock(scanMu_);
  return asyncScan_;
}

Status DALIService::Start() {
  if (isRunning_) return fail(ErrStartingRunningDALIService);
  Result<BusStatus> scan;
  {
    // mu_ stays locked for the whole scan, so adding, removing and looking up instances wait until
    // it is over.
    std::lock_guard lock(mu_);
    scan = ScanDALIBus();
  }
  // A failed scan leaves the service stopped, with no thread started and the tables as they were.
  if (!scan) return fail(scan.error());
  for (const auto& g : scan->Groups) groups_[g.ID] = g;
  for (const auto& s : scan->Scenes) scenes_[s.ID] = s;
  {
    std::lock_guard lock(loopMu_);
    // Stop leaves this true, and a new loop would end at its first wait if it were not reset
    // before the thread starts.
    stopRequested_ = false;
  }
  isRunning_ = true;
  loop_ = std::thread([this] { serviceLoop(); });
  return ok();
}

Status DALIService::Stop() {
  if (!isRunning_) return fail(ErrStoppingStoppedDALIService);
  {
    std::lock_guard lock(loopMu_);
    // Set under the loop's mutex, so the change cannot slip in between the loop's check and its
    // wait and leave the notification unheard.
    stopRequested_ = true;
  }
  loopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
  isRunning_ = false;
  // The client's bus may be closed after Stop: no scan may still use it.
  std::thread scan;
  {
    std::lock_guard lock(scanMu_);
    // Taken out under the lock but joined outside it, because the scan thread locks scanMu_ for
    // each update and could not finish otherwise. The scan is not cut short; Stop waits for its
    // end.
    scan = std::move(scanThread_);
  }
  if (scan.joinable()) scan.join();
  return ok();
}

void DALIService::serviceLoop() {
  log::Debugf("dali service: bus {}: started service", bus_.ID);
  for (;;) {
    {
      std::unique_lock lock(loopMu_);
      // This wait is also the poll interval: true means a stop was requested, and false means the
      // interval has passed and the bus is due for a check.
      if (loopCv_.wait_for(lock, watchInterval_, [this] { return stopRequested_; })) break;
    }
    CheckBusForChanges();
  }
  log::Debugf("dali service: bus {}: stopped service", bus_.ID);
}

void DALIService::CheckBusForChanges() {
  auto status = client_.ReadLW14Status();
  if (!status) {
    log::Errorf("dali service: bus {}: error reading LW14 status: {}", bus_.ID,
                status.error().message());
    return;
  }
  // The masked status bits give the number of bytes received, and 0 means there is nothing to
  // read.
  int n = *status & kLW14StatusByteCount;
  if (n == 0) return;
  auto frame = client_.ReadLW14Command();
  if (!frame) {
    log::Errorf("dali service: bus {}: error reading LW14 command register: {}", bus_.ID,
                frame.error().message());
    return;
  }
  // A single byte is an answer from a device and carries no address, so it can only be logged.
  if (n == 1) {
    log::Debugf("dali service: bus {}: activity 1bytes, received: {}", bus_.ID, (*frame)[0]);
    return;
  }
  if (n == 3) {
    log::Debugf("dali service: bus {}: activity 3bytes, received: [{}]", bus_.ID,
                fmt::join(*frame, " "));
    return;
  }
  // The first byte holds the address and the second the data. For 0x83 the top bit marks a group,
  // (0x83 >> 1) & 0x3F = 1 is its number and the low bit announces a command. 0x0A is device 5
  // with a level as data.
  uint8_t a = (*frame)[0];
  uint8_t d = (*frame)[1];
  // Both values have the top bit set as well, so `group` is true for them too, and their address
  // works out as 63.
  bool broadcast = a == 0xFE || a == 0xFF;
  bool group = (a & 0x80) != 0;
  uint8_t address = (a >> 1) & 0x3F;
  bool sceneCommand = broadcast && d >= 16 && d <= 31;
  auto id = findInstanceByDALIAddress(address, group, broadcast, sceneCommand);
  // Without a matching instance nothing is reported, not even for the members of a group.
  if (!id) return;
  // With the low bit set the data is a command code, which gives a level just for off and
  // recall-max; otherwise the data is the level itself.
  if (a & 0x01) {
    auto level = commandLevel(d);
    if (group && level) reportGroupMembers(address, *level);
    log::Debugf(
        "dali service: bus {}: activity 2bytes, received: Command [addr: {}, isGroup: {}, "
        "isBroadcast: {}, command: {}, instanceID {}]",
        bus_.ID, address, group, broadcast, d, *id);
    if (level) report(*id, *level);
    return;
  }
  if (group) reportGroupMembers(address, d);
  log::Debugf(
      "dali service: bus {}: activity 2bytes, received: DAPC    [addr: {}, isGroup: {}, "
      "isBroadcast: {}, value: {}, instanceID {}]",
      bus_.ID, address, group, broadcast, d, *id);
  report(*id, d);
}

}  // namespace zorian::dali
