/*
 * Tests the command layer with a scripted client in place of the transport, so each case can
 * compare the exact opcode, parameters and data and choose what the chip answers. Answers are used
 * up in the order they were pushed, and a command beyond the last one fails, which exposes extra
 * traffic. Where arguments must be refused, the tests also check that no command was recorded.
 * Each case that needs a clean record builds its own Rig.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "core/pkg/cryptochip/atecc608b_device.h"

namespace zorian::cryptochip {
namespace {

using Bytes = std::vector<uint8_t>;

// The defaulted comparison covers all four fields, so a test can match a whole command, or a whole
// list of them, in one expectation.
struct Command {
  uint8_t opcode, param1;
  std::array<uint8_t, 2> param2;
  Bytes data;
  bool operator==(const Command&) const = default;
};

// Records commands and hands back scripted answers.
class FakeClient : public ATECC608BClient {
 public:
  Result<Bytes> ExecuteCommand(uint8_t opcode, uint8_t param1, std::array<uint8_t, 2> param2,
                               std::span<const uint8_t> data) override {
    // Recorded before the answer is looked up, so a command that fails is still counted. The data
    // is copied because the span refers to the caller's buffer, which may be gone when the test
    // looks at it.
    sent->push_back({opcode, param1, param2, {data.begin(), data.end()}});
    if (answers->empty()) return fail("no answer scripted");
    auto next = answers->front();
    answers->pop_front();
    return next;
  }
  // Shared, so that a test can still reach the record and the script once the device owns the
  // client.
  std::shared_ptr<std::vector<Command>> sent = std::make_shared<std::vector<Command>>();
  std::shared_ptr<std::deque<Result<Bytes>>> answers =
      std::make_shared<std::deque<Result<Bytes>>>();
};

struct Rig {
  // The two handles must be copied before the move, which leaves the local client pointer null.
  Rig() {
    auto client = std::make_unique<FakeClient>();
    sent = client->sent;
    answers = client->answers;
    device = std::make_unique<ATECC608BDevice>(std::move(client));
  }
  std::shared_ptr<std::vector<Command>> sent;
  std::shared_ptr<std::deque<Result<Bytes>>> answers;
  std::unique_ptr<ATECC608BDevice> device;
};

// Pins how an address becomes param2. In slot 8, address 60 is word 15, so word 7 of block 1: 47
// 01. In the configuration zone address 16 is simply word 4. Bit 0x80 of param1 appears only for
// 32-byte reads.
TEST(ATECC608BDeviceTest, ReadParameters) {
  struct Case {
    bool config;
    uint16_t address;
    size_t length;
    uint8_t param1;
    std::array<uint8_t, 2> param2;
    const char* error;
  } cases[] = {
      {false, 0, 32, 0x82, {0x40, 0x00}, nullptr},
      {false, 4, 4, 0x02, {0x41, 0x00}, nullptr},
      {false, 32, 32, 0x82, {0x40, 0x01}, nullptr},
      {false, 60, 4, 0x02, {0x47, 0x01}, nullptr},
      {false, 6, 32, 0, {}, "addess have to be multiply of 4"},
      {false, 0, 16, 0, {}, "invalid data length: 16"},
      {true, 0, 4, 0x00, {0x00, 0x00}, nullptr},
      {true, 16, 32, 0x80, {0x04, 0x00}, nullptr},
      {true, 2, 4, 0, {}, "addess have to be multiply of 4"},
      {true, 0, 0, 0, {}, "invalid data length: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.config << " " << c.address << " " << c.length);
    Rig rig;
    // The refused cases get an answer too; the empty record then shows that the argument check
    // came before the exchange.
    rig.answers->push_back(Bytes(c.length, 0x5A));
    auto got = c.config ? rig.device->ReadConfiguration(c.address, c.length)
                        : rig.device->ReadGeneralData(c.address, c.length);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(rig.sent->empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Bytes(c.length, 0x5A));
    ASSERT_EQ(rig.sent->size(), 1u);
    EXPECT_EQ(rig.sent->front(), (Command{0x02, c.param1, c.param2, {}}));
  }
}

// One zero byte is the chip's success status and passes the client, so the device has to notice
// that it is not the 32 bytes asked for.
TEST(ATECC608BDeviceTest, ReadRefusesAnAnswerOfAnotherSize) {
  Rig rig;
  rig.answers->push_back(Bytes{0x00});
  auto got = rig.device->ReadGeneralData(0, 32);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid result size: 1 (expected 32)");
}

// Separates a chip that answers with the wrong revision from one that does not answer. The error
// prints decimal bytes, so 0x50 shows as 80, and its fourth byte is 0 even when the chip sent
// 0x07. A one-byte answer is filled up with zeros and counts as connected.
TEST(ATECC608BDeviceTest, CheckConnectionTable) {
  struct Case {
    const char* name;
    Result<Bytes> answer;
    bool valid, connected;
    const char* error;
  } cases[] = {
      {"608B", Bytes{0x00, 0x00, 0x60, 0x02}, true, true, nullptr},
      {"other revision", Bytes{0x00, 0x00, 0x50, 0x00}, false, true,
       "invalid revision: [0 0 80 0]"},
      {"fourth byte dropped", Bytes{0x00, 0x00, 0x50, 0x07}, false, true,
       "invalid revision: [0 0 80 0]"},
      {"short answer", Bytes{0x00}, false, true, "invalid revision: [0 0 0 0]"},
      {"no chip", fail("error communicating with atecc after retries"), false, false,
       "error communicating with atecc after retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.answers->push_back(c.answer);
    auto check = rig.device->CheckConnection();
    EXPECT_EQ(check.valid, c.valid);
    EXPECT_EQ(check.connected, c.connected);
    if (c.error) {
      ASSERT_TRUE(check.error);
      EXPECT_EQ(check.error->message(), c.error);
    } else {
      EXPECT_FALSE(check.error);
    }
    EXPECT_EQ(rig.sent->front(), (Command{0x30, 0x00, {0x00, 0x00}, {}}));
  }
}

TEST(ATECC608BDeviceTest, DeviceStateAccessors) {
  Rig rig;
  // 0xD5 is 1101 0101: bits 7 and 6 set, bit 5 clear, source bit 4 set, key 5 in the low four
  // bits. 0xAC is 1010 1100: bit 7 set, 0101 in bits 6-3 gives key 5, and bit 2 is set. The two
  // zero bytes after them are ignored.
  rig.answers->push_back(Bytes{0xD5, 0xAC, 0x00, 0x00});
  auto state = rig.device->InfoDeviceState();
  ASSERT_TRUE(state);
  EXPECT_EQ(rig.sent->front(), (Command{0x30, 0x02, {0x00, 0x00}, {}}));
  EXPECT_TRUE(state->TempKeyNoMacValid());
  EXPECT_TRUE(state->TempKeyGenKeyDataValid());
  EXPECT_FALSE(state->TempKeyGenDigDataValid());
  EXPECT_EQ(state->TempKeySource(), 1);
  EXPECT_EQ(state->TempKeyKeyID(), 5);
  EXPECT_TRUE(state->TempKeyValid());
  EXPECT_EQ(state->AuthCompleteKeyID(), 5);
  EXPECT_TRUE(state->AuthCompleteValid());
  ATECC608BDeviceState zero({0x00, 0x00});
  EXPECT_FALSE(zero.TempKeyNoMacValid());
  EXPECT_FALSE(zero.TempKeyValid());
  EXPECT_FALSE(zero.AuthCompleteValid());
  EXPECT_EQ(zero.AuthCompleteKeyID(), 0);
}

TEST(ATECC608BDeviceTest, GeneratePublicKey) {
  Rig rig;
  rig.answers->push_back(Bytes(64, 7));
  // The second call gets a lone status byte, which must come back as an error with its decimal
  // value, 15, and not as a one-byte key.
  rig.answers->push_back(Bytes{0x0F});
  auto key = rig.device->GeneratePublicKey(0);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, Bytes(64, 7));
  EXPECT_EQ(rig.sent->front(), (Command{0x40, 0x00, {0x00, 0x00}, {}}));
  auto code = rig.device->GeneratePublicKey(0);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "error code: 15");
}

// A signature takes two commands, Nonce and then Sign. The table checks that a digest of the wrong
// length sends neither, and that a failed Nonce, whether by status or by transport, keeps the Sign
// from being sent.
TEST(ATECC608BDeviceTest, SignTable) {
  Bytes digest(32, 0x11);
  struct Case {
    const char* name;
    Bytes digest;
    std::vector<Result<Bytes>> answers;
    // How many commands must have reached the client, the failing one included.
    size_t commands;
    const char* error;
  } cases[] = {
      {"signed", digest, {Bytes{0x00}, Bytes(64, 9)}, 2, nullptr},
      {"20-byte digest", Bytes(20, 1), {}, 0, "invalid data length"},
      {"33-byte digest", Bytes(33, 1), {}, 0, "invalid data length"},
      {"nonce refused", digest, {Bytes{0x01}}, 1, "error while writing tempKey, code: 1"},
      {"sign status", digest, {Bytes{0x00}, Bytes{0x05}}, 2, "error code: 5"},
      {"nonce transport",
       digest,
       {fail("error communicating with atecc after retries")},
       1,
       "error communicating with atecc after retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (const auto& a : c.answers) rig.answers->push_back(a);
    auto sig = rig.device->SignPrimaryECC(c.digest);
    ASSERT_EQ(rig.sent->size(), c.commands);
    if (c.error) {
      ASSERT_FALSE(sig);
      EXPECT_EQ(sig.error().message(), c.error);
    } else {
      ASSERT_TRUE(sig) << sig.error().message();
      EXPECT_EQ(*sig, Bytes(64, 9));
    }
    if (c.commands >= 1) {
      // Comparing with the outer 32-byte digest is enough, since the cases with another digest
      // send nothing.
      EXPECT_EQ((*rig.sent)[0], (Command{0x16, 0x03, {0x00, 0x00}, digest}));
    }
    if (c.commands >= 2) {
      EXPECT_EQ((*rig.sent)[1], (Command{0x41, 0x80, {0x00, 0x00}, {}}));
    }
  }
}

TEST(ATECC608BDeviceTest, ECDHTable) {
  // X is one byte short on purpose: the expected data starts with a single zero, which brings it
  // to 64 bytes with Y behind it.
  Bytes x(31, 0x22), y(32, 0x33);
  Bytes data(1, 0x00);
  data.insert(data.end(), x.begin(), x.end());
  data.insert(data.end(), y.begin(), y.end());
  struct Case {
    const char* name;
    Bytes answer;
    const char* error;
  } cases[] = {
      {"secret", Bytes(32, 0x44), nullptr},
      {"short", Bytes(31, 0x44), "invalid result size: 31 (expected 32)"},
      {"status byte", Bytes{0x00}, "invalid result size: 1 (expected 32)"},
      {"long", Bytes(64, 0x44), "invalid result size: 64 (expected 32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.answers->push_back(c.answer);
    auto secret = rig.device->ECDH(0, x, y);
    ASSERT_EQ(rig.sent->size(), 1u);
    EXPECT_EQ(rig.sent->front(), (Command{0x43, 0x0C, {0x00, 0x00}, data}));
    if (c.error) {
      ASSERT_FALSE(secret);
      EXPECT_EQ(secret.error().message(), c.error);
    } else {
      ASSERT_TRUE(secret);
      EXPECT_EQ(*secret, c.answer);
    }
  }
  // A 33-byte coordinate is refused before any command goes out.
  Rig rig;
  EXPECT_FALSE(rig.device->ECDH(0, Bytes(33, 1), y));
  EXPECT_TRUE(rig.sent->empty());
}

// Each case lists the full command sequence of one call. In slot 11, offset 64 starts block 2, and
// 8 bytes are too few for a block, so two words go to 58 02 and 59 02. The configuration case
// starts at offset 80 with 12 bytes: word 20 gets the first four, word 21 is passed over, and word
// 22 gets the last four.
TEST(ATECC608BDeviceTest, ProvisioningCommands) {
  const Bytes ok{0x00};
  // Counting patterns instead of one repeated value, so that a chunk cut from the wrong place
  // shows up in the comparison.
  Bytes block(32), words(8), configTail(12);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < configTail.size(); ++i) configTail[i] = static_cast<uint8_t>(0xC0 + i);
  struct Case {
    const char* name;
    std::function<Status(ATECC608BDevice&)> call;
    std::vector<Command> sent;
  } cases[] = {
      {"slot 8 block",
       [&](ATECC608BDevice& d) { return d.WriteZone(Zone::Data, 8, 0, block); },
       {{0x12, 0x82, {0x40, 0x00}, block}}},
      {"slot 11 third block in words",
       [&](ATECC608BDevice& d) { return d.WriteZone(Zone::Data, 11, 64, words); },
       {{0x12, 0x02, {0x58, 0x02}, {words.begin(), words.begin() + 4}},
        {0x12, 0x02, {0x59, 0x02}, {words.begin() + 4, words.end()}}}},
      {"OTP second block",
       [&](ATECC608BDevice& d) { return d.WriteZone(Zone::OTP, 0, 32, block); },
       {{0x12, 0x81, {0x08, 0x00}, block}}},
      {"configuration words skip bytes 84-87",
       [&](ATECC608BDevice& d) { return d.WriteZone(Zone::Config, 0, 80, configTail); },
       {{0x12, 0x00, {20, 0x00}, {configTail.begin(), configTail.begin() + 4}},
        {0x12, 0x00, {22, 0x00}, {configTail.begin() + 8, configTail.end()}}}},
      {"lock configuration with its CRC",
       [](ATECC608BDevice& d) { return d.LockConfigZone(0x5D03); },
       {{0x17, 0x00, {0x03, 0x5D}, {}}}},
      {"lock data and OTP without CRC",
       [](ATECC608BDevice& d) { return d.LockDataZone(); },
       {{0x17, 0x81, {0x00, 0x00}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Exactly one success per expected command; a surplus command would find no answer and fail
    // the call.
    for (size_t i = 0; i < c.sent.size(); ++i) rig.answers->push_back(ok);
    auto done = c.call(*rig.device);
    EXPECT_TRUE(done) << done.error().message();
    EXPECT_EQ(*rig.sent, c.sent);
  }
}

// Covers misaligned offsets and lengths, a range past the end of its slot (32 + 8 = 40 bytes of
// 36), a slot that does not exist, and public keys with a wrong slot or size.
TEST(ATECC608BDeviceTest, ProvisioningRefusals) {
  Rig rig;
  EXPECT_EQ(rig.device->WriteZone(Zone::Data, 8, 2, Bytes(4)).error().message(),
            "offset and length must be multiples of 4");
  EXPECT_EQ(rig.device->WriteZone(Zone::Data, 8, 0, Bytes(6)).error().message(),
            "offset and length must be multiples of 4");
  EXPECT_FALSE(rig.device->WriteZone(Zone::Data, 0, 32, Bytes(8))) << "past the 36-byte slot";
  EXPECT_FALSE(rig.device->WriteZone(Zone::Data, 16, 0, Bytes(4)));
  EXPECT_FALSE(rig.device->WritePublicKey(7, Bytes(64)));
  EXPECT_FALSE(rig.device->WritePublicKey(11, Bytes(63)));
  EXPECT_TRUE(rig.sent->empty());

  // A write the chip answers with a failure code stops there.
  rig.answers->push_back(Bytes{0x0F});
  // 64 bytes would take two block writes; the single recorded command shows that the second was
  // not tried after the first failed.
  EXPECT_EQ(rig.device->WriteZone(Zone::OTP, 0, 0, Bytes(64)).error().message(), "error code: 15");
  EXPECT_EQ(rig.sent->size(), 1u);
}

TEST(ATECC608BDeviceTest, ReadsAnyRangeInBlocksAndWords) {
  Rig rig;
  rig.answers->push_back(Bytes{1, 2, 3, 4});
  rig.answers->push_back(Bytes{5, 6, 7, 8});
  // Bytes 30-35 lie across two blocks. The read starts at the word at 28, which is word 7 of block
  // 0, and goes on with word 0 of block 1; the first two of the eight bytes fetched are then
  // dropped.
  auto got = rig.device->ReadZone(Zone::Data, 0, 30, 6);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Bytes{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(*rig.sent,
            (std::vector<Command>{{0x02, 0x02, {0x07, 0x00}, {}}, {0x02, 0x02, {0x00, 0x01}, {}}}));

  // An aligned range of 64 bytes needs only two block reads. Outside the data zone param2 holds
  // the plain word number, so the second block starts at 8.
  Rig whole;
  whole.answers->push_back(Bytes(32, 0xAA));
  whole.answers->push_back(Bytes(32, 0xBB));
  ASSERT_TRUE(whole.device->ReadZone(Zone::OTP, 0, 0, 64));
  EXPECT_EQ(*whole.sent,
            (std::vector<Command>{{0x02, 0x81, {0x00, 0x00}, {}}, {0x02, 0x81, {0x08, 0x00}, {}}}));
}

// 0x55 marks a zone as unlocked. The last byte of the word belongs to the configuration zone and
// the one before it to the data zone, so the middle case has only the configuration locked.
TEST(ATECC608BDeviceTest, LockStatesAndNewKeys) {
  struct Case {
    Bytes word;  // configuration bytes 84-87
    bool configLocked, dataLocked;
  } cases[] = {
      {{0, 0, 0x55, 0x55}, false, false},
      {{0, 0, 0x55, 0x00}, true, false},
      {{0, 0, 0x00, 0x00}, true, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Pushed twice, because each IsLocked call reads the word from the chip again. Its address is
    // word 21, which is 84 / 4.
    rig.answers->push_back(c.word);
    rig.answers->push_back(c.word);
    EXPECT_EQ(rig.device->IsLocked(Zone::Config).value(), c.configLocked);
    EXPECT_EQ(rig.device->IsLocked(Zone::Data).value(), c.dataLocked);
    EXPECT_EQ(rig.sent->front(), (Command{0x02, 0x00, {21, 0x00}, {}}));
  }
  Rig rig;
  rig.answers->push_back(Bytes(64, 0x11));
  auto key = rig.device->GenerateKey(4);
  ASSERT_TRUE(key);
  // The two fours differ in meaning: param1 is the mode that creates a private key, and param2
  // starts with the slot number.
  EXPECT_EQ(rig.sent->front(), (Command{0x40, 0x04, {0x04, 0x00}, {}}));
}

}  // namespace
}  // namespace zorian::cryptochip
