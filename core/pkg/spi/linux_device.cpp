/*
 * Drives a kernel spidev descriptor from Open to Close. Open applies the settings one ioctl at a
 * time and hands out the device only when all succeed; Transfer checks lengths before it takes the
 * lock. Transfer and Close share that lock, and a descriptor of -1 marks the device as closed.
 */
#include "core/pkg/spi/linux_device.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zorian::spi {

namespace {
std::string errnoText(int err) { return std::generic_category().message(err); }
}  // namespace

Result<std::shared_ptr<Device>> LinuxDevice::Open(const std::string& path, Settings settings) {
  if (settings.mode > 3) return failf("spidev: {}: invalid mode {}", path, settings.mode);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return failf("spidev: {}: {}", path, errnoText(errno));
  // Owns the descriptor from here on, so the early returns below close it through the destructor.
  // The private constructor rules out make_shared.
  auto device = std::shared_ptr<LinuxDevice>(new LinuxDevice(fd, path, settings));
  uint8_t mode = settings.mode;
  if (::ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0)
    return failf("spidev: {}: setting mode {}: {}", path, mode, errnoText(errno));
  uint8_t bits = settings.bitsPerWord;
  if (::ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0)
    return failf("spidev: {}: setting {} bits per word: {}", path, bits, errnoText(errno));
  uint32_t speed = settings.speedHz;
  if (::ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0)
    return failf("spidev: {}: setting {} Hz: {}", path, speed, errnoText(errno));
  return std::shared_ptr<Device>(std::move(device));
}

LinuxDevice::~LinuxDevice() {
  if (fd_ >= 0) ::close(fd_);
}

Status LinuxDevice::Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) {
  if (write.size() > settings_.maxTransfer)
    return failf("spidev: {}: transfer of {} bytes exceeds {}", path_, write.size(),
                 settings_.maxTransfer);
  if (!read.empty() && read.size() != write.size())
    return failf("spidev: {}: read of {} bytes for a write of {}", path_, read.size(),
                 write.size());
  if (write.empty()) return ok();
  // Zeroed first, so the fields not set below ask for no delay or chip-select change.
  spi_ioc_transfer message{};
  message.tx_buf = reinterpret_cast<uintptr_t>(write.data());
  // A zero rx_buf tells the kernel to drop the bytes clocked in.
  message.rx_buf = read.empty() ? 0 : reinterpret_cast<uintptr_t>(read.data());
  message.len = static_cast<uint32_t>(write.size());
  message.speed_hz = settings_.speedHz;
  message.bits_per_word = settings_.bitsPerWord;
  // Held through the ioctl, so Close cannot release the descriptor in the middle of a transfer.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return failf("spidev: {} is closed", path_);
  if (::ioctl(fd_, SPI_IOC_MESSAGE(1), &message) < 0)
    return failf("spidev: {}: transfer of {} bytes failed: {}", path_, write.size(),
                 errnoText(errno));
  return ok();
}

Status LinuxDevice::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return ok();
  int rc = ::close(fd_);
  // Cleared even when close fails, since Linux has released the number by then and a second close
  // could hit another file.
  fd_ = -1;
  if (rc < 0) return failf("spidev: {}: {}", path_, errnoText(errno));
  return ok();
}

}  // namespace zorian::spi
