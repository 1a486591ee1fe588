#pragma once
// The identity backed by a P-256 key from a PEM file, for boards or
// development machines without a working secure element.

#include <string>

#include "core/internal/identity/authorization_device.h"

namespace zorian::hardwareauth {

class EmulatedAuthDevice : public AuthorizationDevice {
 public:
  // `sysRoot`: where sysfs is mounted, for the serial number from eth0.
  EmulatedAuthDevice(crypto::EcPrivateKey key, std::string snOverride, std::string sysRoot = "/sys")
      : key(std::move(key)), snOverride(std::move(snOverride)), sysRoot_(std::move(sysRoot)) {}

  Result<crypto::EcdhSecret> CreateECDHKey(const crypto::EcPublicKey& peer) override;
  Result<std::string> GetZorianSerialNumber() override;
  Result<HardwareRevision> GetHardwareRevision() override;
  Result<crypto::EcPublicKey> GetMainPublicKey() override;
  Status IsValid() override;
  Result<crypto::EcdsaSignature> Sign(std::span<const uint8_t> message) override;

 private:
  const crypto::EcPrivateKey key;
  const std::string snOverride;
  const std::string sysRoot_;
};

// The key of the first PEM block, which must be of type "EC PRIVATE KEY".
Result<crypto::EcPrivateKey> DecodePrivKey(std::string_view pem);

}  // namespace zorian::hardwareauth
