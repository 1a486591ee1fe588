/*
 * Reaches I2C devices through the kernel's character devices and offers each adapter to a
 * registry. RegisterLinuxBuses scans a directory and registers a factory per adapter, so a device
 * is opened when its factory runs, not during the scan. Tx and Close share fd_ under mu_, and a
 * negative fd_ marks the bus as closed.
 */
#include "core/pkg/i2c/linux_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace zorian::i2c {

namespace {
std::string errnoText(int err) { return std::generic_category().message(err); }
}  // namespace

Result<std::shared_ptr<Bus>> LinuxBus::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return failf("sysfs-i2c: {}: {}", path, errnoText(errno));
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<Bus>(new LinuxBus(fd, path));
}

LinuxBus::~LinuxBus() {
  if (fd_ >= 0) ::close(fd_);
}

Status LinuxBus::Tx(uint16_t address, std::span<const uint8_t> write, std::span<uint8_t> read) {
  if (address > 0x7f) return failf("sysfs-i2c: invalid 7-bit address {:#x}", address);
  if (write.empty() && read.empty()) return ok();
  i2c_msg msgs[2];
  unsigned count = 0;
  if (!write.empty()) {
    // i2c_msg has no const buffer; without I2C_M_RD the kernel only reads from it.
    msgs[count++] = i2c_msg{address, 0, static_cast<uint16_t>(write.size()),
                            const_cast<uint8_t*>(write.data())};
  }
  if (!read.empty()) {
    msgs[count++] = i2c_msg{address, I2C_M_RD, static_cast<uint16_t>(read.size()), read.data()};
  }
  i2c_rdwr_ioctl_data data{msgs, count};
  // Held across the ioctl, so Close cannot release the descriptor number for reuse during a
  // transfer.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return failf("sysfs-i2c: {} is closed", path_);
  if (::ioctl(fd_, I2C_RDWR, &data) < 0)
    return failf("sysfs-i2c: {}: transfer to {:#x} failed: {}", path_, address, errnoText(errno));
  return ok();
}

Status LinuxBus::SetSpeed(uint32_t) {
  return failf("sysfs-i2c: {}: setting the bus speed is not supported", path_);
}

Status LinuxBus::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return ok();
  int rc = ::close(fd_);
  // Cleared even when close fails, so neither a second Close nor the destructor closes a reused
  // number.
  fd_ = -1;
  if (rc < 0) return failf("sysfs-i2c: {}: {}", path_, errnoText(errno));
  return ok();
}

Result<int> RegisterLinuxBuses(Registry& registry, const std::string& devRoot) {
  std::error_code ec;
  std::filesystem::directory_iterator it(devRoot, ec);
  if (ec) return failf("sysfs-i2c: {}: {}", devRoot, ec.message());
  int registered = 0;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    constexpr std::string_view prefix = "i2c-";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::string digits = name.substr(prefix.size());
    // Six digits at most keep std::stoi within int: "i2c-12" gives 12, "i2c-1a" is skipped.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) continue;
    int number = std::stoi(digits);
    std::string path = entry.path().string();
    TRY(registry.Register(path, {"I2C" + digits}, number, [path] { return LinuxBus::Open(path); }));
    ++registered;
  }
  return registered;
}

}  // namespace zorian::i2c
