/*
 * Runs ClientImpl against a simulated LW14 module and simulated control gear, without hardware. A
 * typical test sets up the gear, makes one call, and then looks at what left the client: the bytes
 * written to the bus, the frames the module sent, the sleeps asked for and the log lines. The
 * sleep counts matter as much as the results, since each status poll is preceded by one sleep and
 * so shows how far an operation got. The last test covers ModuleClients.
 */
#include "transceiver-dali/daliclient/client_impl.h"

#include <gtest/gtest.h>

#include <thread>

#include "transceiver-dali/daliclient/test_support.h"
#include "transceiver-dali/errors/dali_errors.h"

namespace zorian::dali {
namespace {

using testing::CapturedLog;
using testing::Gear;
using testing::SimulatedModule;
using Bytes = std::vector<uint8_t>;

// The first byte of each expected write is the register number 1, followed by address byte and
// data byte. Group 2 gives 0x80 + 4 = 0x84 for a level, device 63 gives 126 = 0x7E, and device 10
// gives 21 = 0x15 for a command. Scenes 0 and 15 pin both ends of the code range 0x10 to 0x1F.
TEST(ClientImplTest, SendsWriteTheForwardFrameToTheCommandRegister) {
  struct Case {
    const char* name;
    std::function<Status(Client&)> send;
    Bytes written;
  };
  const std::vector<Case> cases = {
      {"scene 3", [](Client& c) { return c.SendScene(3); }, {0x01, 0xFF, 0x13}},
      {"DAPC 100 to group 2",
       [](Client& c) { return c.SendDAPCToGroup(2, 100); },
       {0x01, 0x84, 0x64}},
      {"command 5 to device 10",
       [](Client& c) { return c.SendCommandToDevice(10, 5); },
       {0x01, 0x15, 0x05}},
      {"DAPC 255 to device 63",
       [](Client& c) { return c.SendDAPCToDevice(63, 255); },
       {0x01, 0x7E, 0xFF}},
      {"command 0 to group 15",
       [](Client& c) { return c.SendCommandToGroup(15, 0); },
       {0x01, 0x9F, 0x00}},
      {"DAPC 0 broadcast", [](Client& c) { return c.SendDAPCBroadcast(0); }, {0x01, 0xFE, 0x00}},
      {"command 5 broadcast",
       [](Client& c) { return c.SendCommandBroadcast(5); },
       {0x01, 0xFF, 0x05}},
      {"scene 0", [](Client& c) { return c.SendScene(0); }, {0x01, 0xFF, 0x10}},
      {"scene 15", [](Client& c) { return c.SendScene(15); }, {0x01, 0xFF, 0x1F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedModule sim;
    auto client = sim.client();
    ASSERT_TRUE(c.send(*client)) << c.send(*client).error().message();
    // Comparing with a one-element list also proves that a send writes its frame once.
    EXPECT_EQ(sim.bus->FrameWrites(), std::vector<Bytes>{c.written});
  }
}

// Covers the values just outside each range, and large ones that would look valid once cut to a
// byte: level 70000 would become 112 and level 256 would become 0.
TEST(ClientImplTest, NumbersOutOfRangeAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<Status(Client&)> call;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"DAPC to device 64", [](Client& c) { return c.SendDAPCToDevice(64, 1); },
       ErrInvalidDALIDeviceAddress},
      {"DAPC to device -1", [](Client& c) { return c.SendDAPCToDevice(-1, 1); },
       ErrInvalidDALIDeviceAddress},
      // 300 cut to a byte would be device 44.
      {"command to device 300", [](Client& c) { return c.SendCommandToDevice(300, 5); },
       ErrInvalidDALIDeviceAddress},
      {"command to group 16", [](Client& c) { return c.SendCommandToGroup(16, 5); },
       ErrInvalidDALIGroupAddress},
      {"DAPC to group -1", [](Client& c) { return c.SendDAPCToGroup(-1, 5); },
       ErrInvalidDALIGroupAddress},
      {"scene 16", [](Client& c) { return c.SendScene(16); }, ErrInvalidDALISceneNumber},
      {"scene -1", [](Client& c) { return c.SendScene(-1); }, ErrInvalidDALISceneNumber},
      {"DAPC level 256", [](Client& c) { return c.SendDAPCBroadcast(256); }, ErrInvalidDALILevel},
      {"DAPC level 70000", [](Client& c) { return c.SendDAPCToDevice(1, 70000); },
       ErrInvalidDALILevel},
      {"DAPC level -1", [](Client& c) { return c.SendDAPCToGroup(1, -1); }, ErrInvalidDALILevel},
      {"command 300", [](Client& c) { return c.SendCommandToDevice(1, 300); },
       ErrInvalidDALICommand},
      {"command -1", [](Client& c) { return c.SendCommandBroadcast(-1); }, ErrInvalidDALICommand},
      {"command 256 to a group", [](Client& c) { return c.SendCommandToGroup(0, 256); },
       ErrInvalidDALICommand},
      {"status of device 64",
       [](Client& c) -> Status {
         // TRY passes the error on and drops the value, which fits the reader into the Status
         // signature of the table.
         TRY(c.ReadDeviceStatus(64));
         return ok();
       },
       ErrInvalidDALIDeviceAddress},
      {"types of device 300",
       [](Client& c) -> Status {
         TRY(c.ReadDeviceTypes(300));
         return ok();
       },
       ErrInvalidDALIDeviceAddress},
      {"toggle device 64",
       [](Client& c) -> Status {
         TRY(c.ToggleDeviceState(64));
         return ok();
       },
       ErrInvalidDALIDeviceAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Device 44 exists so that an address of 300 cut to a byte would find a lamp to act on.
    SimulatedModule sim({Gear(44)});
    auto client = sim.client();
    auto got = c.call(*client);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error().message();
    EXPECT_TRUE(sim.bus->FrameWrites().empty());
    // No sleep means that not even a status poll took place: the check comes before the ready
    // wait.
    EXPECT_TRUE(sim.sleeps.empty());
  }
}

// With no type or a single one, the first answer settles the matter and no follow-up query is
// sent. With two types the first answer is 255, and the follow-ups return 6, 1 and the closing
// 254, hence three queries for two types.
TEST(ClientImplTest, DeviceTypesFollowTheNextDeviceTypeList) {
  struct Case {
    const char* name;
    std::vector<uint8_t> types;
    std::vector<DALIDeviceType> want;
    int nextQueries;
  };
  const std::vector<Case> cases = {
      {"no type", {}, {}, 0},
      {"one type", {6}, {6}, 0},
      {"two types", {6, 1}, {6, 1}, 3},
      {"three types", {1, 6, 8}, {1, 6, 8}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gear = Gear(7);
    gear.types = c.types;
    SimulatedModule sim({gear});
    auto got = sim.client()->ReadDeviceTypes(7);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    int next = 0;
    // 15 is the command address byte of device 7 (2 * 7 + 1); each matching frame adds one to the
    // count.
    for (const auto& f : sim.module->SentFrames()) next += f[0] == 15 && f[1] == 0xA7;
    EXPECT_EQ(next, c.nextQueries);
  }
}

// The gear keeps answering with types and never sends 254, so the limit in ReadDeviceTypes is what
// ends the loop.
TEST(ClientImplTest, DeviceThatNeverEndsItsTypeListIsCutOffAfter32Answers) {
  auto gear = Gear(7);
  gear.types = {6, 1};
  gear.endlessTypes = true;
  SimulatedModule sim({gear});
  auto got = sim.client()->ReadDeviceTypes(7);
  ASSERT_FALSE(got);
  // Needs is() because the client wraps this error with a message of its own.
  EXPECT_TRUE(is(got.error(), ErrInvalidDALIDeviceType)) << got.error().message();
  int next = 0;
  for (const auto& f : sim.module->SentFrames()) next += f[1] == 0xA7;
  EXPECT_EQ(next, ClientImpl::kMaxNextDeviceTypes);
}

// The low byte of groups holds groups 0 to 7 and the high byte 8 to 15. 0x8100 sets bits 0 and 7
// of the high half, giving 8 and 15. 0x0280 lists 9 before 7, because the order follows the bit
// within each half (1 before 7), not the group number.
TEST(ClientImplTest, GroupsComeInterleavedLowAndHighHalf) {
  struct Case {
    const char* name;
    uint16_t groups;
    std::vector<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"answers 0x03 and 0x01", 0x0103, {0, 8, 1}},
      {"none", 0, {}},
      {"all", 0xFFFF, {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15}},
      {"high half only", 0x8100, {8, 15}},
      {"7 and 9", 0x0280, {9, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gear = Gear(3);
    gear.groups = c.groups;
    SimulatedModule sim({gear});
    auto got = sim.client()->ReadDeviceGroups(3);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ClientImplTest, ScenesLeaveOutThoseAnswered255) {
  auto gear = Gear(3);
  // Level 0 is a real scene level and must show up in the result, unlike 255.
  gear.scenes[0] = 0;
  gear.scenes[3] = 128;
  gear.scenes[15] = 254;
  SimulatedModule sim({gear});
  auto got = sim.client()->ReadDeviceScenes(3);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::map<uint8_t, uint8_t>{{0, 0}, {3, 128}, {15, 254}}));
  std::vector<uint8_t> queries;
  for (const auto& f : sim.module->SentFrames()) queries.push_back(f[1]);
  std::vector<uint8_t> want;
  for (uint8_t s = 0; s < 16; ++s) want.push_back(0xB0 + s);
  // All 16 scenes are asked once, in rising order, whether the device is in them or not.
  EXPECT_EQ(queries, want);
}

// 1 and 254 are the outermost levels that count as on, next to the two special values 0 and 255.
TEST(ClientImplTest, ActualLevelIsOnUnlessZeroOr255) {
  const std::vector<std::pair<uint8_t, bool>> cases = {
      {0, false}, {255, false}, {1, true}, {254, true}, {128, true}};
  for (const auto& [level, on] : cases) {
    SCOPED_TRACE(level);
    SimulatedModule sim({Gear(9, level)});
    auto got = sim.client()->ReadDeviceActualLevel(9);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->level, level);
    EXPECT_EQ(got->on, on);
  }
}

// An unknown level (255) is treated like off, so the device gets command 5 and ends at 254, the
// simulated gear's maximum. Level 1, however dim, counts as on and is switched off.
TEST(ClientImplTest, ToggleSwitchesOffWhatIsOnAndOnWhatIsNot) {
  struct Case {
    uint8_t level;
    bool turnedOn;
    uint8_t command;
    uint8_t levelAfter;
  };
  const std::vector<Case> cases = {
      {255, true, 5, 254}, {1, false, 0, 0}, {0, true, 5, 254}, {254, false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    SimulatedModule sim({Gear(12, c.level)});
    auto got = sim.client()->ToggleDeviceState(12);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.turnedOn);
    auto frames = sim.module->SentFrames();
    ASSERT_EQ(frames.size(), 2u);
    // 25 is the command address byte of device 12 (2 * 12 + 1). The level query must come first,
    // since its answer decides which command follows.
    EXPECT_EQ(frames[0], (std::array<uint8_t, 2>{25, 0xA0}));
    EXPECT_EQ(frames[1], (std::array<uint8_t, 2>{25, c.command}));
    EXPECT_EQ(sim.module->Gear(12)->level, c.levelAfter);
  }
}

// The rows around the limit matter most. After 9 errors the tenth attempt still succeeds. With 10
// errors the attempts are used up, and the warning is logged after the last one too, so there are
// 10 warnings. With 11 the result is the same and one injected error is left unused.
TEST(ClientImplTest, FrameErrorsAreRetriedUpToTenAttemptsInAll) {
  struct Case {
    int frameErrors;
    bool succeeds;
    int warnings;
  };
  const std::vector<Case> cases = {
      {0, true, 0}, {3, true, 3}, {9, true, 9}, {10, false, 10}, {11, false, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frameErrors);
    CapturedLog log;
    SimulatedModule sim({Gear(5, 77)});
    sim.module->InjectFrameErrors(c.frameErrors);
    auto got = sim.client()->ReadDeviceActualLevel(5);
    EXPECT_EQ(bool(got), c.succeeds);
    if (got) {
      EXPECT_EQ(got->level, 77);
    } else {
      EXPECT_EQ(got.error(), ErrLW14FrameError);
    }
    auto lines = log.Lines("frame error, retrying");
    ASSERT_EQ(static_cast<int>(lines.size()), c.warnings);
    for (int i = 0; i < c.warnings; ++i) {
      // Attempts are numbered from 0 in the log, so the last possible line reads 9/10.
      EXPECT_NE(
          lines[i].find(fmt::format("dali client: bus 0x20: frame error, retrying: {}/10", i)),
          std::string::npos)
          << lines[i];
    }
    // One frame per attempt: 3 errors give 4 frames, while 10 and 11 both stop at 10.
    EXPECT_EQ(static_cast<int>(sim.module->SentFrames().size()), std::min(c.frameErrors + 1, 10));
  }
}

TEST(ClientImplTest, QueriesLogTheDumpAndTheAnswer) {
  CapturedLog log;
  SimulatedModule sim({Gear(6, 42)});
  // Leaves an older frame in the command register before the query. It has to appear in the dump
  // as 20 128 0 and must not be taken for the answer, which is 42.
  sim.module->ReceiveFrame({0x14, 0x80, 0x00});
  ASSERT_TRUE(sim.client()->ReadDeviceActualLevel(6));
  EXPECT_EQ(log.Lines("command dump: [20 128 0]").size(), 1u);
  EXPECT_EQ(log.Lines("dali client: addr 6: query 0xa0: result: [42 0 0]").size(), 1u);
  EXPECT_FALSE(log.Lines("wait for valid data: status: 0x9").empty());
}

// Device 2 is not among the gear, so the status after the query is zero. The error is not retried,
// or the list of sleeps would be longer.
TEST(ClientImplTest, NoAnswerAtTheFirstPollIsDeviceNotFoundAfterOnePoll) {
  SimulatedModule sim({Gear(1)});
  auto got = sim.client()->ReadDeviceStatus(2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrDALIDeviceNotFound);
  // One poll each: the command dump's ready wait, the query's ready wait and
  // the answer wait.
  EXPECT_EQ(sim.sleeps, (std::vector<long>{10, 10, 10}));
}

// The frames column tells where the operation stopped. A busy, faulty or absent module already
// fails in the ready wait of the command dump, before the query is written. With silent gear the
// query does go out, once, and is not repeated.
TEST(ClientImplTest, ModuleFaultsEndTheOperationWithTheirErrors) {
  struct Case {
    const char* name;
    std::function<void(SimulatedModule&)> cue;
    const Error* want;  // null: the transfer's own error
    size_t frames;
  };
  const std::vector<Case> cases = {
      {"busy for ever", [](SimulatedModule& s) { s.module->SetBusyForEver(true); }, &ErrTimeout, 0},
      {"bus fault", [](SimulatedModule& s) { s.module->SetBusFault(true); }, &ErrLW14BusFault, 0},
      {"no gear answers", [](SimulatedModule& s) { s.module->SetNoAnswer(true); },
       &ErrDALIDeviceNotFound, 1},
      {"no module", [](SimulatedModule& s) { s.module->SetAbsent(true); }, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedModule sim({Gear(4, 100)});
    c.cue(sim);
    auto got = sim.client()->ReadDeviceActualLevel(4);
    ASSERT_FALSE(got);
    if (c.want) {
      EXPECT_EQ(got.error(), *c.want) << got.error().message();
    } else {
      // A failed transfer reaches the caller with its own message; the client does not translate
      // it.
      EXPECT_EQ(got.error().message(), "simulated LW14: address not acknowledged");
    }
    EXPECT_EQ(sim.module->SentFrames().size(), c.frames);
  }
}

// The DAPC never gets past the ready wait, so 100 sleeps of 10 ms are recorded and no frame is
// written. The client keeps no trace of the failure, which the second send shows.
TEST(ClientImplTest, ReadyWaitGivesUpAfterOneHundredPolls) {
  CapturedLog log;
  SimulatedModule sim;
  sim.module->SetBusyForEver(true);
  auto client = sim.client();
  auto got = client->SendDAPCToDevice(1, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrTimeout);
  EXPECT_EQ(sim.sleeps, std::vector<long>(100, 10));
  EXPECT_TRUE(sim.bus->FrameWrites().empty());
  EXPECT_EQ(log.Lines("dali bus addr 0x20 timeout (ready): status: 0x40").size(), 1u);

  // The next operation starts afresh.
  sim.module->SetBusyForEver(false);
  EXPECT_TRUE(client->SendDAPCToDevice(1, 10));
}

TEST(ClientImplTest, AnswerWaitGivesUpAfterOneHundredPollsWithoutAnswerOrSilence) {
  CapturedLog log;
  SimulatedModule sim({Gear(4, 100)});
  bool queried = false;
  sim.bus->statusFilter = [&](uint8_t) -> std::optional<uint8_t> {
    // Starts to replace the status once the query frame has gone out, so the two ready waits
    // before it pass normally.
    if (!queried && !sim.module->SentFrames().empty()) queried = true;
    // Contains no fault or frame error bit and neither bit of 0x09, and is not zero, so none of
    // the early exits of waitForValidData applies.
    if (queried) return 0x02;  // two bytes held, no valid answer
    return std::nullopt;
  };
  auto got = sim.client()->ReadDeviceStatus(4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrTimeout);
  // One poll for the dump's ready wait, one for the query's, then the 100 of the answer wait.
  EXPECT_EQ(sim.sleeps.size(), 102u);
  EXPECT_EQ(log.Lines("dali bus addr 0x20 timeout (valid data): status: 0x2").size(), 1u);
}

TEST(ClientImplTest, BusyModuleIsWaitedFor) {
  SimulatedModule sim({Gear(4, 100)}, std::chrono::milliseconds(35));
  auto client = sim.client();
  ASSERT_TRUE(client->SendDAPCToDevice(4, 50));
  auto level = client->ReadDeviceActualLevel(4);
  ASSERT_TRUE(level) << level.error().message();
  EXPECT_EQ(level->level, 50);
  // The DAPC's busy time is waited out before the next frame goes.
  EXPECT_GE(sim.sleeps.size(), 4u + 3u);
}

TEST(ClientImplTest, RegisterReadsGiveStatusAndLastFrame) {
  SimulatedModule sim({Gear(10)});
  auto client = sim.client();
  // A frame from elsewhere on the DALI bus: 0x14 is 2 * 10, a direct level for device 10, and 0x80
  // is that level. The simulated gear obeys it, as the last check shows.
  sim.module->ReceiveFrame({0x14, 0x80});
  auto status = client->ReadLW14Status();
  ASSERT_TRUE(status) << status.error().message();
  // The status read leaves the frame in place; it is the command register read below that takes it
  // away.
  EXPECT_EQ(*status & kLW14StatusByteCount, 2);
  auto frame = client->ReadLW14Command();
  ASSERT_TRUE(frame) << frame.error().message();
  // The received frame has two bytes, so the third stays zero.
  EXPECT_EQ(*frame, (std::array<uint8_t, 3>{0x14, 0x80, 0x00}));
  // Read once, the frame no longer shows in the status.
  EXPECT_EQ(*client->ReadLW14Status() & kLW14StatusByteCount, 0);
  EXPECT_EQ(sim.module->Gear(10)->level, 0x80);
}

// Eight devices hold the levels 10 to 17, so an answer that reached the wrong thread would show as
// a wrong number. The commands mixed in between check that a send cannot break into another
// caller's query and answer.
TEST(ClientImplTest, ConcurrentCallersOfOneModuleGetTheirOwnAnswers) {
  std::vector<sim::ControlGear> gear;
  for (uint8_t a = 0; a < 8; ++a) gear.push_back(Gear(a, 10 + a));
  SimulatedModule sim(gear, std::chrono::milliseconds(0));
  // The sleeper does nothing, so the 800 operations (8 threads, 50 rounds, two calls each) run
  // without real waiting.
  ClientImpl client(*sim.bus, SimulatedModule::kAddress, ClientTiming{.sleep = [](auto) {}});
  // Atomic because all the threads add to it; the test checks it after they have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int a = 0; a < 8; ++a) {
    // The number is captured by value, since the loop changes its variable while the threads are
    // already running.
    threads.emplace_back([&, a] {
      for (int i = 0; i < 50; ++i) {
        auto level = client.ReadDeviceActualLevel(a);
        if (!level || level->level != 10 + a) ++wrong;
        if (!client.SendCommandToDevice(a, 7)) ++wrong;  // STEP UP: the simulated gear ignores it
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// The same address must give the same pointer, as the lock inside the client is what keeps two
// users of a module apart. 0x21 needs no simulated module, because For does not touch the bus.
// 0x80 is the first address beyond 7 bits.
TEST(ModuleClientsTest, OneClientPerModuleAddress) {
  SimulatedModule sim;
  ModuleClients clients(*sim.bus);
  auto a = clients.For(0x20);
  auto again = clients.For(0x20);
  auto other = clients.For(0x21);
  ASSERT_TRUE(a && again && other);
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *other);
  EXPECT_FALSE(clients.For(0x80));
  EXPECT_FALSE(clients.For(-1));
}

}  // namespace
}  // namespace zorian::dali
