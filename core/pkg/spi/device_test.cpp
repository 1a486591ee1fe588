/*
 * Tests the SPI layer without hardware. SimulatedDevice records the transfers it accepts, which
 * shows how writes are split and that refused ones leave no trace. LinuxDevice is exercised only
 * through ways in which Open fails.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include <numeric>

#include "core/pkg/spi/linux_device.h"
#include "core/pkg/spi/simulated_device.h"

namespace zorian::spi {
namespace {

// The values run from 0 to 255 and start over, as uint8_t wraps.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes;
}

TEST(SpiDeviceTest, WriteSplitsIntoTransfersOfAtMostTheLimit) {
  struct Case {
    size_t length;
    std::vector<size_t> transfers;
  };
  // An empty write makes no transfer, and a full multiple of the limit leaves no empty one behind:
  // 8192 gives two, while 10000 gives 4096, 4096 and 1808.
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {4096, {4096}},
      {4097, {4096, 1}},
      {8192, {4096, 4096}},
      {10000, {4096, 4096, 1808}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    SimulatedDevice device("sim");
    auto bytes = Counting(c.length);
    ASSERT_TRUE(device.Write(bytes));
    auto transfers = device.Transfers();
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for (const auto& t : transfers) {
      sizes.push_back(t.size());
      // Joining the pieces shows that no byte is lost or repeated where the write is cut.
      joined.insert(joined.end(), t.begin(), t.end());
    }
    EXPECT_EQ(sizes, c.transfers);
    EXPECT_EQ(joined, bytes);
  }
}

TEST(SpiDeviceTest, TransferLongerThanTheLimitIsRefused) {
  SimulatedDevice device("sim", nullptr, Settings{.maxTransfer = 16});
  auto bytes = Counting(17);
  auto status = device.Transfer(bytes, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "spidev: sim: transfer of 17 bytes exceeds 16");
  EXPECT_TRUE(device.Transfers().empty());
}

// Answers each byte plus one, so a reply cannot be mistaken for a copy of what was written.
class Echo : public Peripheral {
 public:
  void Receive(std::span<const uint8_t> write, std::span<uint8_t> read) override {
    received.insert(received.end(), write.begin(), write.end());
    // Bounded by the read span, which is empty when the caller keeps nothing.
    for (size_t i = 0; i < read.size(); ++i) read[i] = static_cast<uint8_t>(write[i] + 1);
  }
  std::vector<uint8_t> received;
};

TEST(SpiDeviceTest, PeripheralReceivesTransfersAndAnswers) {
  auto echo = std::make_shared<Echo>();
  SimulatedDevice device("sim", echo);
  const std::vector<uint8_t> write{1, 2, 3};
  std::vector<uint8_t> read(3);
  ASSERT_TRUE(device.Transfer(write, read));
  EXPECT_EQ(read, (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(echo->received, write);
  // A read buffer must be empty or as long as the write, so two bytes for three are refused.
  std::vector<uint8_t> shortRead(2);
  EXPECT_FALSE(device.Transfer(write, shortRead));
}

TEST(SpiDeviceTest, ClosedDeviceRefusesTransfers) {
  SimulatedDevice device("sim");
  ASSERT_TRUE(device.Close());
  const std::vector<uint8_t> write{1};
  EXPECT_FALSE(device.Transfer(write, {}));
  EXPECT_TRUE(device.Transfers().empty());
}

TEST(SpiDeviceTest, DevicePathNamesPortAndChipSelect) {
  EXPECT_EQ(DevicePath(1, 2), "/dev/spidev1.2");
  EXPECT_EQ(DevicePath(0, 0, "/tmp/dev"), "/tmp/dev/spidev0.0");
}

TEST(LinuxSpiDeviceTest, MissingDeviceFails) {
  auto device = LinuxDevice::Open("/nonexistent/spidev1.2");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "spidev: /nonexistent/spidev1.2: No such file or directory");
}

TEST(LinuxSpiDeviceTest, FileThatIsNoSpiDeviceFails) {
  // A plain file accepts the open but none of the spidev ioctls.
  auto path =
      std::filesystem::temp_directory_path() / ("zorian-spi-test-" + std::to_string(::getpid()));
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto device = LinuxDevice::Open(path.string());
  // Removed before the assertions, so that a failing one leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(device);
  // Mode is the first setting Open applies, so its ioctl is the one that reports the failure.
  EXPECT_NE(device.error().message().find("setting mode 0"), std::string::npos)
      << device.error().message();
}

}  // namespace
}  // namespace zorian::spi
