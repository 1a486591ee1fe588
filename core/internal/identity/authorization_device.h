#pragma once
// The gateway's identity: serial number, hardware revision and a P-256 key
// pair whose private half stays in the secure element (or, on boards
// without a working chip, in a key file). Signatures are 64 bytes R||S and
// shared secrets 32 bytes, whichever implementation answers.

#include <cstdint>
#include <span>
#include <string>

#include "core/internal/model/hardware_revision.h"
#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/errors/error.h"

namespace zorian::hardwareauth {

// The chip did not answer usably; IsValid wraps it with the detail.
extern const Error ErrCommunication;
// A device answered, but with an Info revision that does not begin 00 00 60.
extern const Error ErrUnknownDevice;

using model::HardwareRevision;

class AuthorizationDevice {
 public:
  virtual ~AuthorizationDevice() = default;
  virtual Result<crypto::EcdhSecret> CreateECDHKey(const crypto::EcPublicKey& peer) = 0;
  virtual Result<std::string> GetZorianSerialNumber() = 0;
  virtual Result<HardwareRevision> GetHardwareRevision() = 0;
  virtual Result<crypto::EcPublicKey> GetMainPublicKey() = 0;
  // Ok when the identity is usable.
  virtual Status IsValid() = 0;
  // ECDSA over the SHA-256 of `message`.
  virtual Result<crypto::EcdsaSignature> Sign(std::span<const uint8_t> message) = 0;
};

}  // namespace zorian::hardwareauth
