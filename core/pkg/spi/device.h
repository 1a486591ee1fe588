#pragma once
// SPI devices: a master writes bytes to one chip select and clocks the same
// number of bytes back. The production device is the kernel's spidev
// (/dev/spidevP.D); the simulated board hands transfers to a peripheral in
// memory. The front-panel display is the one user: it only writes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/pkg/errors/error.h"

namespace zorian::spi {

struct Settings {
  uint32_t speedHz = 8'000'000;
  uint8_t mode = 0;  // clock polarity and phase, 0 to 3
  uint8_t bitsPerWord = 8;
  // The largest single transfer; spidev refuses longer ones (its buffer is
  // 4096 bytes unless the module is loaded with another bufsiz).
  size_t maxTransfer = 4096;
};

class Device {
 public:
  virtual ~Device() = default;
  // One transfer under one chip-select assertion. `read` is empty (nothing
  // kept) or as long as `write`. Fails when longer than maxTransfer.
  virtual Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) = 0;
  virtual Status Close() = 0;
  virtual const Settings& settings() const = 0;
  virtual std::string Name() const = 0;

  // Writes `bytes` as consecutive transfers of at most maxTransfer bytes each;
  // stops at the first failed transfer.
  Status Write(std::span<const uint8_t> bytes);
};

// "/dev/spidev1.2" for port 1, chip select 2.
std::string DevicePath(int port, int chipSelect, const std::string& devRoot = "/dev");

}  // namespace zorian::spi
