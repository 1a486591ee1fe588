/*
 * Tests the transport at three levels. BuildCommandPacket and VerifyAnswer are checked as plain
 * functions on literal bytes, then the I2C client runs against a bus double that records each
 * transfer, and last the device's InfoRevision runs against a simulated board that can inject
 * faults. The waits are captured instead of slept, so the tests compare the exact schedule in
 * milliseconds and still run fast. The log text is checked as well, because after the last retry
 * the returned error no longer names the cause.
 */
#include <gtest/gtest.h>

#include "core/pkg/cryptochip/atecc608b_client.h"
#include "core/pkg/cryptochip/test_support.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "test/support/captured_log.h"

namespace zorian::cryptochip {
namespace {

using testing::SimulatedBoard;
using zorian::testing::CapturedLog;
using Bytes = std::vector<uint8_t>;

// Appends the checksum over every byte given, count byte included. The count in the input must
// already allow for the two bytes added here: {0x04, 0x00} becomes a four-byte packet.
Bytes withCrc(Bytes b) {
  auto crc = CRC16(b, kCrcPolynomial);
  b.push_back(crc[0]);
  b.push_back(crc[1]);
  return b;
}

// Records every transfer; answers reads from a queue.
class RecordingBus : public i2c::Bus {
 public:
  struct Tx {
    uint16_t address;
    Bytes write;
    size_t readLen;
  };
  // A transfer with an empty read span is a pure write and uses up no queued answer. The transfer
  // is logged before the answer is looked up, so a read that fails still shows in the log. A
  // queued answer shorter than the read is filled up with zeros, a longer one is cut.
  Status Tx(uint16_t address, std::span<const uint8_t> write, std::span<uint8_t> read) override {
    log.push_back({address, {write.begin(), write.end()}, read.size()});
    if (read.empty()) return ok();
    if (reads.empty()) return fail("nothing to read");
    Bytes next = reads.front();
    reads.erase(reads.begin());
    for (size_t i = 0; i < read.size(); ++i) read[i] = i < next.size() ? next[i] : 0;
    return ok();
  }
  Status SetSpeed(uint32_t) override { return ok(); }
  Status Close() override { return ok(); }
  std::string Name() const override { return "recording"; }

  // The word struct is needed here, because the member function Tx hides the type of the same
  // name.
  std::vector<struct Tx> log;
  std::vector<Bytes> reads;
};

// The count byte counts itself and the checksum: 1 + opcode + param1 + 2 for param2 + 2 for the
// CRC gives 7 without data and 39 with a 32-byte digest. The table holds its CRC bytes as
// literals, which pins their order on the wire.
TEST(CommandPacketTest, ExactWireBytes) {
  struct Case {
    const char* name;
    uint8_t opcode, param1;
    std::array<uint8_t, 2> param2;
    Bytes data;
    Bytes want;
  } cases[] = {
      {"info revision", 0x30, 0x00, {0x00, 0x00}, {}, {0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5D}},
      {"slot-8 read", 0x02, 0x82, {0x40, 0x00}, {}, {0x07, 0x02, 0x82, 0x40, 0x00, 0x09, 0xA4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildCommandPacket(c.opcode, c.param1, c.param2, c.data), c.want);
  }
  Bytes digest(32, 0xAB);
  auto nonce = BuildCommandPacket(0x16, 0x03, {0, 0}, digest);
  ASSERT_EQ(nonce.size(), 39u);
  EXPECT_EQ(nonce[0], 39);
  EXPECT_EQ(nonce, withCrc([&] {
              Bytes b{39, 0x16, 0x03, 0, 0};
              b.insert(b.end(), digest.begin(), digest.end());
              return b;
            }()));
}

// A status is recognized only in a four-byte packet. In the five-byte row 0x0F is plain data,
// although the same value alone means an execution error. The last two rows damage only the
// checksum of the usual wake answer, once in value and once in byte order.
TEST(VerifyAnswerTest, Table) {
  struct Case {
    const char* name;
    Bytes answer;
    Bytes want;
    const char* error;
  } cases[] = {
      {"usual wake answer", {0x04, 0x11, 0x33, 0x43}, {0x11}, nullptr},
      {"success status", withCrc({0x04, 0x00}), {0x00}, nullptr},
      {"watchdog status counts as success", withCrc({0x04, 0xEE}), {0xEE}, nullptr},
      {"execution error", withCrc({0x04, 0x0F}), {}, "execution error"},
      {"parse error", withCrc({0x04, 0x03}), {}, "parse error"},
      {"miscompare", withCrc({0x04, 0x01}), {}, "checkmac or verify miscompare"},
      {"ECC fault", withCrc({0x04, 0x05}), {}, "ECC fault"},
      {"self test", withCrc({0x04, 0x07}), {}, "self test error"},
      {"health test", withCrc({0x04, 0x08}), {}, "health test error"},
      {"communications", withCrc({0x04, 0xFF}), {}, "CRC or other communications error"},
      {"unknown status", withCrc({0x04, 0x2A}), {}, "invalid status/error code: 2a"},
      {"data packet is never a status", withCrc({0x05, 0x0F, 0x2A}), {0x0F, 0x2A}, nullptr},
      {"seven-byte answer",
       withCrc({0x07, 0x00, 0x00, 0x60, 0x02}),
       {0x00, 0x00, 0x60, 0x02},
       nullptr},
      {"too short", {0x03, 0x00, 0x00}, {}, "invalid response, got less than 4 bytes"},
      {"empty", {}, {}, "invalid response, got less than 4 bytes"},
      {"wrong checksum", {0x04, 0x11, 0x33, 0x44}, {}, "checksum verification failure"},
      {"checksum bytes swapped", {0x04, 0x11, 0x43, 0x33}, {}, "checksum verification failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyAnswer(c.answer);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ClientI2CTest, OneExchangeOnTheBus) {
  auto bus = std::make_shared<RecordingBus>();
  // Answers in the order the client reads them: the wake answer, the count byte alone, then the
  // whole packet. The count byte comes twice, since the client reads one byte to learn the length
  // and then reads all 7 bytes from the start.
  bus->reads = {{0x04, 0x11, 0x33, 0x43}, {0x07}, withCrc({0x07, 0x00, 0x00, 0x60, 0x02})};
  std::vector<long> waits;
  Timing timing;
  timing.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d.count()); };
  ATECC608BClientI2C client(bus, 0x60, timing);
  auto answer = client.ExecuteCommand(0x30, 0x00, {0x00, 0x00}, {});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, (Bytes{0x00, 0x00, 0x60, 0x02}));
  ASSERT_EQ(bus->log.size(), 6u);
  struct Want {
    Bytes write;
    size_t readLen;
  } want[] = {
      {{0x00, 0x00}, 0}, {{0x00}, 4}, {{0x03, 0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5D}, 0},
      {{0x03}, 1},       {{0x03}, 7}, {{0x02}, 0},
  };
  for (size_t i = 0; i < bus->log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bus->log[i].address, 0x60);
    EXPECT_EQ(bus->log[i].write, want[i].write);
    EXPECT_EQ(bus->log[i].readLen, want[i].readLen);
  }
  // One wait after the wake and one for the execution; a successful exchange adds no retry wait.
  EXPECT_EQ(waits, (std::vector<long>{130, 250}));
}

// A wake answer that fails its checksum ends the attempt after the wake write and the four-byte
// read, so neither a command nor an idle follows. A single attempt keeps retries from adding
// transfers to the log.
TEST(ClientI2CTest, FailedWakeSkipsIdle) {
  auto bus = std::make_shared<RecordingBus>();
  bus->reads = {{0x04, 0x11, 0x33, 0x44}};  // bad CRC on the wake answer
  Timing timing;
  timing.attempts = 1;
  timing.sleep = [](std::chrono::milliseconds) {};
  ATECC608BClientI2C client(bus, 0x60, timing);
  EXPECT_FALSE(client.ExecuteCommand(0x30, 0x00, {0x00, 0x00}, {}));
  ASSERT_EQ(bus->log.size(), 2u);
  EXPECT_EQ(bus->log[1].write, (Bytes{0x00}));
}

// The waits tell where an attempt failed. A silent chip costs 130 and the 250 retry wait, while a
// bad checksum or error status shows up only after the execution wait and costs 130, 250, 250. The
// retry wait also follows the last failed attempt, so four bad checksums give twelve waits.
TEST(ClientI2CTest, RetryTable) {
  using Fault = SimulatedATECC608B::Fault;
  struct Case {
    const char* name;
    Fault fault;
    // How many exchanges carry the fault; -1 keeps it for good.
    int exchanges;
    uint8_t status;
    bool succeeds;
    int wakes;
    std::vector<long> waits;
  } cases[] = {
      {"no fault", Fault::None, 0, 0, true, 1, {130, 250}},
      {"never answers", Fault::NoAnswer, -1, 0, false, 4, {130, 250, 130, 250, 130, 250, 130, 250}},
      {"answers on the fourth attempt",
       Fault::NoAnswer,
       3,
       0,
       true,
       4,
       {130, 250, 130, 250, 130, 250, 130, 250}},
      {"silent four times",
       Fault::NoAnswer,
       4,
       0,
       false,
       4,
       {130, 250, 130, 250, 130, 250, 130, 250}},
      {"bad checksum twice",
       Fault::BadCrc,
       2,
       0,
       true,
       3,
       {130, 250, 250, 130, 250, 250, 130, 250}},
      {"bad checksum always",
       Fault::BadCrc,
       -1,
       0,
       false,
       4,
       {130, 250, 250, 130, 250, 250, 130, 250, 250, 130, 250, 250}},
      {"execution error always",
       Fault::Status,
       -1,
       0x0F,
       false,
       4,
       {130, 250, 250, 130, 250, 250, 130, 250, 250, 130, 250, 250}},
      {"unknown status once", Fault::Status, 1, 0x2A, true, 2, {130, 250, 250, 130, 250}},
      {"after-wake status is success", Fault::Status, -1, 0x11, true, 1, {130, 250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new board for each case, so that the wake count and the recorded waits start from nothing.
    SimulatedBoard board;
    board.chip->InjectFault(c.fault, c.exchanges, c.status);
    auto dev = board.device();
    auto rev = dev->InfoRevision();
    EXPECT_EQ(bool(rev), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(rev.error().message(), "error communicating with atecc after retries");
    }
    EXPECT_EQ(board.chip->WakeCount(), c.wakes);
    EXPECT_EQ(board.waits, c.waits);
  }
}

// The attempt number in the log starts at 0, so four attempts read 0/4 to 3/4, and the last
// failure is logged as a retry too.
TEST(ClientI2CTest, RetriesAreLoggedAtErrorLevel) {
  CapturedLog log;
  SimulatedBoard board;
  board.chip->InjectFault(SimulatedATECC608B::Fault::NoAnswer);
  auto dev = board.device();
  EXPECT_FALSE(dev->InfoRevision());
  auto lines = log.Lines("error communicating with atecc, retrying");
  ASSERT_EQ(lines.size(), 4u) << log.Text();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(lines[i].find(fmt::format("retrying {}/4: atecc608b: no acknowledge", i)),
              std::string::npos)
        << lines[i];
  }
}

// The byte lists are decimal and the register lines hexadecimal: [4 17 51 67] and 0x04113343 are
// the same wake answer. Some of the wanted strings stop early and so match only the start of the
// logged bytes.
TEST(ClientI2CTest, ExchangeIsLogged) {
  CapturedLog log;
  SimulatedBoard board;
  auto dev = board.device();
  ASSERT_TRUE(dev->InfoRevision());
  std::string text = log.Text();
  for (const char* want :
       {"wake result: [4 17 51 67]", "i2c: sent data: [7 48 0 0 0 3 93]",
        "i2c: received data: [7 0 0 96 2", "I2C write addr:0x60 reg:0x3 val:0x07300000",
        "I2C read addr:0x60 reg:0x0", "I2C read: 0x04113343"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zorian::cryptochip
