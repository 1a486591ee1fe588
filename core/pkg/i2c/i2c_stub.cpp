/*
 * Stands in for a bus without devices: speed changes and closing succeed, transfers return an
 * error.
 */
#include "core/pkg/i2c/i2c_stub.h"

namespace zorian::i2c {

Status I2CStub::Tx(uint16_t, std::span<const uint8_t>, std::span<uint8_t>) {
  return fail("i2c-stub does not implement devices");
}
Status I2CStub::SetSpeed(uint32_t) { return ok(); }
Status I2CStub::Close() { return ok(); }
std::string I2CStub::Name() const { return std::string(kI2CStubName); }

Result<std::shared_ptr<Bus>> I2CStubOpener() { return std::make_shared<I2CStub>(); }

// Fails on a second call with the same registry, since the name is then taken.
Status RegisterI2CStub(Registry& registry) {
  return registry.Register(std::string(kI2CStubName), {}, Registry::kNoNumber, I2CStubOpener);
}

}  // namespace zorian::i2c
