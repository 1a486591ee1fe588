/*
 * Runs DALIService through the real ClientImpl against a simulated LW14 module, and judges it by
 * the frames that leave the module and the level changes that reach the sink. Build wires module,
 * client and service in that order, each referring to the one before. Tests that depend on groups
 * or scenes call Start before anything else, because the start-up scan fills those tables, and add
 * their instances afterwards. Levels then arrive on two paths, frames of other masters picked up
 * by CheckBusForChanges or the watch loop, and the service's own Perform operations; both end in
 * the sink, which collects them under `mu`.
 */
#include "transceiver-dali/busservice/dali_service.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "transceiver-dali/daliclient/test_support.h"
#include "transceiver-dali/errors/dali_errors.h"

namespace zorian::dali {
namespace {

using testing::Gear;
using testing::SimulatedModule;

// Short form of a DeviceQueryDALI for the tables below. Trailing fields may be left out: {"set",
// "dapc"} leaves the command at 0 and the special action empty.
struct QuerySpec {
  std::string name;
  std::string type;
  uint8_t command = 0;
  std::string special;
};

// Builds an instance with just the DALI parts filled in. The address goes in unchecked, so a table
// can hand the service one that is out of range, such as device 70.
dto::InstanceDTO Instance(int id, const std::string& type, uint16_t address,
                          std::vector<QuerySpec> queries = {}) {
  dto::InstanceDTO instance;
  instance.General.InstanceID = id;
  DeviceConnectorDALI connector;
  connector.DaliDeviceType = type;
  // Done before the loop, so the connector is marked the same way when no queries are given.
  connector.Queries.MarkSet();
  for (const auto& q : queries) {
    DeviceQueryDALI query;
    query.QueryType = q.type;
    query.Command = q.command;
    query.SpecialAction = q.special;
    // The name is the key, so a repeated name would replace the earlier query. Names that differ
    // in case stay apart, which the "toggle" and "Toggle" entries of kQueries rely on.
    connector.Queries[q.name] = query;
  }
  instance.Device.Template.Connectors.DALI = connector;
  ConnectorSettingsDALI settings;
  settings.Settings.Address = address;
  instance.Configuration.ConnectorSettings.DALI = settings;
  instance.Configuration.ActiveConnector = "dali";
  return instance;
}

// Control gear with its group membership as a bit mask, bit n standing for group n: 1 << 2 puts it
// in group 2, and (1 << 2) | (1 << 6) in groups 2 and 6. Without a level the gear starts at 0,
// that is off, which the toggle cases build on.
sim::ControlGear Member(uint8_t address, uint16_t groups, uint8_t level = 0) {
  auto g = Gear(address, level);
  g.groups = groups;
  g.types = {6};
  return g;
}

// A bus service on one simulated module; the client's waits move the
// module's clock only, so nothing waits for real time.
class BusServiceTest : public ::testing::Test {
 protected:
  // The default interval of one hour puts the watch loop's next timed look far beyond the end of a
  // test, so a test that calls CheckBusForChanges decides itself when a frame is fetched. Only the
  // watch loop test passes a short interval.
  void Build(std::vector<sim::ControlGear> gear,
             std::chrono::milliseconds interval = std::chrono::hours(1)) {
    module = std::make_unique<SimulatedModule>(std::move(gear));
    ClientTiming timing;
    // Runs on whichever thread is inside the client: the test's own, the watch loop's or the
    // background scan's. The clock moves before the hook is called, so a hook sees the time after
    // the wait. Because waits advance this clock, the client's timeouts can expire without a real
    // delay.
    timing.sleep = [this](std::chrono::milliseconds d) {
      module->now = module->now.load() + d;
      if (onSleep) onSleep();
    };
    client = std::make_unique<ClientImpl>(*module->bus, SimulatedModule::kAddress, timing);
    dto::HardwareBusDTO bus;
    bus.ID = 1;
    bus.Properties.Address = SimulatedModule::kAddress;
    service = std::make_unique<DALIService>(
        *client, bus,
        [this](const LevelChange& c) {
          // Reports come from the watch loop's thread as well as from the test's thread, so the
          // list needs the lock. It is held for the append only, as the sink must not block.
          std::lock_guard lock(mu);
          reports.push_back(c);
        },
        interval);
  }
  // The service has to go first. `onSleep`, `mu` and `reports` are declared after it and would
  // otherwise be destroyed before it, while its threads could still call the sleep function or the
  // sink.
  void TearDown() override { service.reset(); }

  // Returns a copy sorted by instance ID, so expectations don't depend on the order in which group
  // or scene members are reported. Expected lists must therefore be written in ascending ID order.
  // Two reports for the same instance have no fixed order between them, since std::sort is not
  // stable.
  std::vector<LevelChange> Reports() {
    std::lock_guard lock(mu);
    auto out = reports;
    std::sort(out.begin(), out.end(), [](const LevelChange& a, const LevelChange& b) {
      return a.InstanceID < b.InstanceID;
    });
    return out;
  }
  // Lets one test check several operations in turn, each against its own reports only.
  void ClearReports() {
    std::lock_guard lock(mu);
    reports.clear();
  }
  std::vector<std::array<uint8_t, 2>> Sent() { return module->module->SentFrames(); }

  std::unique_ptr<SimulatedModule> module;
  std::unique_ptr<ClientImpl> client;
  std::unique_ptr<DALIService> service;
  std::function<void()> onSleep;
  std::mutex mu;
  std::vector<LevelChange> reports;
};

// Frames other masters send, and the levels they bring. Group 2 has the
// members 4 and 7.
struct FrameCase {
  std::string name;
  // Address byte first, then the data byte.
  std::vector<uint8_t> frame;
  std::vector<dto::InstanceDTO> instances;
  // In ascending instance ID, to match what Reports returns.
  std::vector<LevelChange> want;
};

class FrameTableTest : public BusServiceTest, public ::testing::WithParamInterface<FrameCase> {};

// The gear must be in place before Start, which learns from it that group 2 holds 4 and 7. The
// instances must be there before the look, because a level is reported only to instances that are
// known when the frame is handled.
TEST_P(FrameTableTest, ReportsTheLevelsAFrameSets) {
  Build({Member(4, 1 << 2), Member(7, 1 << 2), Member(10, 0)});
  ASSERT_TRUE(service->Start());
  for (const auto& instance : GetParam().instances) ASSERT_TRUE(service->AddInstance(instance));
  module->module->ReceiveFrame(GetParam().frame);
  service->CheckBusForChanges();
  EXPECT_EQ(Reports(), GetParam().want);
}

// The address byte is the short address, or 0x80 plus the group, with the number shifted left by
// one; a low bit of 0 means the data is a level, 1 a command. So 0x14 0x80 sets device 10 to 128,
// 0x84 0x64 sets group 2 to 100, and 0x85 0x00 switches group 2 off. Members are reported only if
// the group itself has an instance. A broadcast instance is found at address 63, the low six bits
// of 0xFF >> 1, and not at 0.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTableTest,
    ::testing::Values(
        FrameCase{"OffToGroupWithMembers",
                  {0x85, 0x00},
                  {Instance(1, "group", 2), Instance(4, "device", 4), Instance(7, "device", 7)},
                  {{1, 0}, {4, 0}, {7, 0}}},
        FrameCase{"OffToGroupWithoutGroupInstance",
                  {0x85, 0x00},
                  {Instance(4, "device", 4), Instance(7, "device", 7)},
                  {}},
        FrameCase{"DAPCToGroupReportsMembers",
                  {0x84, 0x64},
                  {Instance(1, "group", 2), Instance(4, "device", 4), Instance(7, "device", 7)},
                  {{1, 100}, {4, 100}, {7, 100}}},
        FrameCase{"DAPCToDevice", {0x14, 0x80}, {Instance(10, "device", 10)}, {{10, 128}}},
        FrameCase{"OtherCommandBringsNoLevel", {0x15, 0x06}, {Instance(10, "device", 10)}, {}},
        FrameCase{"RecallMaxBroadcast", {0xFF, 0x05}, {Instance(3, "broadcast", 63)}, {{3, 254}}},
        FrameCase{
            "BroadcastInstanceAtZeroGetsNothing", {0xFF, 0x05}, {Instance(3, "broadcast", 0)}, {}},
        FrameCase{"SceneCommandOnlyLogged", {0xFF, 0x13}, {Instance(9, "sceneController", 0)}, {}}),
    [](const auto& info) { return info.param.name; });

// Scans without Start, so no watch loop shares the bus. Groups are the memberships turned round:
// gear 3 is in 0 and 5, gear 8 in 5, which gives group 0 with {3} and group 5 with {3, 8}.
TEST_F(BusServiceTest, StartUpScanFindsDevicesGroupsAndScenes) {
  auto a = Member(3, (1 << 0) | (1 << 5));
  a.types = {6, 9};
  a.scenes[2] = 200;
  auto b = Member(8, 1 << 5);
  b.scenes[2] = 40;
  Build({a, b});
  auto scan = service->ScanDALIBus();
  ASSERT_TRUE(scan) << scan.error().message();
  ASSERT_EQ(scan->Devices.size(), 2u);
  // The fields are short address, device types, groups and the scenes for which the gear holds a
  // level.
  EXPECT_EQ(scan->Devices[0], (Device{3, {6, 9}, {0, 5}, {2}}));
  EXPECT_EQ(scan->Devices[1], (Device{8, {6}, {5}, {2}}));
  EXPECT_EQ(scan->Groups, (std::vector<Group>{{0, {3}}, {5, {3, 8}}}));
  // A scene appears only if some gear has a level for it, so scene 2 is the single entry although
  // both gears were asked.
  ASSERT_EQ(scan->Scenes.size(), 1u);
  EXPECT_EQ(scan->Scenes[0].Levels, (std::map<uint8_t, uint8_t>{{3, 200}, {8, 40}}));
  EXPECT_FALSE(service->IsBusBusy());
}

// The foreign frame is addressed to device 10, which is not on this bus. If the scan took it for
// an answer to one of its queries, an extra device or a wrong group would show up in the result.
TEST_F(BusServiceTest, FramesOfOtherMastersDuringAScanChangeNothing) {
  Build({Member(3, 1 << 4), Member(9, 0)});
  int sleeps = 0;
  onSleep = [&] {
    // A wall panel sends now and then while the scan runs.
    if (++sleeps % 7 == 0) module->module->ReceiveFrame({0x14, 0x80});
  };
  auto scan = service->ScanDALIBus();
  // The hook refers to the local `sleeps`, so it is dropped while that variable still exists;
  // TearDown runs after the test body has ended.
  onSleep = nullptr;
  ASSERT_TRUE(scan) << scan.error().message();
  ASSERT_EQ(scan->Devices.size(), 2u);
  EXPECT_EQ(scan->Devices[0].ID, 3);
  EXPECT_EQ(scan->Devices[1].ID, 9);
  EXPECT_EQ(scan->Groups, (std::vector<Group>{{4, {3}}}));
}

// Compares two kinds of failure. A timeout is read by the plain scan as no gear at that address,
// but stops the background scan; a bus fault stops the plain scan too, and with it Start.
TEST_F(BusServiceTest, ScanFaults) {
  Build({Member(3, 0)});
  module->module->SetBusyForEver(true);
  // A module that never gets ready looks like an empty bus to a plain scan...
  auto scan = service->ScanDALIBus();
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->Devices.empty());
  // ...but ends a background scan.
  service->ScanDALIBusAsync();
  BusStatusAsync status;
  // Polling begins at once, so it counts on Running being set before ScanDALIBusAsync returns.
  // Otherwise the first look could end the loop with the record from before the scan.
  do status = service->ScanDALIBusAsyncStatus();
  while (status.Running);
  ASSERT_TRUE(status.Err);
  EXPECT_TRUE(is(*status.Err, ErrTimeout));
  // A scan that ends with an error gives up the busy flag as well.
  EXPECT_FALSE(service->IsBusBusy());

  // The module gets ready again here, so the bus fault is the one failure left for the next scan.
  module->module->SetBusyForEver(false);
  module->module->SetBusFault(true);
  scan = service->ScanDALIBus();
  ASSERT_FALSE(scan);
  EXPECT_TRUE(is(scan.error(), ErrLW14BusFault));
  // Start scans the bus before it counts as running. When that fails the service remains stopped,
  // and so Stop is refused.
  EXPECT_FALSE(service->Start());
  EXPECT_TRUE(is(service->Stop().error(), ErrStoppingStoppedDALIService));
}

TEST_F(BusServiceTest, BackgroundScanProgress) {
  Build({Member(2, 0), Member(5, 0)});
  std::mutex seenMu;
  std::vector<std::pair<std::string, float>> seen;
  // Samples the progress from inside the client's waits, on the scan thread itself. The status
  // call takes `scanMu_`, so the scan must not hold that lock across a client call, or it would
  // block on itself here. Equal samples in a row are stored once.
  onSleep = [&] {
    auto s = service->ScanDALIBusAsyncStatus();
    std::lock_guard lock(seenMu);
    if (seen.empty() || seen.back() != std::pair{s.CurrentOperation.Operation, s.Progress})
      seen.emplace_back(s.CurrentOperation.Operation, s.Progress);
  };
  EXPECT_EQ(service->ScanDALIBusAsyncStatus().CurrentOperation.Operation, "");
  service->ScanDALIBusAsync();
  BusStatusAsync status;
  do status = service->ScanDALIBusAsyncStatus();
  while (status.Running);
  // The hook refers to `seen` and `seenMu`, which are gone by the time TearDown runs.
  onSleep = nullptr;
  EXPECT_FALSE(status.Err);
  EXPECT_EQ(status.Progress, 100.0f);
  EXPECT_EQ(status.CurrentOperation.Operation, "finished");
  EXPECT_FALSE(status.CurrentOperation.Param);
  EXPECT_EQ(status.Status.Devices.size(), 2u);
  std::lock_guard lock(seenMu);
  // Compares the floats exactly, which works because 0, 50 and 75 have exact binary values.
  auto has = [&](const std::string& op, float p) {
    return std::find(seen.begin(), seen.end(), std::pair{op, p}) != seen.end();
  };
  EXPECT_TRUE(has("checkingDevice", 0));
  // Fetching the details covers the range from 50 to 100. With two devices found each takes 25, so
  // the step is seen at 50 for the first and at 75 for the second.
  EXPECT_TRUE(has("gettingDeviceDetails", 50));
  EXPECT_TRUE(has("gettingDeviceDetails", 75));
  EXPECT_FALSE(service->IsBusBusy());
}

// With no gear there are no details to fetch and no device count to divide the progress by, yet
// the scan must still arrive at 100 and "finished".
TEST_F(BusServiceTest, EmptyBusBackgroundScanFinishes) {
  Build({});
  service->ScanDALIBusAsync();
  service->ScanDALIBusAsync();  // the second only warns
  BusStatusAsync status;
  do status = service->ScanDALIBusAsyncStatus();
  while (status.Running);
  EXPECT_EQ(status.Progress, 100.0f);
  EXPECT_EQ(status.CurrentOperation.Operation, "finished");
  EXPECT_TRUE(status.Status.Devices.empty());
  EXPECT_TRUE(status.Status.Groups.empty());
}

struct ActionCase {
  std::string name;
  dto::InstanceDTO instance;
  std::string query;
  int64_t param;
  const Error* want;  // null: success
  // Expected frames without the queries. An error case lists none, which shows that the action is
  // refused before anything that changes the bus is sent.
  std::vector<std::array<uint8_t, 2>> sent;
  std::vector<LevelChange> reports;
};

class ActionTableTest : public BusServiceTest, public ::testing::WithParamInterface<ActionCase> {};

// Besides the instance under test, 40 and 70 stand for devices 4 and 7, so reports to group and
// scene members become visible. In the device cases instance 1 shares its address with one of
// them, and instance 1 alone is reported.
TEST_P(ActionTableTest, SendsAndReports) {
  // Group 2: devices 4 (on at 100) and 7; scene 3: device 4 at 128.
  auto four = Member(4, 1 << 2, 100);
  four.scenes[3] = 128;
  // Also the sole member of group 6 and off, which gives the toggle cases a group with nothing
  // switched on.
  auto seven = Member(7, (1 << 2) | (1 << 6));
  Build({four, seven});
  ASSERT_TRUE(service->Start());
  ASSERT_TRUE(service->AddInstance(GetParam().instance));
  ASSERT_TRUE(service->AddInstance(Instance(40, "device", 4)));
  ASSERT_TRUE(service->AddInstance(Instance(70, "device", 7)));
  // Drops the frames of the start-up scan, so that only those of the action are compared.
  module->module->ClearSentFrames();
  auto st = service->PerformAction(GetParam().instance.General.InstanceID, GetParam().query,
                                   GetParam().param);
  if (GetParam().want) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), *GetParam().want)) << st.error().message();
  } else {
    EXPECT_TRUE(st) << st.error().message();
  }
  auto sent = Sent();
  // Only the frames that change the bus: queries (odd address byte, data
  // 0x90 and up) are the client's business.
  std::erase_if(sent, [](const auto& f) { return (f[0] & 1) && f[1] >= 0x90; });
  EXPECT_EQ(sent, GetParam().sent);
  EXPECT_EQ(Reports(), GetParam().reports);
}

// One set of queries for the whole action table. The action's parameter is the level for "set" and
// the scene number for "scene". "Toggle" and "odd" are there to be refused, the first for the
// spelling of its special action, the second for its type.
const std::vector<QuerySpec> kQueries = {
    {"set", "dapc"},
    {"off", "command", 0},
    {"max", "command", 5},
    {"up", "command", 1},
    {"scene", "scene"},
    {"toggle", "special", 0, "toggle"},
    {"Toggle", "special", 0, "Toggle"},
    {"odd", "other"},
};

// Device 7 is 0x0E for a level and 0x0F for a command, group 6 is 0x80 + (6 << 1) + 1 = 0x8D, and
// scene 3 is command 0x10 + 3 = 0x13 to all. Toggling group 2 sends off, because device 4 is at
// 100; group 6 is dark, so it gets command 5 and reports 254. Group 9 has no members and is not
// found. Command 1 sets no level known in advance, so nothing is reported. Scene 3 reaches
// instance 40 only, since device 7 holds no level for it.
INSTANTIATE_TEST_SUITE_P(Actions, ActionTableTest,
                         ::testing::Values(ActionCase{"DAPCToDevice",
                                                      Instance(1, "device", 7, kQueries),
                                                      "set",
                                                      90,
                                                      nullptr,
                                                      {{0x0E, 90}},
                                                      {{1, 90}}},
                                           ActionCase{"DAPCToGroup",
                                                      Instance(1, "group", 2, kQueries),
                                                      "set",
                                                      90,
                                                      nullptr,
                                                      {{0x84, 90}},
                                                      {{1, 90}, {40, 90}, {70, 90}}},
                                           ActionCase{"OffToGroup",
                                                      Instance(1, "group", 2, kQueries),
                                                      "off",
                                                      0,
                                                      nullptr,
                                                      {{0x85, 0}},
                                                      {{1, 0}, {40, 0}, {70, 0}}},
                                           ActionCase{"RecallMaxBroadcast",
                                                      Instance(1, "broadcast", 0, kQueries),
                                                      "max",
                                                      0,
                                                      nullptr,
                                                      {{0xFF, 5}},
                                                      {{1, 254}}},
                                           ActionCase{"OtherCommandNoReport",
                                                      Instance(1, "device", 4, kQueries),
                                                      "up",
                                                      0,
                                                      nullptr,
                                                      {{0x09, 1}},
                                                      {}},
                                           ActionCase{"SceneReportsMembers",
                                                      Instance(1, "sceneController", 0, kQueries),
                                                      "scene",
                                                      3,
                                                      nullptr,
                                                      {{0xFF, 0x13}},
                                                      {{40, 128}}},
                                           ActionCase{"SceneNumberTooHigh",
                                                      Instance(1, "sceneController", 0, kQueries),
                                                      "scene",
                                                      16,
                                                      &ErrInvalidDALISceneNumber,
                                                      {},
                                                      {}},
                                           ActionCase{"GroupToggleWithMemberOn",
                                                      Instance(1, "group", 2, kQueries),
                                                      "toggle",
                                                      0,
                                                      nullptr,
                                                      {{0x85, 0}},
                                                      {{1, 0}, {40, 0}, {70, 0}}},
                                           ActionCase{"GroupToggleAllOff",
                                                      Instance(1, "group", 6, kQueries),
                                                      "toggle",
                                                      0,
                                                      nullptr,
                                                      {{0x8D, 5}},
                                                      {{1, 254}, {70, 254}}},
                                           ActionCase{"GroupToggleUnknownGroup",
                                                      Instance(1, "group", 9, kQueries),
                                                      "toggle",
                                                      0,
                                                      &ErrDALIGroupNotFound,
                                                      {},
                                                      {}},
                                           ActionCase{"DeviceToggleOn",
                                                      Instance(1, "device", 7, kQueries),
                                                      "toggle",
                                                      0,
                                                      nullptr,
                                                      {{0x0F, 5}},
                                                      {{1, 254}}},
                                           ActionCase{"BroadcastToggle",
                                                      Instance(1, "broadcast", 0, kQueries),
                                                      "toggle",
                                                      0,
                                                      &ErrUnsupported,
                                                      {},
                                                      {}},
                                           ActionCase{"SceneControllerToggle",
                                                      Instance(1, "sceneController", 0, kQueries),
                                                      "toggle",
                                                      0,
                                                      &ErrUnsupported,
                                                      {},
                                                      {}},
                                           ActionCase{"SpecialActionIsCaseSensitive",
                                                      Instance(1, "device", 4, kQueries),
                                                      "Toggle",
                                                      0,
                                                      &ErrInvalidQuerySpecialAction,
                                                      {},
                                                      {}},
                                           ActionCase{"UnknownQueryType",
                                                      Instance(1, "device", 4, kQueries),
                                                      "odd",
                                                      0,
                                                      &ErrInvalidQueryType,
                                                      {},
                                                      {}},
                                           ActionCase{"UnknownQuery",
                                                      Instance(1, "device", 4, kQueries),
                                                      "nope",
                                                      0,
                                                      &ErrQueryNotFound,
                                                      {},
                                                      {}},
                                           ActionCase{"UnknownDeviceType",
                                                      Instance(1, "lamp", 4, kQueries),
                                                      "set",
                                                      0,
                                                      &ErrInvalidDALIDeviceType,
                                                      {},
                                                      {}},
                                           ActionCase{"DeviceAddressOutOfRange",
                                                      Instance(1, "device", 70, kQueries),
                                                      "set",
                                                      1,
                                                      &ErrInvalidDALIDeviceAddress,
                                                      {},
                                                      {}},
                                           ActionCase{"LevelOutOfRange",
                                                      Instance(1, "device", 4, kQueries),
                                                      "set",
                                                      300,
                                                      &ErrInvalidDALILevel,
                                                      {},
                                                      {}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(BusServiceTest, ActionOfUnknownInstance) {
  Build({});
  EXPECT_TRUE(is(service->PerformAction(5, "set", 0).error(), ErrInstanceNotFound));
}

// The instance ID is the key: a second instance 5 is refused although its address differs, and
// after removal the ID is unknown again. The table works without Start.
TEST_F(BusServiceTest, InstanceTable) {
  Build({});
  ASSERT_TRUE(service->AddInstance(Instance(5, "device", 1)));
  EXPECT_TRUE(is(service->AddInstance(Instance(5, "device", 2)).error(), ErrInstanceExists));
  EXPECT_TRUE(service->RemoveInstance(5));
  EXPECT_TRUE(is(service->RemoveInstance(5).error(), ErrInstanceNotFound));
}

TEST_F(BusServiceTest, DirectOperationsReportToInstancesAndMembers) {
  auto four = Member(4, 1 << 2);
  four.scenes[1] = 30;
  Build({four, Member(7, 1 << 2)});
  ASSERT_TRUE(service->Start());
  ASSERT_TRUE(service->AddInstance(Instance(1, "group", 2)));
  ASSERT_TRUE(service->AddInstance(Instance(40, "device", 4)));
  ASSERT_TRUE(service->AddInstance(Instance(70, "device", 7)));
  // The flags are broadcast, then group, so this addresses group 2. Its members 4 and 7 are
  // reported along with the group's own instance.
  ASSERT_TRUE(service->PerformDAPC(2, false, true, 60));
  EXPECT_EQ(Reports(), (std::vector<LevelChange>{{1, 60}, {40, 60}, {70, 60}}));
  ClearReports();
  ASSERT_TRUE(service->PerformCommand(7, false, false, 0));
  EXPECT_EQ(Reports(), (std::vector<LevelChange>{{70, 0}}));
  ClearReports();
  // Only device 4 holds a level for scene 1, so only its instance is reported. No scene controller
  // instance is needed for that.
  ASSERT_TRUE(service->PerformSetScene(1));
  EXPECT_EQ(Reports(), (std::vector<LevelChange>{{40, 30}}));
  // Scenes run from 0 to 15 and short addresses from 0 to 63, so 16 and 64 are the first values
  // past the end.
  EXPECT_TRUE(is(service->PerformSetScene(16).error(), ErrInvalidDALISceneNumber));
  EXPECT_TRUE(is(service->PerformDAPC(64, false, false, 1).error(), ErrInvalidDALIDeviceAddress));
}

TEST_F(BusServiceTest, WatchLoopSeesFramesUntilStopped) {
  Build({Member(10, 0)}, std::chrono::milliseconds(1));
  ASSERT_TRUE(service->Start());
  EXPECT_TRUE(is(service->Start().error(), ErrStartingRunningDALIService));
  ASSERT_TRUE(service->AddInstance(Instance(10, "device", 10)));
  // Sent after AddInstance, because the loop looks every millisecond and could otherwise take the
  // frame while no instance has address 10.
  module->module->ReceiveFrame({0x14, 0x80});
  // Waits in real time for the loop's thread, at least 5000 steps of 1 ms before it gives up, and
  // goes on as soon as a report is there.
  for (int i = 0; i < 5000 && Reports().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Reports(), (std::vector<LevelChange>{{10, 128}}));
  ASSERT_TRUE(service->Stop());
  EXPECT_TRUE(is(service->Stop().error(), ErrStoppingStoppedDALIService));
  // Nothing looks at the bus after Stop.
  module->module->ReceiveFrame({0x14, 0x40});
  // Twenty watch intervals, enough for a loop that was still running to fetch the frame and add a
  // report of 0x40 = 64.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Reports(), (std::vector<LevelChange>{{10, 128}}));
}

}  // namespace
}  // namespace zorian::dali
