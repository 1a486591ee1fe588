/*
 * Tests both identities and the choice between them. The chip side runs the driver against a
 * simulated ATECC608B on an emulated bus found through an i2c registry, so a case can set faults,
 * revision and slot contents, and an injected sleep replaces real waiting. The emulated side uses
 * key fixtures and a temporary sysfs tree. The connect tests join the two and check which
 * implementation comes back, which error is reported and what is logged on the way.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/internal/identity/atecc_auth_device.h"
#include "core/internal/identity/connect.h"
#include "core/internal/identity/emulated_auth_device.h"
#include "core/pkg/cryptochip/test_support.h"
#include "core/pkg/i2c/i2c_stub.h"
#include "core/pkg/utils/files.h"
#include "test/support/captured_log.h"

namespace zorian::hardwareauth {
namespace {

using cryptochip::SimulatedATECC608B;
using cryptochip::testing::FixturePath;
using cryptochip::testing::SimulatedBoard;
using zorian::testing::CapturedLog;
using Bytes = std::vector<uint8_t>;

// Throws on failure because the ASSERT macros of GoogleTest work only in functions that return
// void.
std::shared_ptr<AuthorizationDevice> chipIdentity(SimulatedBoard& board) {
  auto dev = NewATECCAuthDevice(board.registry, "sim", 0x60, board.timing());
  if (!dev) throw std::runtime_error(dev.error().message());
  return *dev;
}

// Major is the first run of digits and Minor the letters directly after it: "rev12Ab-3" skips
// "rev", gives "12" and "Ab", and stops at the dash. Without digits both are empty, and in "7 x"
// the space ends the revision before the letter.
TEST(HardwareRevisionTest, MajorAndMinor) {
  struct Case {
    const char* value;
    const char* major;
    const char* minor;
  } cases[] = {{"05", "05", ""}, {"06", "06", ""}, {"05b", "05", "b"}, {"rev12Ab-3", "12", "Ab"},
               {"abc", "", ""},  {"", "", ""},     {"7 x", "7", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    HardwareRevision r{c.value};
    EXPECT_EQ(r.Major(), c.major);
    EXPECT_EQ(r.Minor(), c.minor);
  }
}

// Both values come from the same fixture record, the serial number from its first 6 bytes and the
// revision from byte 8 on.
TEST(ATECCAuthDeviceTest, SerialAndRevisionFromSlot8) {
  SimulatedBoard board;
  auto id = chipIdentity(board);
  auto sn = id->GetZorianSerialNumber();
  ASSERT_TRUE(sn) << sn.error().message();
  EXPECT_EQ(*sn, "1a2b3c4d5e6f");
  auto rev = id->GetHardwareRevision();
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->value, "06");
}

TEST(ATECCAuthDeviceTest, RevisionTable) {
  struct Case {
    const char* name;
    // Each value must be 16 bytes long, or bytes of the fixture's own revision would remain behind
    // it. The zeros are added by count, since a plain C string would end at the first one.
    std::string field;  // bytes 8-23
    const char* want;
  } cases[] = {
      {"06 padded", std::string("06") + std::string(14, '\0'), "06"},
      {"all zero", std::string(16, '\0'), "06"},
      {"05b", std::string("05b") + std::string(13, '\0'), "05b"},
      {"leading zeros", std::string(3, '\0') + "07" + std::string(11, '\0'), "07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chip is put together by hand here because slot 8 has to be changed before the chip takes
    // over the fixture.
    auto fixture = cryptochip::LoadSimulatedChipFixture(FixturePath("simulated-chip.json"));
    ASSERT_TRUE(fixture);
    std::copy(c.field.begin(), c.field.end(), fixture->slot8.begin() + 8);
    auto chip = std::make_shared<SimulatedATECC608B>(std::move(*fixture));
    auto bus = std::make_shared<i2c::EmulatedBus>("sim");
    ASSERT_TRUE(bus->Attach(0x60, chip));
    i2c::Registry registry;
    ASSERT_TRUE(registry.Register("sim", {}, -1, bus->opener()));
    cryptochip::Timing timing;
    // An empty sleep makes the driver's waits take no time.
    timing.sleep = [](std::chrono::milliseconds) {};
    auto id = NewATECCAuthDevice(registry, "sim", 0x60, timing);
    ASSERT_TRUE(id);
    auto rev = (*id)->GetHardwareRevision();
    ASSERT_TRUE(rev) << rev.error().message();
    EXPECT_EQ(rev->value, c.want);
  }
}

// Checks the whole signing path: Sign must hash the message once and the chip must sign that
// digest with the key whose public half GetMainPublicKey returns. A second hash, or another key
// slot, would make the verification fail.
TEST(ATECCAuthDeviceTest, SignatureVerifiesUnderMainPublicKey) {
  SimulatedBoard board;
  auto id = chipIdentity(board);
  auto pub = id->GetMainPublicKey();
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(*pub, board.chip->PublicKey());
  const std::string msg = "header.payload";
  Bytes message(msg.begin(), msg.end());
  auto sig = id->Sign(message);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_TRUE(crypto::VerifyDigest(*pub, crypto::Sha256(message), *sig));
  EXPECT_EQ(board.chip->CommandPackets().size(), 3u);  // GenKey, Nonce, Sign
}

// Both sides derive the secret from their own private key and the other's public key, so equal
// results show that the coordinates reach the chip in the right order.
TEST(ATECCAuthDeviceTest, ECDHMatchesThePeerSide) {
  SimulatedBoard board;
  auto id = chipIdentity(board);
  auto peer = crypto::EcPrivateKey::Generate();
  auto secret = id->CreateECDHKey(peer->PublicKey());
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, *peer->SharedSecret(board.chip->PublicKey()));
}

// The two flags separate the three outcomes of IsValid: usable, answered with another revision,
// and no usable answer. Bad checksums and execution errors count as the last kind, although the
// chip does respond on the bus.
TEST(ATECCAuthDeviceTest, IsValidTable) {
  using Fault = SimulatedATECC608B::Fault;
  struct Case {
    const char* name;
    Fault fault;
    std::array<uint8_t, 4> revision;
    bool valid;
    bool unknown;
  } cases[] = {
      {"608B", Fault::None, {0, 0, 0x60, 0x02}, true, false},
      {"other revision", Fault::None, {0, 0, 0x50, 0}, false, true},
      {"no answer", Fault::NoAnswer, {0, 0, 0x60, 0x02}, false, false},
      {"bad checksums", Fault::BadCrc, {0, 0, 0x60, 0x02}, false, false},
      {"execution errors", Fault::Status, {0, 0, 0x60, 0x02}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedBoard board;
    board.chip->SetRevision(c.revision);
    board.chip->InjectFault(c.fault);
    auto st = chipIdentity(board)->IsValid();
    EXPECT_EQ(bool(st), c.valid);
    if (c.valid) continue;
    if (c.unknown) {
      // Plain equality holds here because this error is returned without wrapping.
      EXPECT_TRUE(st.error() == ErrUnknownDevice);
    } else {
      EXPECT_TRUE(is(st.error(), ErrCommunication));
      // The pair of checks shows the wrapping: is() finds ErrCommunication among the causes, while
      // the error itself differs because its message carries the driver's detail.
      EXPECT_FALSE(st.error() == ErrCommunication);
      EXPECT_EQ(st.error().message(),
                "communication error: error communicating with atecc after retries");
    }
  }
}

// Outside IsValid the driver's error arrives as it is, so the message lacks the "communication
// error: " prefix.
TEST(ATECCAuthDeviceTest, ChipFailuresPassThrough) {
  SimulatedBoard board;
  board.chip->InjectFault(SimulatedATECC608B::Fault::NoAnswer);
  auto id = chipIdentity(board);
  auto sn = id->GetZorianSerialNumber();
  ASSERT_FALSE(sn);
  EXPECT_EQ(sn.error().message(), "error communicating with atecc after retries");
  EXPECT_FALSE(id->GetHardwareRevision());
  EXPECT_FALSE(id->GetMainPublicKey());
  EXPECT_FALSE(id->Sign(Bytes{1}));
}

// Separates two failures that ConnectToAuthDevice treats differently. The stub bus opens and then
// fails each command, which counts as a communication error and permits the fallback; an
// unregistered bus fails in the factory, does not match ErrCommunication and so ends the start-up.
TEST(ATECCAuthDeviceTest, StubBusOpensButEveryCommandFails) {
  i2c::Registry registry;
  ASSERT_TRUE(i2c::RegisterI2CStub(registry));
  cryptochip::Timing timing;
  timing.sleep = [](std::chrono::milliseconds) {};
  auto id = NewATECCAuthDevice(registry, "i2c-stub", 0x60, timing);
  ASSERT_TRUE(id);
  // Has to exist before IsValid runs, since the retry lines are written during that call.
  CapturedLog log;
  auto st = (*id)->IsValid();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCommunication));
  EXPECT_NE(log.Text().find("retrying 0/4: i2c-stub does not implement devices"),
            std::string::npos);
  auto missing = NewATECCAuthDevice(registry, "7", 0x60, timing);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(is(missing.error(), ErrCommunication));
}

// Gives each test its own small sysfs tree with an eth0 address. The process id and the test name
// in the path keep parallel runs apart, and TearDown removes the tree.
class EmulatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zorian-auth-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "class/net/eth0");
    // The temporary stream closes at the end of this statement, so the address is on disk before a
    // test reads it.
    std::ofstream(root_ / "class/net/eth0/address") << "00:1A:2B:3C:4D:5E\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  crypto::EcPrivateKey key() {
    // An unreadable file turns into empty text, which DecodePrivKey refuses, so a missing fixture
    // ends in the throw below.
    auto k = DecodePrivKey(utils::ReadFile(FixturePath("emulated-key.pem")).value_or(""));
    if (!k) throw std::runtime_error(k.error().message());
    return *k;
  }
  std::filesystem::path root_;
};

// Covers the three sources in order: the override is returned as given, without a format check; an
// empty one leads to the eth0 address; a missing interface gives an error. That error concerns the
// serial number alone, so the same device still reports itself valid and has a revision.
TEST_F(EmulatedTest, SerialNumber) {
  EmulatedAuthDevice overridden(key(), "abc", root_.string());
  EXPECT_EQ(*overridden.GetZorianSerialNumber(), "abc");
  EmulatedAuthDevice fromMac(key(), "", root_.string());
  EXPECT_EQ(*fromMac.GetZorianSerialNumber(), "001a2b3c4d5e");
  EmulatedAuthDevice noEth0(key(), "", (root_ / "missing").string());
  auto sn = noEth0.GetZorianSerialNumber();
  ASSERT_FALSE(sn);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(sn.error().message().rfind("cannot get serial number: ", 0), 0u);
  EXPECT_TRUE(noEth0.IsValid());
  EXPECT_EQ(noEth0.GetHardwareRevision()->value, "05");
}

TEST_F(EmulatedTest, SignAndECDH) {
  EmulatedAuthDevice id(key(), "", root_.string());
  auto pub = id.GetMainPublicKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, key().PublicKey());
  Bytes message{1, 2, 3};
  auto sig = id.Sign(message);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::VerifyDigest(*pub, crypto::Sha256(message), *sig));
  auto peer = crypto::EcPrivateKey::Generate();
  auto secret = id.CreateECDHKey(peer->PublicKey());
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, *peer->SharedSecret(*pub));
  auto offCurve = peer->PublicKey();
  // One changed bit in y moves the point off the curve, and such a peer key must be refused
  // instead of producing a secret.
  offCurve.y[31] ^= 1;
  EXPECT_FALSE(id.CreateECDHKey(offCurve));
  auto otherCurve = peer->PublicKey();
  // The coordinates are still a valid P-256 point here, so the curve name alone has to cause the
  // refusal.
  otherCurve.curve = "P-384";
  EXPECT_FALSE(id.CreateECDHKey(otherCurve));
}

// A null error marks the file that must parse. The other files fail at successive stages: no block
// at all, a first block of the wrong type, and a block of the right type whose contents do not
// parse.
TEST(DecodePrivKeyTest, Table) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"emulated-key.pem", nullptr},
      {"emulated-key-pkcs8.pem", "invalid key file PRIVATE KEY"},
      {"emulated-key-with-params.pem", "invalid key file EC PARAMETERS"},
      {"no-pem-block.txt", "invalid key file: PEM section not present"},
      {"broken-ec-key.pem", "x509: failed to parse EC private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto key = DecodePrivKey(utils::ReadFile(FixturePath(c.file)).value_or(""));
    if (c.error) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.error);
    } else {
      EXPECT_TRUE(key) << key.error().message();
    }
  }
}

// Holds one registry with two buses, so a case picks the simulated chip or the empty stub by port
// name. The injected timing records the waits in the board instead of sleeping.
struct ConnectRig {
  ConnectRig() {
    (void)i2c::RegisterI2CStub(board.registry);
    options.port = "sim";
    options.keyFilePath = FixturePath("emulated-key.pem");
    // With an override set, the emulated identity needs no eth0 on the machine that runs the
    // tests.
    options.snOverride = "override";
    options.chipTiming = board.timing();
  }
  SimulatedBoard board;
  ConnectOptions options;
};

// Walks through the outcomes of ConnectToAuthDevice. Key file cases use the stub bus, because the
// file is read only after the chip has failed to answer; there the chip's revision and fault have
// no effect.
TEST(ConnectToAuthDeviceTest, Table) {
  using Fault = SimulatedATECC608B::Fault;
  struct Case {
    const char* name;
    std::string port;
    Fault fault;
    // The number of exchanges the fault lasts. A try makes four attempts, so 8 uses up two tries
    // and the third succeeds; -1 has to outlast all five tries, or 20 attempts.
    int faultExchanges;
    std::array<uint8_t, 4> revision;
    std::string keyFile;
    const char* want;  // "chip", "emulated" or an error message prefix
  } cases[] = {
      {"chip answers", "sim", Fault::None, 0, {0, 0, 0x60, 2}, "emulated-key.pem", "chip"},
      {"chip answers on the third try",
       "sim",
       Fault::NoAnswer,
       8,
       {0, 0, 0x60, 2},
       "emulated-key.pem",
       "chip"},
      {"silent chip", "sim", Fault::NoAnswer, -1, {0, 0, 0x60, 2}, "emulated-key.pem", "emulated"},
      {"stub bus", "i2c-stub", Fault::None, 0, {0, 0, 0x60, 2}, "emulated-key.pem", "emulated"},
      {"unknown revision",
       "sim",
       Fault::None,
       0,
       {0, 0, 0x50, 0},
       "emulated-key.pem",
       "unknown device"},
      {"bus that cannot be opened",
       "9",
       Fault::None,
       0,
       {0, 0, 0x60, 2},
       "emulated-key.pem",
       "i2creg: can't open unknown bus: \"9\""},
      {"missing key file",
       "i2c-stub",
       Fault::None,
       0,
       {0, 0, 0x60, 2},
       "missing.pem",
       "cannot open PEM file: open "},
      {"PKCS#8 key file",
       "i2c-stub",
       Fault::None,
       0,
       {0, 0, 0x60, 2},
       "emulated-key-pkcs8.pem",
       "cannot decode PEM file: invalid key file PRIVATE KEY"},
      {"parameters first",
       "i2c-stub",
       Fault::None,
       0,
       {0, 0, 0x60, 2},
       "emulated-key-with-params.pem",
       "cannot decode PEM file: invalid key file EC PARAMETERS"},
      {"no PEM block",
       "i2c-stub",
       Fault::None,
       0,
       {0, 0, 0x60, 2},
       "no-pem-block.txt",
       "cannot decode PEM file: invalid key file: PEM section not present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps faults and recorded waits from carrying over.
    ConnectRig rig;
    rig.options.port = c.port;
    rig.options.keyFilePath = FixturePath(c.keyFile);
    rig.board.chip->SetRevision(c.revision);
    rig.board.chip->InjectFault(c.fault, c.faultExchanges);
    auto id = ConnectToAuthDevice(rig.board.registry, rig.options);
    std::string want = c.want;
    if (want == "chip") {
      ASSERT_TRUE(id) << id.error().message();
      // The result is typed as the interface, so the cast is what shows which implementation was
      // chosen.
      EXPECT_NE(dynamic_cast<ATECCAuthDevice*>(id->get()), nullptr);
    } else if (want == "emulated") {
      ASSERT_TRUE(id) << id.error().message();
      ASSERT_NE(dynamic_cast<EmulatedAuthDevice*>(id->get()), nullptr);
      EXPECT_EQ(*(*id)->GetZorianSerialNumber(), "override");
      // The first recorded wait is the pause before the first try, which shows that it goes
      // through the injected sleep.
      EXPECT_EQ(rig.board.waits[0], 250);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message().rfind(want, 0), 0u) << id.error().message();
    }
  }
}

// Pins the number of tries and the log of a complete fallback. Tries are counted from zero, so the
// fifth line reads "try 4/5", and the warning about the emulated identity appears once, after
// them. The recorded waits come to 45.
TEST(ConnectToAuthDeviceTest, FiveTriesAreLoggedBeforeTheFallBack) {
  ConnectRig rig;
  rig.options.port = "i2c-stub";
  CapturedLog log;
  ASSERT_TRUE(ConnectToAuthDevice(rig.board.registry, rig.options));
  auto tries = log.Lines("cannot validate crypto chip: try ");
  ASSERT_EQ(tries.size(), 5u);
  EXPECT_NE(
      tries[4].find("try 4/5: communication error: error communicating with atecc after retries"),
      std::string::npos);
  EXPECT_EQ(
      log.Lines("cannot connect to i2c crypto device, using emulated one: communication error")
          .size(),
      1u);
  // Five pauses of 250 ms, each followed by four attempts of wake wait and retry wait.
  EXPECT_EQ(rig.board.waits.size(), 5u * (1 + 4 * 2));
  // The key file has been read by now, so this guards the rule that its text stays out of the log.
  EXPECT_EQ(log.Text().find("BEGIN EC PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace zorian::hardwareauth
