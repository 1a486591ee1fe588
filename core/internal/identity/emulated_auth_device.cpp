/*
 * Answers identity requests in software from a private key held in memory. The serial number is
 * the configured override or, when that is empty, the one derived from the network interface.
 * DecodePrivKey supplies the key from PEM text before the device is built.
 */
#include "core/internal/identity/emulated_auth_device.h"

#include "core/internal/identity/serial_number.h"
#include "core/pkg/crypto/pem.h"

namespace zorian::hardwareauth {

// There is nothing to probe: a key that does not parse fails in DecodePrivKey, before
// construction.
Status EmulatedAuthDevice::IsValid() { return ok(); }

Result<HardwareRevision> EmulatedAuthDevice::GetHardwareRevision() {
  return HardwareRevision{"05"};
}

Result<std::string> EmulatedAuthDevice::GetZorianSerialNumber() {
  if (!snOverride.empty()) return snOverride;
  auto serial = hardwareutils::GetSerialNumber(sysRoot_);
  if (!serial)
    return fail(Error::withCauses("cannot get serial number: " + serial.error().message(),
                                  {serial.error()}));
  return serial;
}

Result<crypto::EcPublicKey> EmulatedAuthDevice::GetMainPublicKey() { return key.PublicKey(); }

Result<crypto::EcdhSecret> EmulatedAuthDevice::CreateECDHKey(const crypto::EcPublicKey& peer) {
  return key.SharedSecret(peer);
}

Result<crypto::EcdsaSignature> EmulatedAuthDevice::Sign(std::span<const uint8_t> message) {
  return key.SignDigest(crypto::Sha256(message));
}

Result<crypto::EcPrivateKey> DecodePrivKey(std::string_view pem) {
  auto block = crypto::FirstPemBlock(pem);
  if (!block) return fail("invalid key file: PEM section not present");
  // Later blocks are not searched, so a file that opens with "EC PARAMETERS" is refused even if a
  // key follows.
  if (block->type != "EC PRIVATE KEY") return failf("invalid key file {}", block->type);
  return crypto::EcPrivateKey::ParseSec1Der(block->bytes);
}

}  // namespace zorian::hardwareauth
