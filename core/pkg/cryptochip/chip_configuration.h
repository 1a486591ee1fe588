#pragma once
// The ATECC608B's 128-byte configuration zone as fields, and the gateway's
// configuration template: what each of the 16 slots holds and how the chip
// is set up before its configuration zone is locked. The template is shared
// by the display agent (which provisions a chip) and the simulated chip
// (which starts as a provisioned one), so both see one layout.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorian::cryptochip {

inline constexpr size_t kConfigZoneSize = 128;
inline constexpr size_t kOtpZoneSize = 64;
inline constexpr int kSlotCount = 16;
// Bytes 84-87 (UserExtra, UserExtraAdd, LockValue, LockConfig): the Write
// command never changes them.
inline constexpr size_t kConfigLockWordOffset = 84;
inline constexpr size_t kConfigLockValueOffset = 86;
inline constexpr size_t kConfigLockConfigOffset = 87;
inline constexpr uint8_t kZoneUnlocked = 0x55;

// The size of a data slot: 36 bytes for slots 0-7, 416 for slot 8, 72 for
// slots 9-15; 0 for any other number.
size_t SlotSize(int slot);

enum class KeyType : uint8_t { P256 = 4, AES = 6, Data = 7 };

// SlotConfig, two bytes little-endian in the zone.
struct SlotConfig {
  uint8_t readKey = 0;  // 0-15
  bool noMac = false;
  bool limitedUse = false;
  bool encryptRead = false;
  bool isSecret = false;
  uint8_t writeKey = 0;     // 0-15
  uint8_t writeConfig = 0;  // 0-15
  bool operator==(const SlotConfig&) const = default;

  uint16_t Encode() const;
  static SlotConfig Decode(uint16_t bits);
};

// KeyConfig, two bytes little-endian in the zone.
struct KeyConfig {
  bool privateKey = false;
  bool pubInfo = false;
  KeyType keyType = KeyType::P256;
  bool lockable = false;
  bool reqRandom = false;
  bool reqAuth = false;
  uint8_t authKey = 0;  // 0-15
  bool persistentDisable = false;
  uint8_t x509Id = 0;  // 0-3
  bool operator==(const KeyConfig&) const = default;

  uint16_t Encode() const;
  static KeyConfig Decode(uint16_t bits);
};

struct ChipMode {
  bool userExtraAdd = false;
  bool ttlEnable = false;
  bool watchdogLong = false;  // 10 s instead of 1.3 s
  uint8_t clockDivider = 0;   // 0-31
  bool operator==(const ChipMode&) const = default;
};

struct SecureBoot {
  uint8_t mode = 0;  // 0-3
  bool persistentEnable = false;
  bool randomNonce = false;
  uint8_t digestSlot = 0;     // 0-15
  uint8_t publicKeySlot = 0;  // 0-15
  bool operator==(const SecureBoot&) const = default;
};

struct ChipOptions {
  bool powerOnSelfTest = false;
  bool ioProtectionKeyEnable = false;
  bool kdfAesEnable = false;
  bool autoClearFirstFail = false;
  uint8_t ecdhProtection = 0;  // 0-3
  uint8_t kdfProtection = 0;   // 0-3
  uint8_t ioProtectionKeySlot = 0;
  bool operator==(const ChipOptions&) const = default;
};

// The configuration zone decoded. Bytes 0-15 (serial number, revision and
// the chip's own settings) are kept as they are; the reserved bytes 17 and
// 75-83 are written as zero.
struct ChipConfiguration {
  std::array<uint8_t, 16> header{};
  uint8_t i2cAddress = 0;
  uint8_t countMatch = 0;
  ChipMode chipMode;
  std::array<SlotConfig, kSlotCount> slotConfig{};
  std::array<uint8_t, 8> counter0{};
  std::array<uint8_t, 8> counter1{};
  uint8_t useLock = 0;
  uint8_t volatileKeyPermission = 0;
  SecureBoot secureBoot;
  uint8_t kdfIvLocation = 0;
  std::array<uint8_t, 2> kdfIvString{};
  uint8_t userExtra = 0;
  uint8_t userExtraAdd = 0;
  uint8_t lockValue = kZoneUnlocked;
  uint8_t lockConfig = kZoneUnlocked;
  uint16_t slotLocked = 0xFFFF;  // bit n clear: slot n locked
  ChipOptions chipOptions;
  std::array<uint8_t, 4> x509Format{};
  std::array<KeyConfig, kSlotCount> keyConfig{};
  bool operator==(const ChipConfiguration&) const = default;

  std::array<uint8_t, kConfigZoneSize> Encode() const;
  static ChipConfiguration Decode(std::span<const uint8_t, kConfigZoneSize> zone);
};

// The chip's CRC-16 (polynomial 0x8005, initial value 0, input bits least
// significant first, result not reflected, no final XOR), as the Lock
// command expects its summary of a zone.
uint16_t ZoneCrc(std::span<const uint8_t> bytes);

// The slots of the gateway's template.
inline constexpr uint8_t SLOT_PRIMARY_PRIVATE_KEY = 0;
inline constexpr uint8_t SLOT_SECONDARY_PRIVATE_KEY_PL = 1;
inline constexpr uint8_t SLOT_INTERNAL_SIGN_PRIVATE_KEY = 2;
inline constexpr uint8_t SLOT_SECONDARY_PRIVATE_KEY_1_UPDATEABLE = 3;
inline constexpr uint8_t SLOT_SECONDARY_PRIVATE_KEY_2 = 4;
inline constexpr uint8_t SLOT_2_AES_KEYS = 5;
inline constexpr uint8_t SLOT_IO_KEY = 6;
inline constexpr uint8_t SLOT_SECURE_BOOT_DIGEST = 7;
inline constexpr uint8_t SLOT_GENERAL_DATA = 8;
inline constexpr uint8_t SLOT_4_AES_KEYS = 9;
inline constexpr uint8_t SLOT_DEVICE_CERTIFICATE = 10;
inline constexpr uint8_t SLOT_SIGNER_PUBLIC_KEY = 11;
inline constexpr uint8_t SLOT_SIGNER_CERTIFICATE = 12;
inline constexpr uint8_t SLOT_MASTER_PUBLIC_KEY = 13;
inline constexpr uint8_t SLOT_GENERAL_DATA_PL = 14;
inline constexpr uint8_t SLOT_SECURE_BOOT_PUBLIC_KEY = 15;

// The gateway's configuration template, both zones unlocked; its header
// (bytes 0-15) is zero, since the chip's own bytes are never written.
ChipConfiguration GatewayConfigurationTemplate();

}  // namespace zorian::cryptochip
