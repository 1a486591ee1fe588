/*
 * Tests the bus registry and the three kinds of bus that can be registered in it: stub, emulated
 * and Linux. The registry tests use simple openers to check key lookup, conflicts and error
 * passing. The emulated bus is driven with a recording device, and the Linux bus with ordinary
 * files in a temporary directory, so no I2C hardware is needed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/pkg/i2c/bus.h"
#include "core/pkg/i2c/emulated_bus.h"
#include "core/pkg/i2c/i2c_stub.h"
#include "core/pkg/i2c/linux_bus.h"

namespace zorian::i2c {
namespace {

// Keeps the last bytes written and answers reads with 0xA0, 0xA1, 0xA2 and so on, so a test can
// check both directions of one transfer.
class EchoDevice : public Device {
 public:
  Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override {
    last.assign(write.begin(), write.end());
    for (size_t i = 0; i < read.size(); ++i) read[i] = static_cast<uint8_t>(0xA0 + i);
    return ok();
  }
  std::vector<uint8_t> last;
};

TEST(RegistryTest, OpensByNameAliasAndNumber) {
  Registry registry;
  auto bus = std::make_shared<EmulatedBus>("sim");
  ASSERT_TRUE(registry.Register("sim", {"SIM1"}, 1, bus->opener()));
  for (const char* key : {"sim", "SIM1", "1"}) {
    SCOPED_TRACE(key);
    auto opened = registry.Open(key);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ((*opened)->Name(), "sim");
  }
}

TEST(RegistryTest, RefusesConflictsAndUnknownNames) {
  Registry registry;
  // This one entry occupies the name "a", the alias "A" and the number 3, which the cases below
  // collide with.
  ASSERT_TRUE(registry.Register("a", {"A"}, 3, I2CStubOpener));
  struct Case {
    const char* name;
    std::vector<std::string> aliases;
    int number;
  } cases[] = {
      {"", {}, Registry::kNoNumber},   // no name
      {"a", {}, Registry::kNoNumber},  // name taken
      {"A", {}, Registry::kNoNumber},  // name is another bus's alias
      {"b", {"a"}, Registry::kNoNumber},
      {"b", {"b"}, Registry::kNoNumber},
      {"b", {""}, Registry::kNoNumber},
      {"b", {}, 3},  // number taken
      {"b", {}, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(registry.Register(c.name, c.aliases, c.number, I2CStubOpener));
  }
  auto missing = registry.Open("zz");
  ASSERT_FALSE(missing);
  // The key appears in quotes because the message formats it with {:?}.
  EXPECT_EQ(missing.error().message(), "i2creg: can't open unknown bus: \"zz\"");
  // Refused registrations must leave nothing behind, not even the valid name "b".
  EXPECT_EQ(registry.Names(), std::vector<std::string>{"a"});
  ASSERT_TRUE(registry.Unregister("a"));
  EXPECT_FALSE(registry.Open("a"));
}

TEST(RegistryTest, OpenerErrorIsPassedOn) {
  Registry registry;
  ASSERT_TRUE(
      registry.Register("bad", {}, Registry::kNoNumber,
                        []() -> Result<std::shared_ptr<Bus>> { return fail("no adapter"); }));
  auto opened = registry.Open("bad");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "no adapter");
}

TEST(I2CStubTest, EveryTransferFails) {
  Registry registry;
  ASSERT_TRUE(RegisterI2CStub(registry));
  // The stub's name is already taken in this registry.
  EXPECT_FALSE(RegisterI2CStub(registry));
  auto bus = registry.Open("i2c-stub");
  ASSERT_TRUE(bus);
  EXPECT_EQ((*bus)->Name(), "i2c-stub");
  uint8_t buf[4];
  // Covers a write alone, a write then read, an empty transfer and a read alone; the stub has to
  // fail them all alike.
  struct Case {
    uint16_t address;
    std::vector<uint8_t> write;
    size_t readLen;
  } cases[] = {{0x60, {0x00, 0x00}, 0}, {0x60, {0x03}, 4}, {0x00, {}, 0}, {0x7f, {}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto st = (*bus)->Tx(c.address, c.write, std::span<uint8_t>(buf, c.readLen));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "i2c-stub does not implement devices");
  }
  EXPECT_TRUE((*bus)->SetSpeed(100000));
  EXPECT_TRUE((*bus)->Close());
}

TEST(EmulatedBusTest, RoutesTransfersByAddress) {
  auto bus = std::make_shared<EmulatedBus>("sim");
  auto dev = std::make_shared<EchoDevice>();
  ASSERT_TRUE(bus->Attach(0x60, dev));
  // The address is in use, even though it is the same device again.
  EXPECT_FALSE(bus->Attach(0x60, dev));
  // 0x80 is the first value past the 7-bit range, which ends at 0x7f.
  EXPECT_FALSE(bus->Attach(0x80, dev));
  uint8_t read[3] = {};
  const uint8_t write[] = {0x03, 0x07};
  ASSERT_TRUE(bus->Tx(0x60, write, read));
  EXPECT_EQ(dev->last, (std::vector<uint8_t>{0x03, 0x07}));
  // The third byte is 0xA0 + 2, which shows that the whole read span reached the device.
  EXPECT_EQ(read[2], 0xA2);
  auto st = bus->Tx(0x61, write, read);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sim: no device acknowledged at 0x61");
  bus->Detach(0x60);
  EXPECT_FALSE(bus->Tx(0x60, write, read));
}

TEST(EmulatedBusTest, OpenerSharesTheBus) {
  auto bus = std::make_shared<EmulatedBus>("sim");
  auto opener = bus->opener();
  auto a = opener();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get(), bus.get());
  // Dropping both the original pointer and the opened handle destroys the bus. The opener holds
  // only a weak reference, so it must now report an error.
  bus.reset();
  a->reset();
  EXPECT_FALSE(opener());
}

class LinuxBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and other tests out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("zorian-i2c-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LinuxBusTest, MissingDeviceFailsToOpen) {
  auto bus = LinuxBus::Open((dir_ / "i2c-9").string());
  ASSERT_FALSE(bus);
  EXPECT_NE(bus.error().message().find("No such file or directory"), std::string::npos);
}

TEST_F(LinuxBusTest, TransferOnANonI2CFileFails) {
  // A regular file opens like a device node would, so the failure shows only once a transfer is
  // tried.
  std::ofstream(dir_ / "i2c-1") << "x";
  auto bus = LinuxBus::Open((dir_ / "i2c-1").string());
  ASSERT_TRUE(bus) << bus.error().message();
  uint8_t read[1];
  const uint8_t write[] = {0x00};
  EXPECT_FALSE((*bus)->Tx(0x60, write, read));
  // This address does not fit in 7 bits.
  EXPECT_FALSE((*bus)->Tx(0x80, write, read));
  EXPECT_TRUE((*bus)->Close());
  // A closed bus must refuse transfers.
  EXPECT_FALSE((*bus)->Tx(0x60, write, read));
}

TEST_F(LinuxBusTest, RegistersDevNodesByNumber) {
  // Only "i2c-1" and "i2c-12" end in a number after the prefix; the other three must be skipped
  // without an error, which gives the count of 2.
  for (const char* name : {"i2c-1", "i2c-12", "i2c-", "i2c-x", "spidev0.0"})
    std::ofstream(dir_ / name) << "";
  Registry registry;
  auto count = RegisterLinuxBuses(registry, dir_.string());
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 2);
  // Each node answers to its bare number and to "I2C" followed by that number.
  for (const char* key : {"1", "I2C1", "12", "I2C12"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(registry.Open(key));
  }
  EXPECT_FALSE(registry.Open("2"));
  // A directory that does not exist is an error, not a count of zero.
  EXPECT_FALSE(RegisterLinuxBuses(registry, (dir_ / "none").string()));
}

}  // namespace
}  // namespace zorian::i2c
