#pragma once
// The display agent's access to the gateway's secure element (an ATECC608B
// at 0x60 on I2C bus 1), over the driver the core daemon uses too. The agent
// itself only opens the chip and reads slot 8; the other operations
// provision a chip: write and check its configuration, lock its zones,
// create keys and store data.
//
// Every failed chip call fails the operation with an error that names what
// the chip answered (its status text, or the transport's failure).
//
// Not thread-safe beyond what the driver guarantees: the agent calls it from
// its single task.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/pkg/cryptochip/atecc608b_device.h"
#include "core/pkg/cryptochip/chip_configuration.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/i2c/bus.h"

namespace zorian::display {

inline constexpr int kCryptoBusNumber = 1;
inline constexpr uint8_t kCryptoAddress = 0x60;

struct ConfigZone {
  std::array<uint8_t, cryptochip::kConfigZoneSize> raw{};
  cryptochip::ChipConfiguration decoded;
};

class CryptoDevice {
 public:
  // Opens I2C bus 1 from the registry (the simulated board registers its
  // emulated bus under that number) and the chip at 0x60 on it; does not
  // talk to the chip.
  static Result<std::unique_ptr<CryptoDevice>> Open(const i2c::Registry& registry,
                                                    cryptochip::Timing timing = {});
  explicit CryptoDevice(std::unique_ptr<cryptochip::ATECC608BDevice> chip);

  // Bytes of data slot 8 (the general data slot) at a byte offset.
  Result<std::vector<uint8_t>> ReadGeneralData(size_t offset, size_t length);
  // Offset and length multiples of 4.
  Status WriteGeneralData(size_t offset, std::span<const uint8_t> data);

  Result<std::array<uint8_t, 9>> GetDeviceSn();
  Result<std::vector<uint8_t>> ReadOtp();
  // The whole slot: 36, 416 or 72 bytes; "invalid slot ID" outside 0-15.
  Result<std::vector<uint8_t>> ReadSlot(int slot);
  Result<ConfigZone> ReadConfig();
  // Writes bytes 16-127 of the template and reads them back: "Failed
  // verification" when the chip holds other bytes.
  Status WriteConfig(const cryptochip::ChipConfiguration& configTemplate);
  Result<bool> IsConfigLocked();
  Result<bool> IsDataLocked();
  // Locks the configuration zone once its bytes 16-127 are the template's,
  // with the CRC of all 128 bytes it holds.
  Status LockConfig(const cryptochip::ChipConfiguration& configTemplate);
  Status LockDataZone();
  // Exactly 64 bytes, else "Invalid data".
  Status WriteOtp(std::span<const uint8_t> data);
  // A new private key in the slot; its public key in PEM body form.
  Result<std::string> GenerateKeyPair(int slot);
  // The public key of the slot's private key in PEM body form.
  Result<std::string> GeneratePublicKey(int slot);
  // 64 bytes, X then Y.
  Status WritePublicKey(int slot, std::span<const uint8_t> key);

 private:
  std::unique_ptr<cryptochip::ATECC608BDevice> chip_;
};

// Bytes as upper-case two-digit hexadecimal numbers separated by blanks,
// `perLine` to a line, each line after `indent`; lines end with "\n" except
// the last.
std::string StringifyBytearray(std::span<const uint8_t> bytes, size_t perLine = 16,
                               const std::string& indent = "");

// The Base64 text of the DER SubjectPublicKeyInfo of a P-256 public key (64
// bytes, X then Y), in lines of 64 characters without the PEM marker lines.
Result<std::string> EccPublicKeyToPem(std::span<const uint8_t> key);

}  // namespace zorian::display
