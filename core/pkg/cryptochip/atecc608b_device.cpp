/*
 * Turns reads, writes, locks, key generation, signing and ECDH into command exchanges through the
 * client, and checks the shape of each answer before passing it on. Public methods take mu_ and
 * then call lowercase helpers that expect it to be held; the mutex is not recursive, so a helper
 * that called a public method would deadlock. Zone access goes through zoneSize for the bounds and
 * zoneAddress for the chip's address form, and is split into 32-byte blocks and 4-byte words. TRY
 * hands a failure straight back to the caller, so a sequence stops at its first failing command.
 */
#include "core/pkg/cryptochip/atecc608b_device.h"

#include "core/pkg/cryptochip/chip_configuration.h"
#include "core/pkg/logger/logger.h"

namespace zorian::cryptochip {

namespace {

// The slot number goes into the first byte: slot 4 is sent as 04 00.
std::array<uint8_t, 2> slotParam(uint8_t keySlot) { return {keySlot, 0x00}; }

// Pads on the left, which keeps the value of a big-endian number: a 31-byte coordinate gets one
// leading zero. More than 32 bytes are refused even if the extra leading ones are zero.
Result<std::vector<uint8_t>> bigEndian32(std::span<const uint8_t> n) {
  if (n.size() > 32) return failf("invalid coordinate size: {} (expected at most 32)", n.size());
  std::vector<uint8_t> out(32 - n.size(), 0);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

// GenKey and Sign answer with their result, or with a single status byte.
Result<std::vector<uint8_t>> resultOrCode(std::vector<uint8_t> answer) {
  // Any single byte is an error here, zero included, since a key or signature never fits in one
  // byte.
  if (answer.size() == 1) return failf("error code: {}", answer[0]);
  return answer;
}

constexpr uint8_t kModeBlock = 0x80;  // 32 bytes at once instead of 4
// Makes GenKey create a new private key; mode 0x00, used by GeneratePublicKey, only computes the
// public key of the one already there.
constexpr uint8_t kGenKeyPrivate = 0x04;
constexpr uint8_t kLockData = 0x01;
// With this bit set the chip compares no CRC before locking; without it, param2 has to carry the
// CRC of the zone.
constexpr uint8_t kLockNoCrc = 0x80;

Result<size_t> zoneSize(Zone zone, uint8_t slot) {
  switch (zone) {
    case Zone::Config: return kConfigZoneSize;
    case Zone::OTP: return kOtpZoneSize;
    case Zone::Data:
      // SlotSize gives 0 for a slot that does not exist, so a zero size becomes the error below.
      if (size_t size = SlotSize(slot)) return size;
      return failf("invalid slot: {}", slot);
  }
  // Reached only by a value cast to Zone from outside the enum.
  return fail("invalid zone");
}

// The chip's address of the 4-byte word at `offset`: the word number in the
// configuration and OTP zones; slot, word within its 32-byte block and block
// number in the data zone.
std::array<uint8_t, 2> zoneAddress(Zone zone, uint8_t slot, size_t offset) {
  // For example, offset 84 of the configuration zone is word 21 and OTP offset 32 is word 8.
  if (zone != Zone::Data) return {static_cast<uint8_t>(offset / 4), 0x00};
  // Slot 11 at offset 68 is word 17 of the slot: word 1 of block 2, so the bytes are (11 << 3) | 1
  // = 0x59 and 0x02.
  return {static_cast<uint8_t>((slot << 3) | ((offset / 4) % 8)),
          static_cast<uint8_t>(offset / 32)};
}

}  // namespace

// Copies three bytes at most and leaves the rest zero: the answer 00 00 60 02 gives 00 00 60 00,
// and a short answer is filled up with zeros instead of failing.
Result<std::array<uint8_t, 4>> ATECC608BDevice::infoRevision() {
  auto answer = TRY(client->ExecuteCommand(kOpcodeInfo, 0x00, {0x00, 0x00}, {}));
  std::array<uint8_t, 4> revision{};
  for (size_t i = 0; i < 3 && i < answer.size(); ++i) revision[i] = answer[i];
  return revision;
}

Result<std::array<uint8_t, 4>> ATECC608BDevice::InfoRevision() {
  std::lock_guard lock(mu_);
  return infoRevision();
}

// Takes no lock itself, because InfoRevision does. A failed exchange means not connected; an
// answer with another revision means connected but not valid, with the bytes printed in decimal in
// the error.
ConnectionCheck ATECC608BDevice::CheckConnection() {
  auto revision = InfoRevision();
  if (!revision) return {false, false, revision.error()};
  const auto& r = *revision;
  if (r[0] == 0x00 && r[1] == 0x00 && r[2] == 0x60) return {true, true, std::nullopt};
  return {false, true, errorf("invalid revision: [{}]", fmt::join(r, " "))};
}

Result<ATECC608BDeviceState> ATECC608BDevice::InfoDeviceState() {
  std::lock_guard lock(mu_);
  auto answer = TRY(client->ExecuteCommand(kOpcodeInfo, 0x02, {0x00, 0x00}, {}));
  if (answer.size() < 2) return failf("invalid result size: {} (expected 2)", answer.size());
  return ATECC608BDeviceState({answer[0], answer[1]});
}

// Unlike the other lowercase helpers this one takes mu_ itself, so it must not be called with the
// lock held. Bad arguments are refused before that and send nothing.
Result<std::vector<uint8_t>> ATECC608BDevice::read(uint8_t zone, uint16_t address, size_t length,
                                                   bool dataSlot8) {
  if (address % 4 != 0) return fail("addess have to be multiply of 4");
  if (length != 4 && length != 32) return failf("invalid data length: {}", length);
  uint8_t param1 = length == 32 ? static_cast<uint8_t>(zone | 0x80) : zone;
  std::array<uint8_t, 2> param2;
  if (dataSlot8) {
    // 0x40 is slot 8 shifted left by 3. Address 60 is word 15, which is word 7 of block 1, so
    // param2 is 47 01.
    param2 = {static_cast<uint8_t>(((address / 4) % 8) | 0x40),
              static_cast<uint8_t>((address / 32) & 0x0F)};
  } else {
    param2 = {static_cast<uint8_t>(address / 4), 0x00};
  }
  std::lock_guard lock(mu_);
  auto answer = TRY(client->ExecuteCommand(kOpcodeRead, param1, param2, {}));
  // A status packet in place of the data would otherwise pass as data.
  if (answer.size() != length)
    return failf("invalid result size: {} (expected {})", answer.size(), length);
  return answer;
}

Result<std::vector<uint8_t>> ATECC608BDevice::ReadConfiguration(uint16_t address, size_t length) {
  return read(0x00, address, length, false);
}

// Reaches slot 8 of the data zone only; ReadZone covers the other slots.
Result<std::vector<uint8_t>> ATECC608BDevice::ReadGeneralData(uint16_t address, size_t length) {
  return read(0x02, address, length, true);
}

Result<std::vector<uint8_t>> ATECC608BDevice::GeneratePublicKey(uint8_t keySlot) {
  std::lock_guard lock(mu_);
  return resultOrCode(TRY(client->ExecuteCommand(kOpcodeGenKey, 0x00, slotParam(keySlot), {})));
}

Result<std::vector<uint8_t>> ATECC608BDevice::SignPrimaryECC(std::span<const uint8_t> digest) {
  if (digest.size() != 32) return fail("invalid data length");
  std::lock_guard lock(mu_);
  return signECC(digest, 0);
}

Result<std::vector<uint8_t>> ATECC608BDevice::SignECC(std::span<const uint8_t> digest,
                                                      uint8_t keySlot) {
  std::lock_guard lock(mu_);
  return signECC(digest, keySlot);
}

Result<std::vector<uint8_t>> ATECC608BDevice::signECC(std::span<const uint8_t> digest,
                                                      uint8_t keySlot) {
  // Nonce in pass-through mode loads the digest into TempKey; Sign with mode
  // 0x80 then signs TempKey as an external message.
  auto nonce = TRY(client->ExecuteCommand(kOpcodeNonce, 0x03, {0x00, 0x00}, digest));
  // VerifyAnswer also lets the statuses 0x11 and 0xEE through as success, so the zero has to be
  // checked here before anything is signed. An empty answer is reported as code -1.
  if (nonce.empty() || nonce[0] != 0)
    return failf("error while writing tempKey, code: {}", nonce.empty() ? -1 : nonce[0]);
  return resultOrCode(TRY(client->ExecuteCommand(kOpcodeSign, 0x80, slotParam(keySlot), {})));
}

Result<std::vector<uint8_t>> ATECC608BDevice::ECDH(uint8_t keySlot, std::span<const uint8_t> peerX,
                                                   std::span<const uint8_t> peerY) {
  // Both coordinates are padded before the lock is taken, so an oversized one sends nothing and
  // the chip always gets 64 bytes, X then Y.
  auto data = TRY(bigEndian32(peerX));
  auto y = TRY(bigEndian32(peerY));
  data.insert(data.end(), y.begin(), y.end());
  // The peer's public point; the answer, the shared secret, is never logged.
  log::Infof("ecdh request: [{}]", fmt::join(data, " "));
  std::lock_guard lock(mu_);
  auto answer = TRY(client->ExecuteCommand(kOpcodeECDH, 0x0C, slotParam(keySlot), data));
  if (answer.size() != 32) return failf("invalid result size: {} (expected 32)", answer.size());
  return answer;
}

// For commands whose whole answer is one status byte. It accepts only zero, which is stricter than
// the client's own check. The caller holds mu_.
Status ATECC608BDevice::expectSuccess(uint8_t opcode, uint8_t param1, std::array<uint8_t, 2> param2,
                                      std::span<const uint8_t> data) {
  auto answer = TRY(client->ExecuteCommand(opcode, param1, param2, data));
  if (answer.size() != 1) return failf("invalid result size: {} (expected 1)", answer.size());
  if (answer[0] != 0) return failf("error code: {}", answer[0]);
  return ok();
}

// Starts at the word boundary at or below offset, reads until the range is covered and cuts off
// the surplus at both ends. For 6 bytes at offset 30 it reads the words at 28 and 32 and drops the
// first two bytes.
Result<std::vector<uint8_t>> ATECC608BDevice::readZone(Zone zone, uint8_t slot, size_t offset,
                                                       size_t length) {
  const size_t size = TRY(zoneSize(zone, slot));
  // Comparing with size - offset avoids the sum offset + length, which could wrap round for huge
  // values.
  if (offset > size || length > size - offset)
    return failf("invalid range: {} bytes at {} of a {}-byte zone", length, offset, size);
  const size_t end = offset + length;
  std::vector<uint8_t> bytes;
  size_t at = offset - offset % 4;
  while (at < end) {
    const size_t chunk = (at % 32 == 0 && end - at >= 32) ? 32 : 4;
    const uint8_t param1 =
        static_cast<uint8_t>(static_cast<uint8_t>(zone) | (chunk == 32 ? kModeBlock : 0));
    auto answer = TRY(client->ExecuteCommand(kOpcodeRead, param1, zoneAddress(zone, slot, at), {}));
    // A one-byte status taken as data would shift every byte that follows.
    if (answer.size() != chunk)
      return failf("invalid result size: {} (expected {})", answer.size(), chunk);
    bytes.insert(bytes.end(), answer.begin(), answer.end());
    at += chunk;
  }
  const size_t skip = offset % 4;
  return std::vector<uint8_t>(bytes.begin() + skip, bytes.begin() + skip + length);
}

Result<std::vector<uint8_t>> ATECC608BDevice::ReadZone(Zone zone, uint8_t slot, size_t offset,
                                                       size_t length) {
  std::lock_guard lock(mu_);
  return readZone(zone, slot, offset, length);
}

// Not atomic: when a chunk fails, the ones before it stay written. The caller holds mu_.
Status ATECC608BDevice::writeZone(Zone zone, uint8_t slot, size_t offset,
                                  std::span<const uint8_t> data) {
  const size_t size = TRY(zoneSize(zone, slot));
  if (offset % 4 != 0 || data.size() % 4 != 0)
    return fail("offset and length must be multiples of 4");
  if (offset > size || data.size() > size - offset)
    return failf("invalid range: {} bytes at {} of a {}-byte zone", data.size(), offset, size);
  size_t done = 0;
  while (done < data.size()) {
    const size_t at = offset + done;
    const bool block = zone != Zone::Config && at % 32 == 0 && data.size() - done >= 32;
    const size_t chunk = block ? 32 : 4;
    // The caller's four bytes for this word are passed over without an error. done still advances,
    // so the data after them keeps its own offsets. The comparison cannot miss the word, as this
    // zone is walked in steps of 4.
    if (zone == Zone::Config && at == kConfigLockWordOffset) {
      done += chunk;
      continue;
    }
    const uint8_t param1 =
        static_cast<uint8_t>(static_cast<uint8_t>(zone) | (block ? kModeBlock : 0));
    TRY(expectSuccess(kOpcodeWrite, param1, zoneAddress(zone, slot, at),
                      data.subspan(done, chunk)));
    done += chunk;
  }
  return ok();
}

Status ATECC608BDevice::WriteZone(Zone zone, uint8_t slot, size_t offset,
                                  std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  return writeZone(zone, slot, offset, data);
}

Result<std::array<uint8_t, 9>> ATECC608BDevice::SerialNumber() {
  std::lock_guard lock(mu_);
  // 13 bytes are too few for a block, so this takes four word reads; bytes 4-7 are then left out.
  auto head = TRY(readZone(Zone::Config, 0, 0, 13));
  std::array<uint8_t, 9> sn{};
  std::copy(head.begin(), head.begin() + 4, sn.begin());
  std::copy(head.begin() + 8, head.begin() + 13, sn.begin() + 4);
  return sn;
}

Result<bool> ATECC608BDevice::IsLocked(Zone zone) {
  if (zone == Zone::OTP) zone = Zone::Data;
  std::lock_guard lock(mu_);
  auto word = TRY(readZone(Zone::Config, 0, kConfigLockWordOffset, 4));
  const size_t at = zone == Zone::Config ? kConfigLockConfigOffset : kConfigLockValueOffset;
  // Any value other than the unlocked marker counts as locked.
  return word[at - kConfigLockWordOffset] != kZoneUnlocked;
}

// Locking is permanent. The CRC goes out low byte first, so 0x5D03 is sent as 03 5D.
Status ATECC608BDevice::LockConfigZone(uint16_t crc) {
  std::lock_guard lock(mu_);
  return expectSuccess(kOpcodeLock, 0x00,
                       {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)}, {});
}

Status ATECC608BDevice::LockDataZone() {
  std::lock_guard lock(mu_);
  return expectSuccess(kOpcodeLock, kLockNoCrc | kLockData, {0x00, 0x00}, {});
}

// Overwrites the private key in the slot, so whatever relied on the old one stops working.
Result<std::vector<uint8_t>> ATECC608BDevice::GenerateKey(uint8_t keySlot) {
  std::lock_guard lock(mu_);
  auto answer = TRY(resultOrCode(
      TRY(client->ExecuteCommand(kOpcodeGenKey, kGenKeyPrivate, slotParam(keySlot), {}))));
  if (answer.size() != 64) return failf("invalid result size: {} (expected 64)", answer.size());
  return answer;
}

Status ATECC608BDevice::WritePublicKey(uint8_t slot, std::span<const uint8_t> key) {
  if (slot < 8 || slot > 15) return failf("invalid slot for a public key: {}", slot);
  if (key.size() != 64) return failf("invalid public key size: {} (expected 64)", key.size());
  // The zeros are the padding: X lands in bytes 4-35 and Y in bytes 40-71. On the wire this
  // becomes two block writes and two word writes.
  std::vector<uint8_t> stored(72, 0);
  std::copy(key.begin(), key.begin() + 32, stored.begin() + 4);
  std::copy(key.begin() + 32, key.end(), stored.begin() + 40);
  std::lock_guard lock(mu_);
  return writeZone(Zone::Data, slot, 0, stored);
}

// An unknown bus fails here, while an absent chip shows only at the first command.
Result<std::unique_ptr<ATECC608BDevice>> NewATECC608BDeviceI2C(const i2c::Registry& registry,
                                                               std::string_view busName,
                                                               uint8_t address, Timing timing) {
  auto bus = TRY(registry.Open(busName));
  return std::make_unique<ATECC608BDevice>(
      std::make_unique<ATECC608BClientI2C>(std::move(bus), address, std::move(timing)));
}

}  // namespace zorian::cryptochip
