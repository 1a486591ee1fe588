#pragma once
// The kernel's spidev character devices. Opening sets the mode, word size and
// clock once; each transfer is one SPI_IOC_MESSAGE ioctl. Safe for
// concurrent use (one lock around the descriptor).

#include <memory>
#include <mutex>
#include <string>

#include "core/pkg/spi/device.h"

namespace zorian::spi {

class LinuxDevice : public Device {
 public:
  // Fails when the device is missing or refuses the settings.
  static Result<std::shared_ptr<Device>> Open(const std::string& path, Settings settings = {});
  ~LinuxDevice() override;

  Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override;
  Status Close() override;
  const Settings& settings() const override { return settings_; }
  std::string Name() const override { return path_; }

 private:
  LinuxDevice(int fd, std::string path, Settings settings)
      : fd_(fd), path_(std::move(path)), settings_(settings) {}
  std::mutex mu_;  // guards fd_
  int fd_;         // -1 once closed
  std::string path_;
  Settings settings_;
};

}  // namespace zorian::spi
