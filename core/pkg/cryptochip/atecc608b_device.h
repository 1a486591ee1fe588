#pragma once
// The command layer of the ATECC608B: the few chip commands the gateway
// uses. One whole operation runs at a time under the device's lock, both
// exchanges of a signature included, so that no other caller can replace the
// chip's TempKey between the Nonce and the Sign.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/pkg/cryptochip/atecc608b_client.h"
#include "core/pkg/i2c/bus.h"

namespace zorian::cryptochip {

// The two bytes of Info in State mode.
class ATECC608BDeviceState {
 public:
  explicit ATECC608BDeviceState(std::array<uint8_t, 2> bytes) : b_(bytes) {}
  bool TempKeyNoMacValid() const { return b_[0] & 0x80; }
  bool TempKeyGenKeyDataValid() const { return b_[0] & 0x40; }
  bool TempKeyGenDigDataValid() const { return b_[0] & 0x20; }
  uint8_t TempKeySource() const { return (b_[0] >> 4) & 0x01; }
  uint8_t TempKeyKeyID() const { return b_[0] & 0x0F; }
  bool TempKeyValid() const { return b_[1] & 0x80; }
  uint8_t AuthCompleteKeyID() const { return (b_[1] >> 3) & 0x0F; }
  bool AuthCompleteValid() const { return b_[1] & 0x04; }
  const std::array<uint8_t, 2>& bytes() const { return b_; }

 private:
  std::array<uint8_t, 2> b_;
};

struct ConnectionCheck {
  bool valid = false;
  bool connected = false;
  std::optional<Error> error;
};

inline constexpr uint8_t kOpcodeInfo = 0x30;
inline constexpr uint8_t kOpcodeRead = 0x02;
inline constexpr uint8_t kOpcodeGenKey = 0x40;
inline constexpr uint8_t kOpcodeNonce = 0x16;
inline constexpr uint8_t kOpcodeSign = 0x41;
inline constexpr uint8_t kOpcodeECDH = 0x43;
inline constexpr uint8_t kOpcodeWrite = 0x12;
inline constexpr uint8_t kOpcodeLock = 0x17;

enum class Zone : uint8_t { Config = 0x00, OTP = 0x01, Data = 0x02 };

class ATECC608BDevice {
 public:
  explicit ATECC608BDevice(std::unique_ptr<ATECC608BClient> client) : client(std::move(client)) {}

  Result<std::array<uint8_t, 4>> InfoRevision();
  ConnectionCheck CheckConnection();
  Result<ATECC608BDeviceState> InfoDeviceState();
  Result<std::vector<uint8_t>> ReadConfiguration(uint16_t address, size_t length);
  Result<std::vector<uint8_t>> ReadGeneralData(uint16_t address, size_t length);
  // 64 bytes, X then Y.
  Result<std::vector<uint8_t>> GeneratePublicKey(uint8_t keySlot);
  // 64 bytes, R then S.
  Result<std::vector<uint8_t>> SignPrimaryECC(std::span<const uint8_t> digest);
  Result<std::vector<uint8_t>> SignECC(std::span<const uint8_t> digest, uint8_t keySlot);
  // The shared secret, 32 bytes; X and Y are big-endian numbers of at most 32 bytes.
  Result<std::vector<uint8_t>> ECDH(uint8_t keySlot, std::span<const uint8_t> peerX,
                                    std::span<const uint8_t> peerY);

  // Provisioning: reading, writing and locking whole zones. `slot` counts
  // only in the data zone. Reads take any byte range of the zone (or slot)
  // and fetch it in 32-byte blocks where they fit, else in 4-byte words;
  // writes need an offset and a length that are multiples of 4. In the
  // configuration zone only 4-byte words are written and the word of bytes
  // 84-87 is skipped: the chip's Write never changes it.
  Result<std::vector<uint8_t>> ReadZone(Zone zone, uint8_t slot, size_t offset, size_t length);
  Status WriteZone(Zone zone, uint8_t slot, size_t offset, std::span<const uint8_t> data);
  // The 9-byte serial number: configuration bytes 0-3 and 8-12.
  Result<std::array<uint8_t, 9>> SerialNumber();
  // Config or Data (the data zone's lock also covers the OTP zone).
  Result<bool> IsLocked(Zone zone);
  // Locks the configuration zone when its 128 bytes have the CRC `crc`.
  Status LockConfigZone(uint16_t crc);
  // Locks the data and OTP zones without a CRC.
  Status LockDataZone();
  // GenKey in private-key mode: a new private key in the slot; 64 bytes, X
  // then Y, of its public key.
  Result<std::vector<uint8_t>> GenerateKey(uint8_t keySlot);
  // Stores 64 bytes (X then Y) as the chip keeps a public key in slots 8-15:
  // four zero bytes before X and before Y, 72 bytes in all.
  Status WritePublicKey(uint8_t slot, std::span<const uint8_t> key);

 private:
  Result<std::array<uint8_t, 4>> infoRevision();
  Result<std::vector<uint8_t>> read(uint8_t zone, uint16_t address, size_t length, bool dataSlot8);
  Result<std::vector<uint8_t>> signECC(std::span<const uint8_t> digest, uint8_t keySlot);
  Result<std::vector<uint8_t>> readZone(Zone zone, uint8_t slot, size_t offset, size_t length);
  Status writeZone(Zone zone, uint8_t slot, size_t offset, std::span<const uint8_t> data);
  Status expectSuccess(uint8_t opcode, uint8_t param1, std::array<uint8_t, 2> param2,
                       std::span<const uint8_t> data);

  std::mutex mu_;  // held for each whole operation
  std::unique_ptr<ATECC608BClient> client;
};

// Opens the bus by name; does not talk to the chip.
Result<std::unique_ptr<ATECC608BDevice>> NewATECC608BDeviceI2C(const i2c::Registry& registry,
                                                               std::string_view busName,
                                                               uint8_t address, Timing timing = {});

}  // namespace zorian::cryptochip
