#pragma once
// An SPI device in memory for the simulated board and for tests: it enforces
// the same limits as spidev, records every transfer and hands each one to
// the peripheral on the far end (a simulated display panel), which may answer
// with bytes. Thread-safe; the peripheral is called under the device lock,
// one transfer at a time.

#include <memory>
#include <mutex>
#include <vector>

#include "core/pkg/spi/device.h"

namespace zorian::spi {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // `read` is as long as `write` or empty; the peripheral fills it if it
  // answers, else it stays zero.
  virtual void Receive(std::span<const uint8_t> write, std::span<uint8_t> read) = 0;
};

class SimulatedDevice : public Device {
 public:
  // `peripheral` may be null: the transfers are then only recorded.
  explicit SimulatedDevice(std::string name, std::shared_ptr<Peripheral> peripheral = nullptr,
                           Settings settings = {});

  Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override;
  Status Close() override;
  const Settings& settings() const override { return settings_; }
  std::string Name() const override { return name_; }

  // The bytes written by each transfer so far, in order.
  std::vector<std::vector<uint8_t>> Transfers() const;
  void ClearTransfers();
  bool Closed() const;

 private:
  std::string name_;
  std::shared_ptr<Peripheral> peripheral_;
  Settings settings_;
  mutable std::mutex mu_;  // guards transfers_, closed_ and calls into peripheral_
  std::vector<std::vector<uint8_t>> transfers_;
  bool closed_ = false;
};

}  // namespace zorian::spi
