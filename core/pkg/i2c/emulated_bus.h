#pragma once
// An I2C bus in memory for the simulated board: simulated devices attach at
// 7-bit addresses; a transfer to an address without a device fails as a
// missing acknowledge would. Every handle opened through the registry shares
// the one bus, so the devices keep their state across opens.

#include <map>
#include <memory>
#include <mutex>

#include "core/pkg/i2c/bus.h"

namespace zorian::i2c {

// A device on the emulated bus. Transfer runs under the bus lock, one at a time.
class Device {
 public:
  virtual ~Device() = default;
  virtual Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) = 0;
};

class EmulatedBus : public Bus, public std::enable_shared_from_this<EmulatedBus> {
 public:
  explicit EmulatedBus(std::string name) : name_(std::move(name)) {}

  Status Attach(uint16_t address, std::shared_ptr<Device> device);
  void Detach(uint16_t address);

  Status Tx(uint16_t address, std::span<const uint8_t> write, std::span<uint8_t> read) override;
  Status SetSpeed(uint32_t hertz) override;
  Status Close() override { return ok(); }
  std::string Name() const override { return name_; }

  // An opener that hands out this bus.
  Opener opener();

 private:
  std::string name_;
  std::mutex mu_;  // guards devices_ and serialises transfers
  std::map<uint16_t, std::shared_ptr<Device>> devices_;
};

}  // namespace zorian::i2c
