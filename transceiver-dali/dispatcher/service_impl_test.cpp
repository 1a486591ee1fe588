/*
 * Runs the dispatcher against simulated LW14 modules and a core held in memory, and checks what
 * reaches the DALI bus and what is posted back. Most tests share a fixture that fills the core,
 * starts a service and reloads it, because starting alone loads no buses. A test then changes the
 * core's records or sends a command and looks at the sent frames, the returned error or the
 * captured log. Levels are posted from another thread, so a test waits for a post before reading
 * it. The last test swaps the memory core for the real core client talking HTTP to a fake server.
 */
#include "transceiver-dali/dispatcher/service_impl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pkg/loopbackclient/client.h"
#include "test/fakes/core/fake_core.h"
#include "test/support/recording_sleeper.h"
#include "transceiver-common/coreclient/zorian_service_impl.h"
#include "transceiver-dali/daliclient/test_support.h"
#include "transceiver-dali/dispatcher/memory_core.h"
#include "transceiver-dali/errors/dali_errors.h"

namespace zorian::dali {
namespace {

using testing::CapturedLog;
using testing::Gear;
using testing::MemoryCore;
using testing::SimulatedModule;

// Throws when the fixture does not decode, so a broken fixture stops the test at once instead of
// yielding a half-filled instance.
dto::InstanceDTO FixtureInstance(const std::string& name) {
  dto::InstanceDTO out;
  auto st = FromJson(nlohmann::ordered_json::parse(zorian::testing::WireFixture(name)), out);
  if (!st) throw std::runtime_error(st.error().message());
  return out;
}

// The built-in dimmable light at `address` on `bus`.
dto::InstanceDTO Light(int id, int bus, uint16_t address) {
  auto instance = FixtureInstance("instance_dali_device.json");
  instance.General.InstanceID = id;
  instance.Configuration.BusID = bus;
  // Relies on the fixture carrying DALI connector settings, as they are dereferenced without a
  // check.
  instance.Configuration.ConnectorSettings.DALI->Settings.Address = address;
  return instance;
}

dto::HardwareBusDTO Bus(int id, uint16_t module) {
  dto::HardwareBusDTO bus;
  bus.ID = id;
  bus.Type = "dali";
  bus.Properties.Address = module;
  return bus;
}

// Module 0x20 with lights 4 (level 0) and 7 (level 200), and module 0x22
// with light 1; nothing answers at 0x21 and 0x23.
class DispatcherTest : public ::testing::Test {
 protected:
  // Only fills the records and options and starts nothing, so a test can still change `core`
  // before it calls Started().
  void SetUp() override {
    auto seven = Gear(7, 200);
    module = std::make_unique<SimulatedModule>(std::vector<sim::ControlGear>{Gear(4), seven});
    // Reads the first module's clock, so that both modules share one simulated time.
    second = std::make_shared<sim::SimulatedLW14>(std::vector<sim::ControlGear>{Gear(1)},
                                                  std::chrono::milliseconds(10),
                                                  [this] { return module->now.load(); });
    ASSERT_TRUE(module->emulated->Attach(0x22, second));
    // The client's waits move the simulated clock forward instead of passing in real time, which
    // keeps the tests fast.
    options.clientTiming.sleep = [this](std::chrono::milliseconds d) {
      module->now = module->now.load() + d;
    };
    // With an hour between them, no periodic watch falls due while a test counts frames or posts.
    options.watchInterval = std::chrono::hours(1);
    core.buses = {Bus(1, 0x20), Bus(2, 0x22)};
    core.instances[40] = Light(40, 1, 4);
    core.instances[70] = Light(70, 1, 7);
    core.instances[10] = Light(10, 2, 1);
  }
  // Start comes before Reload because a stopped service cannot load a bus. Both are EXPECT, not
  // ASSERT, since ASSERT needs a function returning void.
  std::unique_ptr<ServiceImpl> Started() {
    auto service = std::make_unique<ServiceImpl>(core, module->registry, options);
    EXPECT_TRUE(service->Start());
    EXPECT_TRUE(service->Reload());
    return service;
  }

  // A started service refers to `core` and to this module's registry. It is a local of the test
  // body, so it is gone before these members are destroyed.
  std::unique_ptr<SimulatedModule> module;
  std::shared_ptr<sim::SimulatedLW14> second;
  ServiceOptions options;
  MemoryCore core;
};

// With no I2C bus registered Start fails, yet Reload still succeeds: the bus that cannot be set up
// is logged and skipped. The bus table stays empty, so PerformDAPC reports a missing bus, while
// the calls that need the I2C bus itself report that the service is not running.
TEST_F(DispatcherTest, NoModuleBusMeansNotRunning) {
  i2c::Registry empty;
  ServiceImpl service(core, empty, options);
  CapturedLog log;
  EXPECT_FALSE(service.Start());
  EXPECT_TRUE(service.Reload());
  EXPECT_EQ(log.Lines("dispatcher service: bus 1: reload error: dispatcher service is not running")
                .size(),
            1u);
  EXPECT_TRUE(is(service.FindModules().error(), ErrServiceNotRunning));
  EXPECT_TRUE(is(service.CheckBusModuleStatus(0x20).error(), ErrServiceNotRunning));
  EXPECT_TRUE(is(service.PerformDAPC(1, 4, false, false, 1).error(), ErrNonexistentBus));
  EXPECT_TRUE(is(service.Stop().error(), ErrStoppingStoppedDispatcherService));
}

// A second Start or Stop is refused with its own error and leaves the state as it was. After a
// restart the buses have to be loaded again by Reload before commands work.
TEST_F(DispatcherTest, StartAndStopTwice) {
  auto service = Started();
  EXPECT_TRUE(is(service->Start().error(), ErrStartingRunningDispatcherService));
  EXPECT_TRUE(service->Stop());
  EXPECT_TRUE(is(service->Stop().error(), ErrStoppingStoppedDispatcherService));
  EXPECT_FALSE(service->GetStatus().isRunning);
  // Started again, it serves the buses anew.
  ASSERT_TRUE(service->Start());
  ASSERT_TRUE(service->Reload());
  ASSERT_TRUE(service->PerformInstanceCommand(40, "setLevel", Dynamic(127.0)));
  EXPECT_TRUE(core.WaitForPosts(1));
}

// One dead module must not take the others down: Reload as a whole still succeeds, bus 3 is
// unknown afterwards, and buses 1 and 2 keep serving.
TEST_F(DispatcherTest, ABusWhoseModuleDoesNotAnswerIsLeftOut) {
  core.buses.push_back(Bus(3, 0x21));
  // Capture begins before Started(), because the expected line is written during its Reload.
  CapturedLog log;
  auto service = Started();
  EXPECT_EQ(log.Lines("dispatcher service: bus 3: reload error:").size(), 1u);
  EXPECT_TRUE(is(service->IsBusBusy(3).error(), ErrNonexistentBus));
  EXPECT_EQ(service->IsBusBusy(2), false);
  EXPECT_TRUE(service->PerformDAPC(1, 4, false, false, 9));
  EXPECT_TRUE(service->PerformInstanceCommand(10, "turnOn", nullptr));
}

// Fractions are cut, not rounded (3.9 gives 3), a list gives its first element, and null or an
// empty list counts as 0. Numbers outside 0-255 are refused rather than wrapped: 300 cut to a byte
// would be 44, and 70000 would be 112. Strings are refused even when they hold digits.
TEST_F(DispatcherTest, InstanceCommandParameters) {
  auto service = Started();
  struct Case {
    Dynamic params;
    std::optional<uint8_t> level;  // none: refused, nothing sent
  } cases[] = {
      {Dynamic(Dynamic::List{Dynamic(3.9)}), 3},
      {Dynamic(1.5), 1},
      {Dynamic(nullptr), 0},
      {Dynamic(Dynamic::List{}), 0},
      {Dynamic(255.0), 255},
      {Dynamic(300.0), std::nullopt},
      {Dynamic(-1.0), std::nullopt},
      {Dynamic(70000.0), std::nullopt},
      {Dynamic("abc"), std::nullopt},
      {Dynamic(Dynamic::List{Dynamic("100")}), std::nullopt},
      {Dynamic(Dynamic::Map{{"a", Dynamic(1.0)}}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Drops the frames of the loading and of earlier cases, so that only this command's frame is
    // compared.
    module->module->ClearSentFrames();
    auto st = service->PerformInstanceCommand(40, "setLevel", c.params);
    auto sent = module->module->SentFrames();
    if (c.level) {
      EXPECT_TRUE(st) << FormatV(c.params);
      // 0x08 is short address 4 shifted left by one. The low bit stays 0, which marks the second
      // byte as a direct level, not a command code.
      EXPECT_EQ(sent, (std::vector<std::array<uint8_t, 2>>{{0x08, *c.level}})) << FormatV(c.params);
    } else {
      EXPECT_FALSE(st) << FormatV(c.params);
      EXPECT_TRUE(sent.empty()) << FormatV(c.params);
    }
  }
  auto st = service->PerformInstanceCommand(40, "setLevel", Dynamic("abc"));
  // The whole text is compared to the letter, so any change of wording or spacing in the message
  // fails here.
  EXPECT_EQ(st.error().message(),
            "parameter is not valid type excpected: (float64, []float64),  got (string): abc");
  EXPECT_TRUE(
      is(service->PerformInstanceCommand(40, "dance", nullptr).error(), ErrNonexistentCommand));
  EXPECT_TRUE(
      is(service->PerformInstanceCommand(99, "turnOn", nullptr).error(), ErrNonexistentInstance));
}

TEST_F(DispatcherTest, LevelReachesTheCoreInPercent) {
  auto service = Started();
  // The level goes out as a raw value and is posted as a percentage: 127 of 254 is 50.
  ASSERT_TRUE(service->PerformInstanceCommand(40, "setLevel", Dynamic(127.0)));
  ASSERT_TRUE(core.WaitForPosts(1));
  // The posts are added by another thread, so the list is read under the core's lock.
  std::lock_guard lock(core.mu);
  EXPECT_EQ(core.posted[0].InstanceID, 40);
  EXPECT_EQ(core.posted[0].Name, "level");
  EXPECT_EQ(core.posted[0].Value, NewGenericValue(Dynamic(Dynamic::Int{50})));
}

TEST_F(DispatcherTest, ATemplateWithoutLevelDropsTheChangeWithAnErrorLine) {
  // Has to happen before Started(), whose Reload copies the templates into the service.
  core.instances[40].Device.Template.OutputValues.erase("level");
  CapturedLog log;
  auto service = Started();
  ASSERT_TRUE(service->PerformInstanceCommand(40, "turnOn", nullptr));
  // The second light proves that a dropped change does not hold up another instance's post.
  ASSERT_TRUE(service->PerformInstanceCommand(70, "turnOn", nullptr));
  ASSERT_TRUE(core.WaitForPosts(1));
  // The post for 70 may arrive before the line about 40 is written, so this polls for up to 1000
  // times 5 ms, about five seconds.
  for (int i = 0; i < 1000 && log.Lines("level change dropped").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(log.Lines("instance 40: template has no output value").size(), 1u);
  std::lock_guard lock(core.mu);
  ASSERT_EQ(core.posted.size(), 1u);
  EXPECT_EQ(core.posted[0].InstanceID, 70);
}

// The reload fails, but it also removes the instance, so that no command works on a record the
// core has deleted. The query's name does not matter here: the instance is looked up first.
TEST_F(DispatcherTest, ReloadInstanceTheCoreNoLongerHas) {
  auto service = Started();
  core.instances.erase(40);
  EXPECT_FALSE(service->ReloadInstance(40));
  EXPECT_TRUE(
      is(service->PerformInstanceCommand(40, "turnOn", nullptr).error(), ErrNonexistentInstance));
  EXPECT_TRUE(is(service->PerformInstanceQuery(40, "turnOn", 0).error(), ErrNonexistentInstance));
}

TEST_F(DispatcherTest, ReloadInstanceThatMovedBus) {
  auto service = Started();
  // The instance now points at bus 2, address 1, the same gear that instance 10 uses.
  core.instances[40] = Light(40, 2, 1);
  ASSERT_TRUE(service->ReloadInstance(40));
  module->module->ClearSentFrames();
  ASSERT_TRUE(service->PerformInstanceCommand(40, "turnOff", nullptr));
  EXPECT_TRUE(module->module->SentFrames().empty());
  // 0x03 is address 1 shifted left by one with the low bit set, which marks a command; 0x00 is the
  // command OFF. Only the last frame is compared, because the second module's earlier frames were
  // not cleared.
  EXPECT_EQ(second->SentFrames().back(), (std::array<uint8_t, 2>{0x03, 0x00}));
}

// The bus goes while its instances stay known, so a command to light 40 fails with the missing
// bus, not with a missing instance.
TEST_F(DispatcherTest, ReloadBusTheCoreNoLongerHas) {
  auto service = Started();
  core.buses.erase(core.buses.begin());
  EXPECT_FALSE(service->ReloadBus(1));
  EXPECT_TRUE(is(service->PerformDAPC(1, 4, false, false, 1).error(), ErrNonexistentBus));
  EXPECT_TRUE(
      is(service->PerformInstanceCommand(40, "turnOn", nullptr).error(), ErrNonexistentBus));
}

// The log gives addresses in decimal: 33 is 0x21 and 35 is 0x23. An address such as 300, which no
// module can have, reads as absent and not as an error.
TEST_F(DispatcherTest, FindModules) {
  auto service = Started();
  CapturedLog log;
  EXPECT_EQ(service->FindModules(), (std::vector<uint16_t>{0x20, 0x22}));
  EXPECT_EQ(log.Lines("Bus 33 not found").size(), 1u);
  EXPECT_EQ(log.Lines("Bus 35 not found").size(), 1u);
  EXPECT_EQ(service->CheckBusModuleStatus(0x22), true);
  EXPECT_EQ(service->CheckBusModuleStatus(0x23), false);
  EXPECT_EQ(service->CheckBusModuleStatus(300), false);
}

// Covers the whole path with real JSON: the bus and instance are fetched over HTTP, the command
// reaches the gear, and the level returns as a POST body.
TEST(DispatcherFakeCoreTest, ABuiltInTemplatesLevelReachesTheCoreAsPercent) {
  zorian::testing::FakeCore fake;
  auto bus = zorian::testing::WireFixture("hardware_bus_dali.json");
  auto instance = zorian::testing::WireFixture("instance_dali_device.json");
  fake.Answer("GET", "/com/v1/hw-interface?interfaceType=dali", 200, "[" + bus + "]");
  fake.Answer("GET", "/com/v1/instance?hwInterfaceId=2", 200, "[" + instance + "]");
  fake.Answer("POST", "/com/v1/instance/21/output-value/level", 204, "");
  auto http = loopback::NewClient();
  zorian::testing::RecordingSleeper sleeper;
  transceiver::CancelToken cancel;
  transceiver::ZorianServiceImpl core(fake.BaseURL(), *http, sleeper, cancel);

  // The fixture's bus names module 0x21, its light has short address 17.
  SimulatedModule module;
  auto lw14 = std::make_shared<sim::SimulatedLW14>(std::vector<sim::ControlGear>{Gear(17)},
                                                   std::chrono::milliseconds(10),
                                                   [&] { return module.now.load(); });
  ASSERT_TRUE(module.emulated->Attach(0x21, lw14));
  ServiceOptions options;
  options.clientTiming.sleep = [&](std::chrono::milliseconds d) {
    module.now = module.now.load() + d;
  };
  // Declared after the core client, the module and the options, so it is destroyed first, while
  // everything it refers to still exists.
  ServiceImpl service(core, module.registry, options);
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(service.Reload());
  ASSERT_TRUE(service.PerformInstanceCommand(21, "turnOn", nullptr));
  ASSERT_TRUE(fake.WaitForRequests("POST", "/com/v1/instance/21/output-value/level", 1));
  auto body = nlohmann::json::parse(
      fake.Requests("POST", "/com/v1/instance/21/output-value/level")[0].body);
  // turnOn brings the gear to level 254, the top of the DALI range, which is posted as 100
  // percent.
  EXPECT_EQ(body["value"], 100);
  EXPECT_EQ(lw14->Gear(17)->level, 254);
  EXPECT_TRUE(service.Stop());
}

}  // namespace
}  // namespace zorian::dali
