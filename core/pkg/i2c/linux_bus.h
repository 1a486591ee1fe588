#pragma once
// The kernel's i2c-dev buses (/dev/i2c-N): each transfer is one I2C_RDWR
// ioctl, so the write and the read run under one bus arbitration.

#include <memory>
#include <string>

#include "core/pkg/i2c/bus.h"

namespace zorian::i2c {

class LinuxBus : public Bus {
 public:
  // Opens the character device at `path` (for example "/dev/i2c-1").
  static Result<std::shared_ptr<Bus>> Open(const std::string& path);
  ~LinuxBus() override;

  Status Tx(uint16_t address, std::span<const uint8_t> write, std::span<uint8_t> read) override;
  // i2c-dev has no speed control; the speed is a property of the adapter.
  Status SetSpeed(uint32_t hertz) override;
  Status Close() override;
  std::string Name() const override { return path_; }

 private:
  LinuxBus(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;  // -1 once closed
  std::string path_;
  std::mutex mu_;  // guards fd_ against a concurrent Close
};

// Registers every /dev/i2c-N under <devRoot> as bus "/dev/i2c-N" with the alias
// "I2CN" and the number N. Returns how many buses were registered.
Result<int> RegisterLinuxBuses(Registry& registry, const std::string& devRoot = "/dev");

}  // namespace zorian::i2c
