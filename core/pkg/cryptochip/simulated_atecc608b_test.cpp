/*
 * Drives the simulated chip through the driver's own client and device classes, so packets,
 * checksums and answers are tested from both ends of the bus. Tests on a SimulatedBoard send
 * commands through a device or a raw command client, then compare the result with what the chip
 * object behind the bus holds or has received. Tests of single refused commands read the cause
 * from the retry line in the captured log. The blank-chip test wires its own bus and runs one
 * ordered script, because each lock changes what later commands may do.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/crypto/hex.h"
#include "core/pkg/cryptochip/chip_configuration.h"
#include "core/pkg/cryptochip/test_support.h"
#include "test/support/captured_log.h"

namespace zorian::cryptochip {
namespace {

using testing::SimulatedBoard;
using zorian::testing::CapturedLog;
using Bytes = std::vector<uint8_t>;

TEST(SimulatedChipTest, WireBytesOfInfoAndSlot8Read) {
  SimulatedBoard board;
  auto dev = board.device();
  ASSERT_TRUE(dev->InfoRevision());
  auto slot8 = dev->ReadGeneralData(0, 32);
  ASSERT_TRUE(slot8) << slot8.error().message();
  // CommandPackets returns a copy, so the word read further down does not change the count of two.
  auto packets = board.chip->CommandPackets();
  ASSERT_EQ(packets.size(), 2u);
  // The first byte counts the whole packet, itself and the two CRC bytes included: 1 + opcode +
  // param1 + 2 of param2 + 2 of CRC = 7.
  EXPECT_EQ(packets[0], (Bytes{0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5D}));
  // 0x82 is the 32-byte flag 0x80 with zone 2 (data), and address 0x40 is slot 8 shifted left by
  // three (8 * 8 = 64), block 0.
  EXPECT_EQ(packets[1], (Bytes{0x07, 0x02, 0x82, 0x40, 0x00, 0x09, 0xA4}));
  EXPECT_EQ(Bytes(slot8->begin(), slot8->begin() + 6), (Bytes{0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}));
  EXPECT_EQ(std::string(slot8->begin() + 8, slot8->begin() + 10), "06");
  // Offset and length count bytes within the slot: offset 4 skips 1A 2B 3C 4D, so the answer
  // starts with the 5E 6F checked above.
  auto word = dev->ReadGeneralData(4, 4);
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, (Bytes{0x5E, 0x6F, 0x00, 0x00}));
}

TEST(SimulatedChipTest, RevisionAndConnection) {
  SimulatedBoard board;
  auto dev = board.device();
  auto check = dev->CheckConnection();
  EXPECT_TRUE(check.valid);
  // Only the third byte matters for the message below, which prints decimal: 0x50 appears as 80.
  // The chip still answers, so the check must report it connected but not valid.
  board.chip->SetRevision({0x00, 0x00, 0x50, 0x00});
  check = dev->CheckConnection();
  EXPECT_FALSE(check.valid);
  EXPECT_TRUE(check.connected);
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.error->message(), "invalid revision: [0 0 80 0]");
  // The default of -1 exchanges keeps the fault in place for every retry; a fault of one exchange
  // could be hidden by a second attempt.
  board.chip->InjectFault(SimulatedATECC608B::Fault::NoAnswer);
  check = dev->CheckConnection();
  EXPECT_FALSE(check.connected);
}

TEST(SimulatedChipTest, SignatureVerifiesUnderGenKeyPublicKey) {
  SimulatedBoard board;
  auto dev = board.device();
  auto pub = dev->GeneratePublicKey(0);
  ASSERT_TRUE(pub) << pub.error().message();
  ASSERT_EQ(pub->size(), 64u);
  // GenKey answers X followed by Y, 32 bytes each, without a leading format byte, so the key is
  // rebuilt by splitting the answer in half.
  crypto::EcPublicKey key{
      "P-256", {pub->begin(), pub->begin() + 32}, {pub->begin() + 32, pub->end()}};
  EXPECT_EQ(key, board.chip->PublicKey());
  const std::string message = "device token";
  auto digest = crypto::Sha256(Bytes(message.begin(), message.end()));
  auto sig = dev->SignPrimaryECC(digest);
  ASSERT_TRUE(sig) << sig.error().message();
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_TRUE(crypto::VerifyDigest(key, digest, *sig));
  // The same signature must fail for a different digest; otherwise a verifier that accepts
  // everything would pass the check above.
  auto other = crypto::Sha256(Bytes{1, 2, 3});
  EXPECT_FALSE(crypto::VerifyDigest(key, other, *sig));
}

TEST(SimulatedChipTest, DeviceStateFollowsTempKey) {
  SimulatedBoard board;
  // Two clients open the same bus and so reach the same chip: this one loads the TempKey, the
  // device below only asks for the state.
  ATECC608BClientI2C client(*board.registry.Open("sim"), 0x60, board.timing());
  ATECC608BDevice dev(
      std::make_unique<ATECC608BClientI2C>(*board.registry.Open("sim"), 0x60, board.timing()));
  auto before = dev.InfoDeviceState();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->TempKeyValid());
  Bytes digest(32, 0x42);
  // Nonce in mode 0x03 takes the 32 bytes as they are. No Sign follows, so the value is still in
  // the chip when the next Info asks for it.
  ASSERT_TRUE(client.ExecuteCommand(0x16, 0x03, {0, 0}, digest));
  auto after = dev.InfoDeviceState();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->TempKeyValid());
}

TEST(SimulatedChipTest, SignWithoutNonceIsAnExecutionError) {
  SimulatedBoard board;
  Timing timing = board.timing();
  // One attempt keeps the refused command from being repeated, and the log then counts it as 0/1.
  timing.attempts = 1;
  ATECC608BClientI2C client(*board.registry.Open("sim"), 0x60, timing);
  CapturedLog log;
  // Sign uses the digest that an earlier Nonce left in TempKey. The board is new, so there is none
  // and the chip has nothing to sign.
  auto sig = client.ExecuteCommand(0x41, 0x80, {0, 0}, {});
  ASSERT_FALSE(sig);
  EXPECT_NE(log.Text().find("retrying 0/1: execution error"), std::string::npos);
}

// Parse errors stand for commands the chip cannot interpret, execution errors for well-formed ones
// it cannot carry out. In the cases, param2 is low byte first: {1, 0} names slot 1, which holds no
// key, and {0x38, 0} is slot 7 (7 * 8 = 56).
TEST(SimulatedChipTest, CommandsTheChipRefuses) {
  struct Case {
    const char* name;
    uint8_t opcode, param1;
    std::array<uint8_t, 2> param2;
    Bytes data;
    const char* error;
  } cases[] = {
      {"unknown opcode", 0x99, 0x00, {0, 0}, {}, "parse error"},
      {"nonce of 20 bytes", 0x16, 0x03, {0, 0}, Bytes(20, 1), "parse error"},
      {"genkey of an empty slot", 0x40, 0x00, {1, 0}, {}, "execution error"},
      {"read of another slot", 0x02, 0x82, {0x38, 0}, {}, "execution error"},
      {"ecdh with a point off the curve", 0x43, 0x0C, {0, 0}, Bytes(64, 1), "execution error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chip for each case, so no TempKey or other state left by one command can alter the
    // answer to the next.
    SimulatedBoard board;
    Timing timing = board.timing();
    timing.attempts = 1;
    ATECC608BClientI2C client(*board.registry.Open("sim"), 0x60, timing);
    CapturedLog log;
    EXPECT_FALSE(client.ExecuteCommand(c.opcode, c.param1, c.param2, c.data));
    EXPECT_NE(log.Text().find(std::string("retrying 0/1: ") + c.error), std::string::npos)
        << log.Text();
  }
}

TEST(SimulatedChipTest, ECDHAgreesAndIsNeverLogged) {
  SimulatedBoard board;
  auto dev = board.device();
  auto peer = crypto::EcPrivateKey::Generate();
  ASSERT_TRUE(peer);
  CapturedLog log;
  auto secret = dev->ECDH(0, peer->PublicKey().x, peer->PublicKey().y);
  ASSERT_TRUE(secret) << secret.error().message();
  // Both sides of the exchange reach the same point: the peer's private key with the chip's public
  // key gives what the chip computes from its private key and the peer's public key.
  auto expected = peer->SharedSecret(board.chip->PublicKey());
  ASSERT_TRUE(expected);
  EXPECT_EQ(*secret, Bytes(expected->begin(), expected->end()));
  std::string text = log.Text();
  // The secret is searched for in three forms: full hex, the hex of its first 8 bytes (16 digits),
  // and those 8 bytes as decimals separated by spaces, so a shortened dump would be noticed too.
  std::string hex = crypto::HexEncode(std::string(secret->begin(), secret->end()));
  EXPECT_EQ(text.find(hex), std::string::npos);
  EXPECT_EQ(text.find(hex.substr(0, 16)), std::string::npos);
  EXPECT_EQ(
      text.find(fmt::format("{}", fmt::join(Bytes(secret->begin(), secret->begin() + 8), " "))),
      std::string::npos);
  // Shows that the capture did record the exchange; with an empty log the searches above would
  // pass without proving anything.
  EXPECT_NE(text.find("secret bytes"), std::string::npos);
}

// Four threads share one device and one chip, which has a single TempKey. Loading the digest and
// signing must stay together: if another thread's Nonce came between them, the signature would
// cover the wrong digest and fail to verify.
TEST(SimulatedChipTest, ConcurrentSignaturesKeepTheirOwnTempKey) {
  SimulatedBoard board;
  auto dev = board.device();
  auto pub = board.chip->PublicKey();
  std::vector<std::thread> threads;
  std::atomic<int> verified{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each pair of thread and round gives its own digest, so a mixed-up signature cannot
        // verify by chance of equal input.
        auto digest = crypto::Sha256(Bytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
        auto sig = dev->SignPrimaryECC(digest);
        if (sig && crypto::VerifyDigest(pub, digest, *sig)) ++verified;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 10 signatures each. A failed signature is merely not counted in the threads and
  // shows up here as a lower total.
  EXPECT_EQ(verified.load(), 40);
}

TEST(SimulatedChipTest, FixtureErrors) {
  EXPECT_FALSE(SimulatedATECC608B::FromFixtureFile(testing::FixturePath("missing.json")));
  EXPECT_FALSE(SimulatedATECC608B::FromFixtureFile(testing::FixturePath("emulated-key.pem")));
  auto ok = LoadSimulatedChipFixture(testing::FixturePath("simulated-chip.json"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->revision, (std::array<uint8_t, 4>{0x00, 0x00, 0x60, 0x02}));
}

TEST(SimulatedChipTest, ZoneRulesOfABlankChip) {
  // SimulatedBoard builds a provisioned chip, so the blank one is attached to a bus by hand.
  auto chip = SimulatedATECC608B::FromFixtureFile(testing::FixturePath("simulated-chip.json"),
                                                  SimulatedATECC608B::Provisioning::Blank);
  ASSERT_TRUE(chip);
  auto bus = std::make_shared<i2c::EmulatedBus>("blank");
  ASSERT_TRUE(bus->Attach(0x60, *chip));
  auto opened = bus->opener()();
  ASSERT_TRUE(opened);
  // Refused commands are expected here, so they are sent once, and the waits return at once.
  Timing timing;
  timing.attempts = 1;
  timing.sleep = [](std::chrono::milliseconds) {};
  ATECC608BClientI2C client(*opened, 0x60, timing);

  const Bytes word{0x11, 0x22, 0x33, 0x44};
  const Bytes zeros(32, 0);
  // Written at word 24, this block covers configuration bytes 96-127, two bytes for each slot's
  // KeyConfig. Slot 10 starts at 96 + 2 * 10 = 116, hence index 20; the other slots stay zero and
  // so not lockable.
  Bytes keyBlock(32, 0);
  keyBlock[20] = 0x3C;  // slot 10: data, Lockable
  // The Lock command carries the checksum in param2, low byte first.
  auto crcOf = [](const std::array<uint8_t, 128>& zone) {
    uint16_t crc = ZoneCrc(zone);
    return std::array<uint8_t, 2>{static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
  };
  struct Step {
    const char* what;
    uint8_t opcode, param1;
    std::array<uint8_t, 2> param2;
    Bytes data;
    bool ok;
    Bytes answer;  // checked when not empty
  };
  auto run = [&](const Step& step) {
    SCOPED_TRACE(step.what);
    auto got = client.ExecuteCommand(step.opcode, step.param1, step.param2, step.data);
    EXPECT_EQ(bool(got), step.ok) << (got ? "succeeded" : got.error().message());
    if (got && !step.answer.empty()) {
      EXPECT_EQ(*got, step.answer);
    }
  };
  // Configuration addresses count words of 4 bytes: word 3 is bytes 12-15, word 4 is 16-19, word
  // 21 is 84-87. A block write covers 32 bytes, so the one at word 16 spans 64-95 and is refused
  // for the bytes inside it. The zeros at word 8 (bytes 32-63) include the SlotConfig of slots 8
  // and 10, which leaves both readable and always writable in clear.
  const Step beforeConfigLock[] = {
      {"data read before the data lock", 0x02, 0x02, {0x40, 0x00}, {}, false, {}},
      {"data write before the configuration lock", 0x12, 0x02, {0x40, 0x00}, word, false, {}},
      {"the chip's own bytes", 0x12, 0x00, {3, 0x00}, word, false, {}},
      {"bytes 84-87", 0x12, 0x00, {21, 0x00}, word, false, {}},
      {"a block holding bytes 84-87", 0x12, 0x80, {16, 0x00}, zeros, false, {}},
      {"configuration word", 0x12, 0x00, {4, 0x00}, word, true, {0x00}},
      {"configuration word read back", 0x02, 0x00, {4, 0x00}, {}, true, word},
      {"configuration block", 0x12, 0x80, {8, 0x00}, zeros, true, {0x00}},
      {"key configuration block", 0x12, 0x80, {24, 0x00}, keyBlock, true, {0x00}},
      {"data lock before the configuration lock", 0x17, 0x81, {0, 0}, {}, false, {}},
      {"configuration lock with a wrong CRC", 0x17, 0x00, {0x12, 0x34}, {}, false, {}},
  };
  for (const auto& step : beforeConfigLock) run(step);
  // Built only now because the checksum must cover the zone as the writes above left it.
  run({"configuration lock", 0x17, 0x00, crcOf((*chip)->ConfigZone()), {}, true, {0x00}});
  // The order matters, since no lock can be undone. Data addresses are slot * 8 + word: 0x41 is
  // word 1 of slot 8, 0x50 word 0 of slot 10. A slot lock puts the slot number above the zone
  // bits: 0x80 | (8 << 2) | 2 = 0xA2, and 0xAA for slot 10.
  const Step afterConfigLock[] = {
      {"configuration write once locked", 0x12, 0x00, {4, 0x00}, word, false, {}},
      {"configuration lock again", 0x17, 0x80, {0, 0}, {}, false, {}},
      {"OTP write", 0x12, 0x01, {0, 0x00}, word, true, {0x00}},
      {"OTP read before the data lock", 0x02, 0x01, {0, 0x00}, {}, false, {}},
      {"slot 8 write", 0x12, 0x02, {0x41, 0x00}, word, true, {0x00}},
      {"slot 10 write", 0x12, 0x02, {0x50, 0x00}, word, true, {0x00}},
      {"data lock", 0x17, 0x81, {0, 0}, {}, true, {0x00}},
      {"data lock again", 0x17, 0x81, {0, 0}, {}, false, {}},
      {"slot 8 read", 0x02, 0x02, {0x41, 0x00}, {}, true, word},
      {"OTP read", 0x02, 0x01, {0, 0x00}, {}, true, word},
      {"OTP write once locked", 0x12, 0x01, {1, 0x00}, word, false, {}},
      {"slot 8 write, always allowed", 0x12, 0x02, {0x42, 0x00}, word, true, {0x00}},
      {"slot 8 is not lockable", 0x17, 0xA2, {0, 0}, {}, false, {}},
      {"slot 10 lock", 0x17, 0xAA, {0, 0}, {}, true, {0x00}},
      {"slot 10 write once locked", 0x12, 0x02, {0x50, 0x00}, word, false, {}},
      {"slot 10 read", 0x02, 0x02, {0x50, 0x00}, {}, true, word},
      {"encrypted write", 0x12, 0x42, {0x43, 0x00}, word, false, {}},
  };
  for (const auto& step : afterConfigLock) run(step);
  const auto zone = (*chip)->ConfigZone();
  // Bytes 86 and 87 are the lock bytes of the data and configuration zones; zero means locked.
  EXPECT_EQ(zone[86], 0x00);
  EXPECT_EQ(zone[87], 0x00);
  // Bytes 88-89 hold one bit per slot, low byte first, cleared when that slot is locked. Only slot
  // 10 was, so the value is 0xFBFF.
  EXPECT_EQ(zone[88] | (zone[89] << 8), 0xFFFF & ~(1 << 10));
}

}  // namespace
}  // namespace zorian::cryptochip
