/*
 * Declares an AuthorizationDevice that forwards to an ATECC608B driver it owns alone. The factory
 * opens the named bus and returns the device behind the shared interface, without learning whether
 * a chip is there. That shows up in IsValid or in the first call that needs an answer, so callers
 * should run IsValid before relying on the identity.
 */
#pragma once
// The identity backed by the ATECC608B: every call repeats its chip exchange.

#include <memory>
#include <string_view>

#include "core/pkg/cryptochip/atecc608b_device.h"
#include "core/internal/identity/authorization_device.h"

namespace zorian::hardwareauth {

class ATECCAuthDevice : public AuthorizationDevice {
 public:
  // Takes over the driver, which must not be null: the methods dereference it without a check.
  explicit ATECCAuthDevice(std::unique_ptr<cryptochip::ATECC608BDevice> cryptoDevice)
      : cryptoDevice(std::move(cryptoDevice)) {}

  Result<crypto::EcdhSecret> CreateECDHKey(const crypto::EcPublicKey& peer) override;
  Result<std::string> GetZorianSerialNumber() override;
  Result<HardwareRevision> GetHardwareRevision() override;
  Result<crypto::EcPublicKey> GetMainPublicKey() override;
  Status IsValid() override;
  Result<crypto::EcdsaSignature> Sign(std::span<const uint8_t> message) override;

 private:
  std::unique_ptr<cryptochip::ATECC608BDevice> cryptoDevice;
};

// Opens the bus; fails only with the bus registry's error.
Result<std::shared_ptr<AuthorizationDevice>> NewATECCAuthDevice(const i2c::Registry& registry,
                                                                std::string_view busName,
                                                                uint8_t address,
                                                                cryptochip::Timing timing = {});

}  // namespace zorian::hardwareauth
