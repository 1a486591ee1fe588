#pragma once
// A bus that exists in name only, so that a machine without the secure
// element's bus can be pointed at it: every transfer fails.

#include <memory>

#include "core/pkg/i2c/bus.h"

namespace zorian::i2c {

inline constexpr std::string_view kI2CStubName = "i2c-stub";

class I2CStub : public Bus {
 public:
  Status Tx(uint16_t address, std::span<const uint8_t> write, std::span<uint8_t> read) override;
  Status SetSpeed(uint32_t hertz) override;
  Status Close() override;
  std::string Name() const override;
};

// Gives a new I2CStub as an open bus.
Result<std::shared_ptr<Bus>> I2CStubOpener();

// Registers the stub under "i2c-stub", with no aliases and no bus number.
Status RegisterI2CStub(Registry& registry);

}  // namespace zorian::i2c
