/*
 * Runs the device classes against a simulated chip, from the public call down through the I2C
 * registry and an emulated bus. Each chip test builds its own Rig, acts through the device, and
 * often checks the result at the chip object itself, so that a fault shared by reading and writing
 * cannot hide. The provisioning test is one long sequence whose steps depend on the locks set
 * before them. The remaining tests need no chip: they check text formatting, key encoding, the
 * configuration template's bytes and the zone checksum.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/pkg/crypto/base64.h"
#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/cryptochip/simulated_atecc608b.h"
#include "core/pkg/i2c/emulated_bus.h"
#include "display/device/zorian_crypto_device.h"

namespace zorian::display {
namespace {

using Bytes = std::vector<uint8_t>;
using cryptochip::SimulatedATECC608B;

// A ZORIAN_SOURCE_DIR that is unset or empty falls back to the root compiled in, so the tests also
// run without any environment.
std::string fixturePath() {
  const char* root = std::getenv("ZORIAN_SOURCE_DIR");
  return std::string(root && *root ? root : ZORIAN_SOURCE_ROOT) +
         "/test/fixtures/secure-element/simulated-chip.json";
}

// A simulated chip at 0x60 on an emulated bus registered as I2C bus 1, as the
// simulated board has it; the chip's waits cost nothing.
struct Rig {
  // Setup failures are thrown because GoogleTest's ASSERT macros cannot be used in a constructor;
  // the exception fails the test that builds the Rig.
  explicit Rig(SimulatedATECC608B::Provisioning provisioning =
                   SimulatedATECC608B::Provisioning::Provisioned) {
    auto loaded = SimulatedATECC608B::FromFixtureFile(fixturePath(), provisioning);
    if (!loaded) throw std::runtime_error(loaded.error().message());
    chip = *loaded;
    bus = std::make_shared<i2c::EmulatedBus>("i2c-1");
    (void)bus->Attach(0x60, chip);
    (void)registry.Register("i2c-1", {}, 1, bus->opener());
    cryptochip::Timing timing;
    timing.sleep = [](std::chrono::milliseconds) {};
    auto opened = CryptoDevice::Open(registry, timing);
    if (!opened) throw std::runtime_error(opened.error().message());
    device = std::move(*opened);
  }
  // Counts write commands among the packets the chip recorded. The opcode is the second byte,
  // after the length, as in the packet 07 30 00 00 00 at the end of these tests.
  size_t writes() const {
    size_t n = 0;
    for (const auto& p : chip->CommandPackets()) n += p[1] == cryptochip::kOpcodeWrite;
    return n;
  }

  // Members are destroyed in reverse order, so the device goes before the chip, bus and registry
  // it was opened through. Keep it last.
  i2c::Registry registry;
  std::shared_ptr<i2c::EmulatedBus> bus;
  std::shared_ptr<SimulatedATECC608B> chip;
  std::unique_ptr<CryptoDevice> device;
};

// The 32-byte record holds the serial number in bytes 0-5, zeros in 6-7, the revision in 8-23 and
// the display type in 24-31, with shorter texts padded by zeros. The revision literal with a zero
// inside is split in two because "\0" directly followed by "12" would be read as the single octal
// escape \012.
TEST(ZorianCryptoDeviceTest, RecordsWrittenAndReadBack) {
  struct Case {
    const char* name;
    ZorianInfo info;
    Bytes expected;  // the 32 bytes in slot 8
    const char* shownSerial;
  } cases[] = {
      {"zero revision",
       {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "", "ssd1309"},
       {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,
        0,    0,    0,    0,    0,    0,    0, 0, 's', 's', 'd', '1', '3', '0', '9', 0},
       "3C4D5E"},
      {"display type of 8 characters",
       {{0xB8, 0x27, 0xEB, 0x01, 0x02, 0x03}, "5", "ssd1325x"},
       {0xB8, 0x27, 0xEB, 0x01, 0x02, 0x03, 0, 0, '5', 0,   0,   0,   0,   0,   0,   0,
        0,    0,    0,    0,    0,    0,    0, 0, 's', 's', 'd', '1', '3', '2', '5', 'x'},
       "010203"},
      {"revision of 16 characters with a zero inside",
       {{1, 2, 3, 4, 5, 6},
        std::string("rev\0"
                    "123456789012",
                    16),
        ""},
       {1,   2,   3,   4,   5,   6,   0,   0,   'r', 'e', 'v', 0, '1', '2', '3', '4',
        '5', '6', '7', '8', '9', '0', '1', '2', 0,   0,   0,   0, 0,   0,   0,   0},
       "040506"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::ostringstream out;
    ZorianCryptoDevice zorian(*rig.device, out);
    ASSERT_TRUE(zorian.WriteDeviceInfo(c.info));
    const Bytes slot8 = rig.chip->Slot(8);
    EXPECT_EQ(Bytes(slot8.begin(), slot8.begin() + 32), c.expected);
    const std::string printed = out.str();
    EXPECT_EQ(printed, StringifyBytearray(c.expected) + "\n");
    // 32 bytes at 16 to a line need one newline between the two lines, and the writer adds one at
    // the end.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
    auto read = zorian.ReadDeviceInfo();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.info);
    EXPECT_EQ(ShownSerialNumber(read->serialNumber), c.shownSerial);
  }
}

TEST(ZorianCryptoDeviceTest, ZerosAreCutOnlyAtTheEnds) {
  Rig rig;
  Bytes record(32, 0);
  const char revision[] = {0, 0, 'A', 0, 'B', 0};
  // Bytes 8-13 become 0 0 A 0 B 0 and the rest of the field is zero. The zeros before A and after
  // B go, the one between them stays.
  std::copy(std::begin(revision), std::end(revision), record.begin() + 8);
  ASSERT_TRUE(rig.device->WriteGeneralData(0, record));
  std::ostringstream out;
  auto info = ZorianCryptoDevice(*rig.device, out).ReadDeviceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hardwareRevision, std::string("A\0B", 3));
  EXPECT_EQ(info->displayType, "");
}

// Covers serial numbers one byte short and one byte long, a revision of 17 characters, a short
// revision with non-ASCII bytes, and a display type of 9 characters. An unchanged slot alone would
// not show that nothing was sent, so write commands are counted as well.
TEST(ZorianCryptoDeviceTest, InvalidRecordsAreRefusedBeforeTheChip) {
  struct Case {
    ZorianInfo info;
    const char* error;
  } cases[] = {
      {{{1, 2, 3, 4, 5}, "5", "ssd1325"}, "invalid serial number"},
      {{{1, 2, 3, 4, 5, 6, 7}, "5", "ssd1325"}, "invalid serial number"},
      {{{1, 2, 3, 4, 5, 6}, "12345678901234567", "ssd1325"}, "invalid hardware revision"},
      {{{1, 2, 3, 4, 5, 6}, "r\xC3\xA9v", "ssd1325"}, "invalid hardware revision"},
      {{{1, 2, 3, 4, 5, 6}, "5", "ssd1325xy"}, "invalid display version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Rig rig;
    const Bytes before = rig.chip->Slot(8);
    std::ostringstream out;
    auto written = ZorianCryptoDevice(*rig.device, out).WriteDeviceInfo(c.info);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.error);
    EXPECT_EQ(rig.writes(), 0u);
    EXPECT_EQ(rig.chip->Slot(8), before);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ZorianCryptoDeviceTest, ReadFailures) {
  {
    SCOPED_TRACE("non-ASCII byte in the display type");
    Rig rig;
    Bytes record(32, 0);
    record[24] = 's';
    // 0xE9 is the second byte of the display type. The raw write accepts it, since only the record
    // reader checks the text.
    record[25] = 0xE9;
    ASSERT_TRUE(rig.device->WriteGeneralData(0, record));
    std::ostringstream out;
    EXPECT_FALSE(ZorianCryptoDevice(*rig.device, out).ReadDeviceInfo());
  }
  {
    SCOPED_TRACE("silent chip");
    Rig rig;
    rig.chip->InjectFault(SimulatedATECC608B::Fault::NoAnswer);
    std::ostringstream out;
    auto info = ZorianCryptoDevice(*rig.device, out).ReadDeviceInfo();
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().message().find("error communicating with atecc after retries"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("failed status names the status");
    Rig rig;
    // The status 0x0F must surface as its text, which may sit only in the innermost cause of the
    // driver's error.
    rig.chip->InjectFault(SimulatedATECC608B::Fault::Status, -1, 0x0F);
    auto read = rig.device->ReadGeneralData(0, 32);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("execution error"), std::string::npos)
        << read.error().message();
  }
}

TEST(CryptoDeviceTest, ProvisionsABlankChip) {
  Rig rig(SimulatedATECC608B::Provisioning::Blank);
  auto& dev = *rig.device;
  const auto tmpl = cryptochip::GatewayConfigurationTemplate();

  // The fallback given to value_or is the opposite of the expected value, here and below, so a
  // failed read fails the check too.
  EXPECT_EQ(dev.IsConfigLocked().value_or(true), false);
  EXPECT_FALSE(dev.GenerateKeyPair(0)) << "keys need a locked configuration";
  ASSERT_TRUE(dev.WriteConfig(tmpl));
  auto config = dev.ReadConfig();
  ASSERT_TRUE(config);
  auto expected = tmpl;
  // The header belongs to the chip and is not written from the template, so it is taken over
  // before the two are compared.
  expected.header = config->decoded.header;
  EXPECT_EQ(config->decoded, expected);
  const auto encoded = tmpl.Encode();
  EXPECT_EQ(Bytes(config->raw.begin() + 16, config->raw.end()),
            Bytes(encoded.begin() + 16, encoded.end()));

  ASSERT_TRUE(dev.LockConfig(tmpl));
  EXPECT_EQ(dev.IsConfigLocked().value_or(false), true);
  EXPECT_EQ(dev.IsDataLocked().value_or(true), false);
  // Writing the very same template must now fail: the refusal comes from the lock, not from
  // different bytes.
  auto again = dev.WriteConfig(tmpl);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("execution error"), std::string::npos)
      << again.error().message();

  // Keys and OTP data go in between the two locks: key generation was refused before the
  // configuration lock, and the OTP zone can no longer be written after the data lock.
  auto primary = dev.GenerateKeyPair(cryptochip::SLOT_PRIMARY_PRIVATE_KEY);
  auto secondary = dev.GenerateKeyPair(cryptochip::SLOT_SECONDARY_PRIVATE_KEY_2);
  ASSERT_TRUE(primary && secondary);
  EXPECT_FALSE(dev.GenerateKeyPair(cryptochip::SLOT_GENERAL_DATA)) << "not a private-key slot";
  Bytes otp(64);
  // The largest value is 63 * 3 = 189, so nothing wraps and the 64 bytes all differ, which would
  // expose blocks stored in the wrong place.
  for (size_t i = 0; i < otp.size(); ++i) otp[i] = static_cast<uint8_t>(i * 3);
  EXPECT_EQ(dev.WriteOtp(Bytes(63)).error().message(), "Invalid data");
  ASSERT_TRUE(dev.WriteOtp(otp));
  EXPECT_FALSE(dev.ReadSlot(8)) << "the data zone is read only once locked";

  ASSERT_TRUE(dev.LockDataZone());
  EXPECT_EQ(dev.IsDataLocked().value_or(false), true);
  EXPECT_EQ(dev.ReadOtp().value_or(Bytes{}), otp);
  EXPECT_FALSE(dev.WriteOtp(otp)) << "the OTP zone is read-only after the lock";

  std::ostringstream out;
  auto keys = ZorianCryptoDevice(dev, out).ReadPublicKeys();
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->primaryKey, *primary);
  EXPECT_EQ(keys->secondaryKey, *secondary);
  EXPECT_NE(*primary, *secondary);
  // The simulated chip gives the key of slot 4 directly, which ties the returned text to the slot
  // that holds the secondary key.
  auto pub = rig.chip->SlotPublicKey(4);
  ASSERT_TRUE(pub);
  Bytes xy(pub->x);
  xy.insert(xy.end(), pub->y.begin(), pub->y.end());
  EXPECT_EQ(EccPublicKeyToPem(xy).value_or(""), *secondary);

  EXPECT_FALSE(dev.ReadSlot(0)) << "a secret slot";
  EXPECT_EQ(dev.ReadSlot(8).value_or(Bytes{}).size(), 416u);
  EXPECT_EQ(dev.ReadSlot(16).error().message(), "invalid slot ID");
  EXPECT_EQ(dev.ReadSlot(-1).error().message(), "invalid slot ID");

  ASSERT_TRUE(dev.WritePublicKey(cryptochip::SLOT_SIGNER_PUBLIC_KEY, xy));
  auto stored = dev.ReadSlot(cryptochip::SLOT_SIGNER_PUBLIC_KEY);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 72u);
  // Each 32-byte half follows four zero bytes: X sits at 4-35 and Y at 40-71, filling the 72-byte
  // slot.
  Bytes layout(72, 0);
  std::copy(pub->x.begin(), pub->x.end(), layout.begin() + 4);
  std::copy(pub->y.begin(), pub->y.end(), layout.begin() + 40);
  EXPECT_EQ(*stored, layout);
  EXPECT_FALSE(dev.WritePublicKey(cryptochip::SLOT_SECURE_BOOT_DIGEST, xy));

  auto sn = dev.GetDeviceSn();
  ASSERT_TRUE(sn);
  // The serial number is split in the configuration zone: four bytes at 0-3 and five at 8-12 make
  // the nine.
  const auto zone = rig.chip->ConfigZone();
  EXPECT_EQ(Bytes(sn->begin(), sn->end()), (Bytes{zone[0], zone[1], zone[2], zone[3], zone[8],
                                                  zone[9], zone[10], zone[11], zone[12]}));
}

TEST(CryptoDeviceTest, LockConfigRefusesAZoneThatIsNotTheTemplate) {
  Rig rig(SimulatedATECC608B::Provisioning::Blank);
  auto tmpl = cryptochip::GatewayConfigurationTemplate();
  ASSERT_TRUE(rig.device->WriteConfig(tmpl));
  auto other = tmpl;
  // The template holds 'z', 'o' at bytes 73-74, so one differing byte is enough to refuse the lock
  // and leave the zone open.
  other.kdfIvString = {'z', 'x'};
  EXPECT_EQ(rig.device->LockConfig(other).error().message(), "Failed verification");
  EXPECT_EQ(rig.device->IsConfigLocked().value_or(true), false);
}

TEST(CryptoDeviceTest, WriteConfigVerifiesWhatTheChipHolds) {
  // The chip never writes bytes 84-87 with Write: a template that wants other
  // UserExtra bytes than the chip holds fails its read-back.
  Rig rig(SimulatedATECC608B::Provisioning::Blank);
  auto tmpl = cryptochip::GatewayConfigurationTemplate();
  tmpl.userExtra = 0x12;
  EXPECT_EQ(rig.device->WriteConfig(tmpl).error().message(), "Failed verification");
}

TEST(CryptoDeviceTest, ProvisionedChipHasTheTemplate) {
  Rig rig;
  auto config = rig.device->ReadConfig();
  ASSERT_TRUE(config);
  auto expected = cryptochip::GatewayConfigurationTemplate();
  expected.header = config->decoded.header;
  // The template carries 0x55 in both lock bytes, for unlocked; the provisioned chip reads 0x00
  // there. The locked zone then refuses even its own template.
  expected.lockValue = 0x00;
  expected.lockConfig = 0x00;
  EXPECT_EQ(config->decoded, expected);
  EXPECT_FALSE(rig.device->WriteConfig(cryptochip::GatewayConfigurationTemplate()));
}

// The cases cover no bytes at all, a last line that is not full, an indent on each line, and a
// seventeenth byte that spills onto a second line.
TEST(CryptoDeviceTest, StringifyBytearray) {
  struct Case {
    Bytes bytes;
    size_t perLine;
    std::string indent;
    std::string text;
  } cases[] = {
      {{}, 16, "", ""},
      {{0x00, 0x0a, 0xFF}, 16, "", "00 0A FF"},
      {{1, 2, 3, 4, 5}, 2, "  ", "  01 02\n  03 04\n  05"},
      {Bytes(17, 0xAB), 16, "", "AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB\nAB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringifyBytearray(c.bytes, c.perLine, c.indent), c.text);
  }
}

// Removing the single newline must leave Base64 that an independent parser turns back into the
// same key, which checks the fixed DER prefix as well as the point.
TEST(CryptoDeviceTest, PublicKeyPemBodyIsTheSubjectPublicKeyInfo) {
  auto key = crypto::EcPrivateKey::Generate();
  ASSERT_TRUE(key);
  const auto& pub = key->PublicKey();
  Bytes xy(pub.x);
  xy.insert(xy.end(), pub.y.begin(), pub.y.end());
  auto pem = EccPublicKeyToPem(xy);
  ASSERT_TRUE(pem);
  auto nl = pem->find('\n');
  ASSERT_EQ(nl, 64u);
  EXPECT_EQ(pem->size(), 64u + 1 + 60);
  EXPECT_EQ(pem->find('\n', nl + 1), std::string::npos);
  std::string joined = *pem;
  joined.erase(nl, 1);
  auto der = crypto::Base64Decode(joined);
  ASSERT_TRUE(der);
  auto parsed = crypto::ParsePkixPublicKey(Bytes(der->begin(), der->end()));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, pub);
  EXPECT_FALSE(EccPublicKeyToPem(Bytes(63)));
}

// Slot settings take two bytes each from offset 20 and key settings two each from 96, so slot 5 is
// at 20 + 2 * 5 = 30 and key 5 at 96 + 2 * 5 = 106.
TEST(ChipConfigurationTest, TemplateBytes) {
  const auto zone = cryptochip::GatewayConfigurationTemplate().Encode();
  struct Case {
    size_t offset;
    Bytes bytes;
    const char* what;
  } cases[] = {
      {16, {0xC0, 0x00, 0x00, 0x03}, "I2C address, count match, chip mode"},
      {20, {0x87, 0x00}, "slot 0: ReadKey 7, IsSecret"},
      {26, {0x87, 0x60}, "slot 3: WriteConfig 6"},
      {30, {0x8F, 0x46}, "slot 5: ReadKey 15, IsSecret, WriteKey 6, WriteConfig 4"},
      {34, {0x9F, 0x8F}, "slot 7: NoMac, WriteConfig 8"},
      {36, {0x0F, 0x0F}, "slot 8: clear data"},
      {48, {0x00, 0x0F}, "slot 14: ReadKey 0"},
      {50, {0x0D, 0x1F}, "slot 15: ReadKey 13, WriteConfig 1"},
      {52, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, "counters"},
      {68, {0x00, 0x00, 0x0B, 0xF7, 0x00, 'z', 'o'}, "use lock, secure boot, KDF IV"},
      {84, {0x00, 0x00, 0x55, 0x55, 0xFF, 0xFF, 0x0E, 0x60, 0, 0, 0, 0}, "locks and options"},
      {96, {0x53, 0x00}, "key 0: Private, PubInfo, P-256, ReqRandom"},
      {98, {0x53, 0x10}, "key 1: PersistentDisable"},
      {102, {0x73, 0x00}, "key 3: Lockable"},
      {106, {0x38, 0x00}, "key 5: AES, Lockable"},
      {108, {0x7C, 0x00}, "key 6: data, Lockable, ReqRandom"},
      {112, {0x1C, 0x00}, "key 8: data"},
      {114, {0x1A, 0x00}, "key 9: AES, PubInfo"},
      {118, {0x30, 0x00}, "key 11: P-256 public, Lockable"},
      {124, {0x3E, 0x10}, "key 14: data, PubInfo, Lockable, PersistentDisable"},
      {126, {0x12, 0x00}, "key 15: P-256 public, PubInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Bytes(zone.begin() + c.offset, zone.begin() + c.offset + c.bytes.size()), c.bytes);
  }
  // Decoding must give back each field of the template, otherwise the comparisons of decoded zones
  // above would mean little.
  EXPECT_EQ(cryptochip::ChipConfiguration::Decode(zone),
            cryptochip::GatewayConfigurationTemplate());
}

TEST(ChipConfigurationTest, ZoneCrcIsTheChipsChecksum) {
  // The checksum of the Info command packet 07 30 00 00 00 is 03 5D.
  const Bytes packet{0x07, 0x30, 0x00, 0x00, 0x00};
  // The packet carries the low byte first, so 03 5D on the wire is the number 0x5D03.
  EXPECT_EQ(cryptochip::ZoneCrc(packet), 0x5D03);
}

}  // namespace
}  // namespace zorian::display
