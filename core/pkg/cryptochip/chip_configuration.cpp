/*
 * Translates between the 128-byte configuration zone and ChipConfiguration, and builds the
 * template a gateway chip is set up with. Encode and Decode mirror each other: bit and field pack
 * what flag and take unpack, while put16, get16, putBytes and getBytes place the results at
 * matching zone offsets. An offset or bit position changed on one side must change on the other,
 * or a decoded zone no longer encodes back to the same values. Nothing here keeps state or reports
 * an error; a packed value too wide for its bits is cut to fit.
 */
#include "core/pkg/cryptochip/chip_configuration.h"

#include "core/pkg/genericvalue/generic_value.h"

namespace zorian::cryptochip {

namespace {

// Two bytes per slot and 16 slots: SlotConfig fills bytes 20-51 and KeyConfig bytes 96-127, the
// end of the zone. Slot 5, for example, has its pairs at 30 and 106.
constexpr size_t kSlotConfigOffset = 20;
constexpr size_t kKeyConfigOffset = 96;

uint16_t bit(bool on, int position) { return on ? static_cast<uint16_t>(1u << position) : 0; }
// The mask is applied before the shift, so an oversized value loses its high bits and cannot spill
// into a neighbour: a readKey of 0x1F packs as 0x0F and leaves the noMac bit alone.
uint16_t field(unsigned value, int position, unsigned mask) {
  return static_cast<uint16_t>((value & mask) << position);
}
// Undoes field when given the same position and mask: 0x468F with position 8 and mask 0x0F gives
// 6.
uint8_t take(uint16_t bits, int position, unsigned mask) {
  return static_cast<uint8_t>((bits >> position) & mask);
}
bool flag(uint16_t bits, int position) { return (bits >> position) & 1; }

// Low byte first, so 0x468F is stored as 8F 46. The offset is not checked and must be at most 126.
void put16(std::array<uint8_t, kConfigZoneSize>& zone, size_t offset, uint16_t value) {
  zone[offset] = static_cast<uint8_t>(value & 0xFF);
  zone[offset + 1] = static_cast<uint8_t>(value >> 8);
}
uint16_t get16(std::span<const uint8_t, kConfigZoneSize> zone, size_t offset) {
  return static_cast<uint16_t>(zone[offset] | (zone[offset + 1] << 8));
}

// Nothing checks the range: offset + N must not exceed 128.
template <size_t N>
void putBytes(std::array<uint8_t, kConfigZoneSize>& zone, size_t offset,
              const std::array<uint8_t, N>& bytes) {
  std::copy(bytes.begin(), bytes.end(), zone.begin() + offset);
}
// N cannot be deduced from the arguments, so the caller names it; it must equal the size of the
// field that putBytes stores at that offset.
template <size_t N>
std::array<uint8_t, N> getBytes(std::span<const uint8_t, kConfigZoneSize> zone, size_t offset) {
  std::array<uint8_t, N> out;
  std::copy(zone.begin() + offset, zone.begin() + offset + N, out.begin());
  return out;
}

}  // namespace

// The 16 slots add up to 8 * 36 + 416 + 7 * 72 = 1208 bytes. A result of 0 makes a bounds check
// against it fail.
size_t SlotSize(int slot) {
  if (slot >= 0 && slot <= 7) return 36;
  if (slot == 8) return 416;
  if (slot >= 9 && slot <= 15) return 72;
  return 0;
}

// The template's slot 5 (readKey 15, isSecret, writeKey 6, writeConfig 4) gives 0x000F + 0x0080 +
// 0x0600 + 0x4000 = 0x468F.
uint16_t SlotConfig::Encode() const {
  return field(readKey, 0, 0x0F) | bit(noMac, 4) | bit(limitedUse, 5) | bit(encryptRead, 6) |
         bit(isSecret, 7) | field(writeKey, 8, 0x0F) | field(writeConfig, 12, 0x0F);
}

// The values are matched to members by position, so this list must follow the declaration order in
// the struct. Swapping two bool members there would still compile and silently exchange their
// bits.
SlotConfig SlotConfig::Decode(uint16_t bits) {
  return {take(bits, 0, 0x0F), flag(bits, 4),       flag(bits, 5),       flag(bits, 6),
          flag(bits, 7),       take(bits, 8, 0x0F), take(bits, 12, 0x0F)};
}

// A P256 private key with pubInfo and reqRandom gives 0x01 + 0x02 + (4 << 2) + 0x40 = 0x53. Bit 13
// has no field and is written as 0.
uint16_t KeyConfig::Encode() const {
  return bit(privateKey, 0) | bit(pubInfo, 1) | field(static_cast<unsigned>(keyType), 2, 0x07) |
         bit(lockable, 5) | bit(reqRandom, 6) | bit(reqAuth, 7) | field(authKey, 8, 0x0F) |
         bit(persistentDisable, 12) | field(x509Id, 14, 0x03);
}

KeyConfig KeyConfig::Decode(uint16_t bits) {
  KeyConfig k;
  k.privateKey = flag(bits, 0);
  k.pubInfo = flag(bits, 1);
  // Three bits can hold 0-7 but KeyType names just 4, 6 and 7. Other values are kept unnamed, so
  // they encode back unchanged and code that switches on keyType has to expect them.
  k.keyType = static_cast<KeyType>(take(bits, 2, 0x07));
  k.lockable = flag(bits, 5);
  k.reqRandom = flag(bits, 6);
  k.reqAuth = flag(bits, 7);
  k.authKey = take(bits, 8, 0x0F);
  k.persistentDisable = flag(bits, 12);
  k.x509Id = take(bits, 14, 0x03);
  return k;
}

std::array<uint8_t, kConfigZoneSize> ChipConfiguration::Encode() const {
  // Zero-filled first, so bytes that no field covers have a defined value.
  std::array<uint8_t, kConfigZoneSize> zone{};
  putBytes(zone, 0, header);
  zone[16] = i2cAddress;
  zone[18] = countMatch;
  zone[19] =
      static_cast<uint8_t>(bit(chipMode.userExtraAdd, 0) | bit(chipMode.ttlEnable, 1) |
                           bit(chipMode.watchdogLong, 2) | field(chipMode.clockDivider, 3, 0x1F));
  for (int i = 0; i < kSlotCount; ++i)
    put16(zone, kSlotConfigOffset + 2 * i, slotConfig[i].Encode());
  putBytes(zone, 52, counter0);
  putBytes(zone, 60, counter1);
  zone[68] = useLock;
  zone[69] = volatileKeyPermission;
  // Bits 2 and 5-7 have no field and come out as 0. The template's values give 0x0003 + 0x0008 +
  // 0x0700 + 0xF000 = 0xF70B, stored as 0B F7.
  put16(zone, 70,
        field(secureBoot.mode, 0, 0x03) | bit(secureBoot.persistentEnable, 3) |
            bit(secureBoot.randomNonce, 4) | field(secureBoot.digestSlot, 8, 0x0F) |
            field(secureBoot.publicKeySlot, 12, 0x0F));
  zone[72] = kdfIvLocation;
  putBytes(zone, 73, kdfIvString);
  zone[84] = userExtra;
  zone[85] = userExtraAdd;
  zone[kConfigLockValueOffset] = lockValue;
  zone[kConfigLockConfigOffset] = lockConfig;
  put16(zone, 88, slotLocked);
  // Bits 4-7 have no field and come out as 0. The template gives 0x000E for its three switches
  // plus 6 << 12 for the key slot: 0x600E.
  put16(zone, 90,
        bit(chipOptions.powerOnSelfTest, 0) | bit(chipOptions.ioProtectionKeyEnable, 1) |
            bit(chipOptions.kdfAesEnable, 2) | bit(chipOptions.autoClearFirstFail, 3) |
            field(chipOptions.ecdhProtection, 8, 0x03) |
            field(chipOptions.kdfProtection, 10, 0x03) |
            field(chipOptions.ioProtectionKeySlot, 12, 0x0F));
  putBytes(zone, 92, x509Format);
  for (int i = 0; i < kSlotCount; ++i) put16(zone, kKeyConfigOffset + 2 * i, keyConfig[i].Encode());
  return zone;
}

// Accepts whatever the 128 bytes hold, without validation. Reserved bits and bytes are dropped, so
// encoding the result again can differ from the input there.
ChipConfiguration ChipConfiguration::Decode(std::span<const uint8_t, kConfigZoneSize> zone) {
  ChipConfiguration c;
  c.header = getBytes<16>(zone, 0);
  c.i2cAddress = zone[16];
  c.countMatch = zone[18];
  c.chipMode = {flag(zone[19], 0), flag(zone[19], 1), flag(zone[19], 2), take(zone[19], 3, 0x1F)};
  for (int i = 0; i < kSlotCount; ++i)
    c.slotConfig[i] = SlotConfig::Decode(get16(zone, kSlotConfigOffset + 2 * i));
  c.counter0 = getBytes<8>(zone, 52);
  c.counter1 = getBytes<8>(zone, 60);
  c.useLock = zone[68];
  c.volatileKeyPermission = zone[69];
  uint16_t boot = get16(zone, 70);
  // Matched to the members of SecureBoot by position, as are the lists for chipMode and
  // chipOptions.
  c.secureBoot = {take(boot, 0, 0x03), flag(boot, 3), flag(boot, 4), take(boot, 8, 0x0F),
                  take(boot, 12, 0x0F)};
  c.kdfIvLocation = zone[72];
  c.kdfIvString = getBytes<2>(zone, 73);
  c.userExtra = zone[84];
  c.userExtraAdd = zone[85];
  c.lockValue = zone[kConfigLockValueOffset];
  c.lockConfig = zone[kConfigLockConfigOffset];
  c.slotLocked = get16(zone, 88);
  uint16_t options = get16(zone, 90);
  c.chipOptions = {flag(options, 0),       flag(options, 1),       flag(options, 2),
                   flag(options, 3),       take(options, 8, 0x03), take(options, 10, 0x03),
                   take(options, 12, 0x0F)};
  c.x509Format = getBytes<4>(zone, 92);
  for (int i = 0; i < kSlotCount; ++i)
    c.keyConfig[i] = KeyConfig::Decode(get16(zone, kKeyConfigOffset + 2 * i));
  return c;
}

// Joins the two CRC bytes low byte first, the order in which the simulated chip's lock reads the
// expected value from param2.
uint16_t ZoneCrc(std::span<const uint8_t> bytes) {
  auto crc = CRC16(bytes.data(), bytes.size(), 0x8005);
  return static_cast<uint16_t>(crc[0] | (crc[1] << 8));
}

ChipConfiguration GatewayConfigurationTemplate() {
  // ReadKey 15 and WriteKey 15: a slot never read or written with a key.
  auto secretKey = [](uint8_t readKey) { return SlotConfig{.readKey = readKey, .isSecret = true}; };
  // Neither isSecret nor encryptRead is set and writeConfig stays 0, so the simulated chip reads
  // such a slot in the clear and lets it be written after the data zone is locked, until the slot
  // itself is locked.
  auto clearData = [](uint8_t readKey) { return SlotConfig{.readKey = readKey, .writeKey = 15}; };
  auto privateKey = [](bool lockable, bool persistentDisable) {
    return KeyConfig{.privateKey = true,
                     .pubInfo = true,
                     .keyType = KeyType::P256,
                     .lockable = lockable,
                     .reqRandom = true,
                     .persistentDisable = persistentDisable};
  };

  // The member defaults leave both zones unlocked and no slot locked; fields not set below stay
  // zero.
  ChipConfiguration c;
  c.i2cAddress = 0xC0;
  c.chipMode = {.userExtraAdd = true, .ttlEnable = true, .watchdogLong = false, .clockDivider = 0};

  c.slotConfig[SLOT_PRIMARY_PRIVATE_KEY] = secretKey(7);
  c.keyConfig[SLOT_PRIMARY_PRIVATE_KEY] = privateKey(false, false);
  c.slotConfig[SLOT_SECONDARY_PRIVATE_KEY_PL] = secretKey(7);
  c.keyConfig[SLOT_SECONDARY_PRIVATE_KEY_PL] = privateKey(false, true);
  c.slotConfig[SLOT_INTERNAL_SIGN_PRIVATE_KEY] = secretKey(2);
  c.keyConfig[SLOT_INTERNAL_SIGN_PRIVATE_KEY] = privateKey(false, false);
  for (uint8_t slot : {SLOT_SECONDARY_PRIVATE_KEY_1_UPDATEABLE, SLOT_SECONDARY_PRIVATE_KEY_2}) {
    c.slotConfig[slot] = secretKey(7);
    // Has to follow the assignment above, which replaces the whole SlotConfig and would reset
    // writeConfig to 0.
    c.slotConfig[slot].writeConfig = 6;
    c.keyConfig[slot] = privateKey(true, false);
  }
  c.slotConfig[SLOT_2_AES_KEYS] = {
      .readKey = 15, .isSecret = true, .writeKey = 6, .writeConfig = 4};
  c.keyConfig[SLOT_2_AES_KEYS] = {.keyType = KeyType::AES, .lockable = true};
  c.slotConfig[SLOT_IO_KEY] = {.readKey = 15, .isSecret = true, .writeKey = 15};
  c.keyConfig[SLOT_IO_KEY] = {.keyType = KeyType::Data, .lockable = true, .reqRandom = true};
  c.slotConfig[SLOT_SECURE_BOOT_DIGEST] = {
      .readKey = 15, .noMac = true, .isSecret = true, .writeKey = 15, .writeConfig = 8};
  c.keyConfig[SLOT_SECURE_BOOT_DIGEST] = {.keyType = KeyType::Data};
  c.slotConfig[SLOT_GENERAL_DATA] = clearData(15);
  c.keyConfig[SLOT_GENERAL_DATA] = {.keyType = KeyType::Data};
  c.slotConfig[SLOT_4_AES_KEYS] = {.readKey = 15, .isSecret = true, .writeKey = 15};
  c.keyConfig[SLOT_4_AES_KEYS] = {.pubInfo = true, .keyType = KeyType::AES};
  for (uint8_t slot : {SLOT_DEVICE_CERTIFICATE, SLOT_SIGNER_CERTIFICATE}) {
    c.slotConfig[slot] = clearData(15);
    c.keyConfig[slot] = {.keyType = KeyType::Data, .lockable = true};
  }
  for (uint8_t slot : {SLOT_SIGNER_PUBLIC_KEY, SLOT_MASTER_PUBLIC_KEY}) {
    c.slotConfig[slot] = clearData(15);
    // P256 without privateKey marks a slot for a public key; the simulated GenKey refuses to
    // generate a key in it.
    c.keyConfig[slot] = {.keyType = KeyType::P256, .lockable = true};
  }
  c.slotConfig[SLOT_GENERAL_DATA_PL] = clearData(0);
  c.keyConfig[SLOT_GENERAL_DATA_PL] = {
      .pubInfo = true, .keyType = KeyType::Data, .lockable = true, .persistentDisable = true};
  // The non-zero writeConfig makes the simulated chip refuse plain writes here once the data zone
  // is locked.
  c.slotConfig[SLOT_SECURE_BOOT_PUBLIC_KEY] = {.readKey = 13, .writeKey = 15, .writeConfig = 1};
  c.keyConfig[SLOT_SECURE_BOOT_PUBLIC_KEY] = {.pubInfo = true, .keyType = KeyType::P256};

  c.counter0 = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  c.counter1 = c.counter0;
  c.secureBoot = {.mode = 3,
                  .persistentEnable = true,
                  .randomNonce = false,
                  .digestSlot = SLOT_SECURE_BOOT_DIGEST,
                  .publicKeySlot = SLOT_SECURE_BOOT_PUBLIC_KEY};
  c.kdfIvLocation = 0;
  c.kdfIvString = {'z', 'o'};
  c.chipOptions = {.powerOnSelfTest = false,
                   .ioProtectionKeyEnable = true,
                   .kdfAesEnable = true,
                   .autoClearFirstFail = true,
                   .ecdhProtection = 0,
                   .kdfProtection = 0,
                   .ioProtectionKeySlot = SLOT_IO_KEY};
  return c;
}

}  // namespace zorian::cryptochip
