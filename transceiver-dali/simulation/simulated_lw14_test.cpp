/*
 * Checks the simulated modules at three levels: register transfers and client calls against one
 * module, the parsing of population and cue texts, and a whole emulated bus opened through a
 * registry. Frames are sent by a client or written by hand, and results are read back through the
 * bus or straight from the module's gear. In the tests that register a bus, the module clock and
 * the client's sleep share one variable, so busy times and cue intervals pass without real
 * waiting. The cue file and frame log tests work in a temporary directory named after the process.
 */
#include "transceiver-dali/simulation/simulated_lw14.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "transceiver-dali/daliclient/test_support.h"
#include "transceiver-dali/errors/dali_errors.h"
#include "transceiver-dali/simulation/simulated_dali_bus.h"

namespace zorian::dali::sim {
namespace {

using dali::testing::Gear;
using dali::testing::SimulatedModule;

ControlGear Member(uint8_t address, uint16_t groups, uint8_t level = 0) {
  auto g = Gear(address, level);
  g.groups = groups;
  return g;
}

TEST(SimulatedLW14Test, GearFollowsTheFramesAddressedToIt) {
  struct Case {
    const char* name;
    std::function<Status(Client&)> send;
    std::map<uint8_t, uint8_t> levels;  // short address to level after the frame
  };
  // Only gear 1 is given a level for scene 3, so GO TO SCENE 3 must move it to 200 and leave the
  // others at 40 and 50.
  auto scenes = [] {
    auto g = Member(1, 0b001, 30);
    g.scenes[3] = 200;
    return g;
  };
  // Each row lists the level of every gear, not just the addressed one, so a frame that reaches
  // too many devices fails as well. The groups overlap: gear 1 is in group 0, gear 3 in group 1
  // and gear 2 in both.
  const std::vector<Case> cases = {
      {"DAPC to a device",
       [](Client& c) { return c.SendDAPCToDevice(2, 90); },
       {{1, 30}, {2, 90}, {3, 50}}},
      {"DAPC below the minimum",
       [](Client& c) { return c.SendDAPCToDevice(2, 0); },
       {{1, 30}, {2, 0}, {3, 50}}},
      {"DAPC 255 changes nothing",
       [](Client& c) { return c.SendDAPCBroadcast(255); },
       {{1, 30}, {2, 40}, {3, 50}}},
      {"DAPC to group 0",
       [](Client& c) { return c.SendDAPCToGroup(0, 99); },
       {{1, 99}, {2, 99}, {3, 50}}},
      {"OFF to group 1",
       [](Client& c) { return c.SendCommandToGroup(1, 0); },
       {{1, 30}, {2, 0}, {3, 0}}},
      {"RECALL MAX LEVEL broadcast",
       [](Client& c) { return c.SendCommandBroadcast(5); },
       {{1, 254}, {2, 254}, {3, 254}}},
      {"GO TO SCENE 3: members only",
       [](Client& c) { return c.SendScene(3); },
       {{1, 200}, {2, 40}, {3, 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedModule sim({scenes(), Member(2, 0b011, 40), Member(3, 0b010, 50)});
    auto client = sim.client();
    ASSERT_TRUE(c.send(*client));
    for (const auto& [address, level] : c.levels)
      EXPECT_EQ(sim.module->Gear(address)->level, level);
  }
}

TEST(SimulatedLW14Test, LevelsStayWithinTheGearsLimits) {
  auto g = Gear(1);
  g.minLevel = 20;
  g.maxLevel = 200;
  SimulatedModule sim({g});
  auto client = sim.client();
  // The value sent is 5, yet the gear settles at its minimum of 20; 250 is cut to its maximum of
  // 200.
  ASSERT_TRUE(client->SendDAPCToDevice(1, 5));
  EXPECT_EQ(sim.module->Gear(1)->level, 20);
  ASSERT_TRUE(client->SendDAPCToDevice(1, 250));
  EXPECT_EQ(sim.module->Gear(1)->level, 200);
  ASSERT_TRUE(client->SendCommandToDevice(1, 5));
  EXPECT_EQ(client->ReadDeviceActualLevel(1)->level, 200);
}

TEST(SimulatedLW14Test, DifferentAnswersToOneQueryCollide) {
  // Queries go to short addresses only through the client, so the collision
  // is seen through a group query written by hand.
  SimulatedModule sim({Member(1, 1, 10), Member(2, 1, 20), Member(3, 2, 20), Member(4, 2, 20)});
  struct Case {
    uint8_t addressByte;
    uint8_t status;
  };
  // 0x81, 0x83 and 0x85 are commands to groups 0, 1 and 2. Group 0 answers 10 and 20, which
  // collide (0x10); group 1 answers 20 twice, which reads as one valid byte (0x09); group 2 has no
  // members, so the status stays 0.
  for (const auto& c : std::vector<Case>{{0x81, 0x10}, {0x83, 0x09}, {0x85, 0x00}}) {
    SCOPED_TRACE(c.addressByte);
    const std::array<uint8_t, 3> frame{1, c.addressByte, 0xA0};
    ASSERT_TRUE(sim.emulated->Tx(0x20, frame, {}));
    // Moves the clock past the busy time; without it the status would read 0x40 instead of the
    // outcome.
    sim.now = sim.now.load() + std::chrono::milliseconds(10);
    const uint8_t reg = 0;
    uint8_t status = 0xFF;
    ASSERT_TRUE(sim.emulated->Tx(0x20, {&reg, 1}, {&status, 1}));
    EXPECT_EQ(status, c.status);
    std::array<uint8_t, 3> answer{};
    const uint8_t command = 1;
    ASSERT_TRUE(sim.emulated->Tx(0x20, {&command, 1}, answer));
  }
}

TEST(SimulatedLW14Test, StatusShowsBusyUntilTheFrameHasGone) {
  SimulatedModule sim({Gear(1, 5)}, std::chrono::milliseconds(20));
  const std::array<uint8_t, 3> frame{1, 0x03, 0xA0};
  ASSERT_TRUE(sim.emulated->Tx(0x20, frame, {}));
  const uint8_t reg = 0;
  std::vector<uint8_t> seen;
  for (int i = 0; i < 3; ++i) {
    uint8_t status = 0;
    ASSERT_TRUE(sim.emulated->Tx(0x20, {&reg, 1}, {&status, 1}));
    seen.push_back(status);
    // The reads fall at 0, 10 and 20 ms. Busy lasts while the time is below 20, so the third read,
    // exactly at the end, already shows 0x09.
    sim.now = sim.now.load() + std::chrono::milliseconds(10);
  }
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x40, 0x40, 0x09}));
}

TEST(SimulatedLW14Test, OtherMastersFramesDuringAScanLeaveItsResultAlone) {
  SimulatedModule sim({Gear(3, 10), Gear(40, 0), Gear(63, 254)});
  // Queues 60 frames before the scan starts. The module hands out at most one per status read, and
  // only with nothing unread, so they are spread over the scan.
  for (int i = 0; i < 20; ++i) {
    sim.module->ReceiveFrame({0x06, 0x80});  // DAPC 128 to device 3
    sim.module->ReceiveFrame({0xFF, 0x13});  // GO TO SCENE 3
    // On its own this gives status 0x09, just as a real answer would, so it could pass for a
    // device at an empty address if it arrived before the query's outcome was seen.
    sim.module->ReceiveFrame({0x42});        // a backward frame
  }
  auto client = sim.client();
  std::vector<int> found;
  for (int a = 0; a <= 63; ++a) {
    auto status = client->ReadDeviceStatus(a);
    if (status) {
      found.push_back(a);
    } else {
      // An empty address must end as not found and nothing else, so a foreign frame that disturbs
      // the query is noticed.
      ASSERT_EQ(status.error(), ErrDALIDeviceNotFound) << status.error().message();
    }
  }
  EXPECT_EQ(found, (std::vector<int>{3, 40, 63}));
  // The level went from 10 to 128, which shows that the foreign frames did reach the gear during
  // the scan.
  EXPECT_EQ(sim.module->Gear(3)->level, 128);
}

TEST(SimulatedLW14Test, UnknownTransfersFail) {
  SimulatedModule sim;
  // A write to register 1 needs both an address and a data byte; this one stops after the address.
  const std::array<uint8_t, 2> two{1, 2};
  EXPECT_FALSE(sim.emulated->Tx(0x20, two, {}));
  const uint8_t reg = 2;
  uint8_t out = 0;
  EXPECT_FALSE(sim.emulated->Tx(0x20, {&reg, 1}, {&out, 1}));
}

TEST(PopulationTest, ParsesTheDocumentedFormat) {
  auto got = ParsePopulation(R"({"modules": [
    {"address": 33, "busyMs": 5, "fault": "bus-fault", "frameErrors": 2, "gear": [
      {"address": 17, "types": [6, 1], "groups": [3, 15], "scenes": {"3": 200, "0": 0},
       "level": 255, "minLevel": 2, "maxLevel": 250, "endlessTypes": true}]},
    {"address": 32}]})");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const auto& m = (*got)[0];
  EXPECT_EQ(m.address, 33);
  EXPECT_EQ(m.busyTime.count(), 5);
  EXPECT_EQ(m.fault, "bus-fault");
  EXPECT_EQ(m.frameErrors, 2);
  ASSERT_EQ(m.gear.size(), 1u);
  const auto& g = m.gear[0];
  EXPECT_EQ(g.shortAddress, 17);
  EXPECT_EQ(g.types, (std::vector<uint8_t>{6, 1}));
  EXPECT_EQ(g.groups, (1u << 3) | (1u << 15));
  EXPECT_EQ(g.scenes[3], 200);
  // Scene 0 at level 0 is still a member; a scene the file leaves out stays at 255, not in the
  // scene.
  EXPECT_EQ(g.scenes[0], 0);
  EXPECT_EQ(g.scenes[1], 255);
  EXPECT_EQ(g.level, 255);
  EXPECT_EQ(g.minLevel, 2);
  EXPECT_EQ(g.maxLevel, 250);
  EXPECT_TRUE(g.endlessTypes);
  EXPECT_EQ((*got)[1].busyTime, SimulatedLW14::kDefaultBusyTime);
  EXPECT_TRUE((*got)[1].gear.empty());
}

TEST(PopulationTest, RefusesWhatItCannotSimulate) {
  // Each text breaks one rule. The gear model uses 254 for no device type and 255 for not in the
  // scene, so neither can be given as a real value, and a minimum above the maximum would leave
  // std::clamp without a defined result.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not JSON", "{"},
      {"no modules", "{}"},
      {"module without address", R"({"modules": [{}]})"},
      {"module address 128", R"({"modules": [{"address": 128}]})"},
      {"module twice", R"({"modules": [{"address": 32}, {"address": 32}]})"},
      {"unknown fault", R"({"modules": [{"address": 32, "fault": "smoke"}]})"},
      {"gear address 64", R"({"modules": [{"address": 32, "gear": [{"address": 64}]}]})"},
      {"gear twice", R"({"modules": [{"address": 32, "gear": [{"address": 1}, {"address": 1}]}]})"},
      {"group 16", R"({"modules": [{"address": 32, "gear": [{"address": 1, "groups": [16]}]}]})"},
      {"scene 16",
       R"({"modules": [{"address": 32, "gear": [{"address": 1, "scenes": {"16": 1}}]}]})"},
      {"scene level 255",
       R"({"modules": [{"address": 32, "gear": [{"address": 1, "scenes": {"1": 255}}]}]})"},
      {"type 254", R"({"modules": [{"address": 32, "gear": [{"address": 1, "types": [254]}]}]})"},
      {"level 1.5", R"({"modules": [{"address": 32, "gear": [{"address": 1, "level": 1.5}]}]})"},
      {"level as text",
       R"({"modules": [{"address": 32, "gear": [{"address": 1, "level": "100"}]}]})"},
      {"min above max",
       R"({"modules": [{"address": 32, "gear": [{"address": 1, "minLevel": 9, "maxLevel": 8}]}]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ParsePopulation(text));
  }
}

TEST(PopulationTest, TheShippedPopulationRegistersBusOne) {
  const char* root = std::getenv("ZORIAN_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  i2c::Registry registry;
  // Shared by reference with the module clock and the client's sleep: waiting in the client moves
  // the modules' time on, so their busy time ends.
  std::chrono::steady_clock::time_point now{};
  auto simulated = RegisterSimulatedDALIBus(
      registry, std::string(root) + "/transceiver-dali/simulation/dali.json", [&] { return now; });
  ASSERT_TRUE(simulated) << simulated.error().message();
  EXPECT_EQ(simulated->modules.size(), 2u);
  auto bus = registry.Open(kLW14BusName);
  ASSERT_TRUE(bus) << bus.error().message();
  ClientImpl client(**bus, 0x21, ClientTiming{.sleep = [&](auto d) { now += d; }});
  std::vector<int> found;
  for (int a = 0; a <= 63; ++a)
    if (client.ReadDeviceStatus(a)) found.push_back(a);
  EXPECT_EQ(found, (std::vector<int>{4, 17, 18}));
  auto types = client.ReadDeviceTypes(18);
  ASSERT_TRUE(types) << types.error().message();
  EXPECT_EQ(*types, (std::vector<uint8_t>{6, 1}));
  // A second registration of the same name is refused.
  EXPECT_FALSE(RegisterSimulatedDALIBus(
      registry, std::string(root) + "/transceiver-dali/simulation/dali.json"));
}

TEST(PopulationTest, FaultsOfTheFileApplyFromTheStart) {
  // A null error means that only a failure is expected, without naming which; the absent module
  // fails the transfer itself.
  const std::vector<std::pair<std::string, const Error*>> cases = {
      {"busy-forever", &ErrTimeout},
      {"bus-fault", &ErrLW14BusFault},
      {"no-answer", &ErrDALIDeviceNotFound},
      {"absent", nullptr},
  };
  for (const auto& [fault, want] : cases) {
    SCOPED_TRACE(fault);
    auto setups = ParsePopulation(R"({"modules": [{"address": 32, "busyMs": 0, "fault": ")" +
                                  fault + R"(", "gear": [{"address": 1}]}]})");
    ASSERT_TRUE(setups) << setups.error().message();
    auto module = BuildModule((*setups)[0]);
    ASSERT_TRUE(module);
    i2c::EmulatedBus bus("1");
    ASSERT_TRUE(bus.Attach(0x20, *module));
    // The busy time is 0, so the sleep can do nothing; the module runs on the steady clock here.
    ClientImpl client(bus, 0x20, ClientTiming{.sleep = [](auto) {}});
    auto got = client.ReadDeviceStatus(1);
    ASSERT_FALSE(got);
    if (want) {
      EXPECT_EQ(got.error(), *want) << got.error().message();
    }
  }
}

TEST(CueTest, RefusesCuesItCannotApply) {
  std::map<uint16_t, std::shared_ptr<SimulatedLW14>> modules{
      {0x21, std::make_shared<SimulatedLW14>(std::vector<ControlGear>{})}};
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not JSON", "{"},
      {"no module", R"({"fault": "bus-fault"})"},
      {"unknown module", R"({"module": 32})"},
      {"unknown fault", R"({"module": 33, "fault": "smoke"})"},
      {"frame of four bytes", R"({"module": 33, "frames": [[1, 2, 3, 4]]})"},
      {"empty frame", R"({"module": 33, "frames": [[]]})"},
      {"byte 256", R"({"module": 33, "frames": [[256, 0]]})"},
      {"negative frame errors", R"({"module": 33, "frameErrors": -1})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ApplyCue(modules, text));
  }
}

TEST(CueTest, RunningModulesTakeCuesFromTheCueFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zorian-dali-cue-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "dali.json") << R"({"modules": [{"address": 33, "busyMs": 0,
        "gear": [{"address": 10, "level": 5}]}]})";
  }
  const auto cue = (dir / kCueFile).string();
  std::chrono::steady_clock::time_point now{};
  i2c::Registry registry;
  auto simulated = RegisterSimulatedDALIBus(
      registry, (dir / "dali.json").string(), [&] { return now; }, cue);
  ASSERT_TRUE(simulated) << simulated.error().message();
  auto bus = registry.Open(kLW14BusName);
  ASSERT_TRUE(bus);
  ClientImpl client(**bus, 0x21, ClientTiming{.sleep = [&](auto d) { now += d; }});

  // The stream closes at the end of the statement, so the whole cue is on disk before the clock
  // moves by kCueInterval and the modules may look for the file again.
  auto send = [&](const std::string& text) {
    std::ofstream(cue) << text;
    now += kCueInterval;
  };
  // 20 is 10 << 1 with the low bit clear: direct arc power 128 to short address 10.
  send(R"({"module": 33, "frames": [[20, 128]]})");
  auto status = client.ReadLW14Status();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status & kLW14StatusByteCount, 2);
  EXPECT_EQ(*client.ReadLW14Command(), (std::array<uint8_t, 3>{20, 128, 0}));
  EXPECT_FALSE(std::filesystem::exists(cue));
  EXPECT_EQ(simulated->modules.at(0x21)->Gear(10)->level, 128);

  send(R"({"module": 33, "fault": "bus-fault"})");
  auto faulted = client.ReadDeviceStatus(10);
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), ErrLW14BusFault);

  // Clears the bus fault as well, or it would still be reported. Each query uses up one damaged
  // answer, so the call after the failed one succeeds only once all ten are spent.
  send(R"({"module": 33, "fault": "none", "frameErrors": 10})");
  auto damaged = client.ReadDeviceStatus(10);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), ErrLW14FrameError);
  EXPECT_TRUE(client.ReadDeviceStatus(10));
  std::filesystem::remove_all(dir);
}

// What the gateway sent is readable outside the daemon: one line per forward
// frame, in order, naming the module; answers read back leave no line.
TEST(FrameLogTest, ForwardFramesOfEveryModuleAreAppendedInOrder) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zorian-dali-frames-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "dali.json") << R"({"modules": [
        {"address": 32, "busyMs": 0, "gear": [{"address": 3}]},
        {"address": 33, "busyMs": 0, "gear": [{"address": 10, "level": 5}]}]})";
  }
  const auto log = (dir / kFrameLogFile).string();
  std::chrono::steady_clock::time_point now{};
  i2c::Registry registry;
  auto simulated = RegisterSimulatedDALIBus(
      registry, (dir / "dali.json").string(), [&] { return now; }, "", log);
  ASSERT_TRUE(simulated) << simulated.error().message();
  auto bus = registry.Open(kLW14BusName);
  ASSERT_TRUE(bus);
  auto sleep = ClientTiming{.sleep = [&](auto d) { now += d; }};
  ClientImpl first(**bus, 0x20, sleep);
  ClientImpl second(**bus, 0x21, sleep);

  ASSERT_TRUE(first.SendDAPCToDevice(3, 127));
  ASSERT_TRUE(second.SendCommandToDevice(10, 5));
  ASSERT_TRUE(second.ReadDeviceActualLevel(10));
  // Read while the bus is still registered, so each line must reach the file by the time its frame
  // has been sent.
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // Stops here if lines are missing, since the checks below index into them; the exact count comes
  // last, after the contents have been compared.
  ASSERT_GE(lines.size(), 3u) << text.str();
  // Short address 3 becomes 3 << 1 = 6, and 127 is 7f.
  EXPECT_EQ(lines[0], "32 06 7f");
  // A command sets the low bit: 10 << 1 | 1 = 21, which is 15 in hexadecimal.
  EXPECT_EQ(lines[1], "33 15 05");
  // The level query is a forward frame too; its answer is not logged.
  EXPECT_EQ(lines[2], "33 15 a0");
  EXPECT_EQ(lines.size(), 3u) << text.str();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorian::dali::sim
