/*
 * Imitates an ATECC608B in memory, answering the same byte exchanges a chip would. Transfer tracks
 * whether the chip is awake, applies injected faults and passes command packets to execute, which
 * checks length and CRC before run selects the command. The handlers work on the configuration and
 * OTP arrays, the slot contents, the key map and tempKey_, and return a framed reply that Transfer
 * keeps for reading. A wake must come before any command, and a Nonce before each Sign. Transfer
 * and the accessors take mu_; the handlers and lock-state helpers do not, and rely on the caller
 * holding it.
 */
#include "core/pkg/cryptochip/simulated_atecc608b.h"

#include <nlohmann/json.hpp>

#include "core/pkg/cryptochip/atecc608b_client.h"
#include "core/pkg/cryptochip/atecc608b_device.h"
#include "core/pkg/cryptochip/chip_configuration.h"
#include "core/pkg/crypto/hex.h"
#include "core/pkg/crypto/pem.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/utils/files.h"

namespace zorian::cryptochip {

namespace {

constexpr uint8_t kStatusSuccess = 0x00;
constexpr uint8_t kStatusParseError = 0x03;
constexpr uint8_t kStatusExecutionError = 0x0F;
constexpr uint8_t kStatusAfterWake = 0x11;
constexpr uint8_t kStatusCrcError = 0xFF;

// Frames a reply as count, body, CRC. The count includes itself and the two CRC bytes, so one
// status byte makes a packet of 4 and a 64-byte body one of 67. It is inserted before the CRC is
// computed because the CRC covers it. The body may be at most 252 bytes for the count to fit.
std::vector<uint8_t> withCrc(std::vector<uint8_t> body) {
  body.insert(body.begin(), static_cast<uint8_t>(body.size() + 3));
  auto crc = CRC16(body, kCrcPolynomial);
  body.push_back(crc[0]);
  body.push_back(crc[1]);
  return body;
}

std::vector<uint8_t> statusPacket(uint8_t status) { return withCrc({status}); }

template <size_t N>
Result<std::array<uint8_t, N>> hexField(const nlohmann::json& doc, const char* name) {
  // The key must be known to exist before doc[name] is used: on a const json object, operator[]
  // with a missing key is undefined behaviour.
  if (!doc.contains(name) || !doc[name].is_string())
    return failf("simulated chip fixture: {:?} missing", name);
  auto raw = crypto::HexDecode(doc[name].get<std::string>());
  if (!raw) return failf("simulated chip fixture: {:?} is not hexadecimal", name);
  // The exact size is required because the copy below fills an array of N bytes with no check of
  // its own.
  if (raw->size() != N) return failf("simulated chip fixture: {:?} must be {} bytes", name, N);
  std::array<uint8_t, N> out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

}  // namespace

Result<SimulatedChipFixture> LoadSimulatedChipFixture(const std::string& path) {
  auto text = utils::ReadFile(path);
  if (!text) return failf("simulated chip fixture: {}", text.error());
  nlohmann::json doc;
  // The parser throws on malformed text; the exception is turned into an error result here so that
  // callers handle one kind of failure.
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return failf("simulated chip fixture {}: {}", path, e.what());
  }
  if (!doc.is_object()) return failf("simulated chip fixture {}: not an object", path);
  auto revision = TRY(hexField<4>(doc, "revision"));
  auto slot8 = TRY(hexField<32>(doc, "slot8"));
  if (!doc.contains("privateKey") || !doc["privateKey"].is_string())
    return fail("simulated chip fixture: \"privateKey\" missing");
  auto block = crypto::FirstPemBlock(doc["privateKey"].get<std::string>());
  // The type must match exactly, since the bytes are parsed as SEC1 DER next; a key under another
  // PEM label is refused.
  if (!block || block->type != "EC PRIVATE KEY")
    return fail("simulated chip fixture: \"privateKey\" holds no EC PRIVATE KEY block");
  auto key = TRY_WRAP(crypto::EcPrivateKey::ParseSec1Der(block->bytes), "simulated chip fixture");
  return SimulatedChipFixture{revision, slot8, std::move(key)};
}

// Both starting states share the serial number and revision. A provisioned chip also gets the
// template, both zones locked, the start of slot 8 and one key in slot 0. Otherwise the slots are
// zero, there are no keys and both zones are unlocked.
SimulatedATECC608B::SimulatedATECC608B(SimulatedChipFixture fixture, Provisioning provisioning)
    : fixture_(std::move(fixture)) {
  for (int slot = 0; slot < kSlotCount; ++slot) slots_[slot].assign(SlotSize(slot), 0);
  // The chip's own bytes: serial number around the revision, then the
  // fixed serial byte 0xEE and the I2C interface enabled.
  const auto& sn = fixture_.slot8;
  // The serial number is bytes 0-3 and 8-12, with the revision between them in 4-7. Its variable
  // part is the first six bytes of slot8: two here, four in the loop below.
  std::array<uint8_t, 16> header{0x01, 0x23, sn[0], sn[1]};
  std::copy(fixture_.revision.begin(), fixture_.revision.end(), header.begin() + 4);
  for (int i = 0; i < 4; ++i) header[8 + i] = sn[2 + i];
  header[12] = 0xEE;
  header[14] = 0x01;

  ChipConfiguration config;
  if (provisioning == Provisioning::Provisioned) {
    config = GatewayConfigurationTemplate();
    config.lockValue = 0x00;
    config.lockConfig = 0x00;
    std::copy(fixture_.slot8.begin(), fixture_.slot8.end(), slots_[SLOT_GENERAL_DATA].begin());
    // Private keys live in keys_, apart from the bytes in slots_, so the other key slots cannot
    // sign until GenKey has filled them.
    keys_.emplace(SLOT_PRIMARY_PRIVATE_KEY, fixture_.key);
  } else {
    config.i2cAddress = 0xC0;
  }
  // Set after the branches because assigning the template replaces the whole struct, including its
  // zero header.
  config.header = header;
  config_ = config.Encode();
}

Result<std::shared_ptr<SimulatedATECC608B>> SimulatedATECC608B::FromFixtureFile(
    const std::string& path, Provisioning provisioning) {
  auto fixture = TRY(LoadSimulatedChipFixture(path));
  return std::make_shared<SimulatedATECC608B>(std::move(fixture), provisioning);
}

std::array<uint8_t, 128> SimulatedATECC608B::ConfigZone() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::array<uint8_t, 64> SimulatedATECC608B::OtpZone() const {
  std::lock_guard lock(mu_);
  return otp_;
}

// Returns a copy of the raw contents whatever the slot's read rules say; a number outside 0-15
// gives an empty vector.
std::vector<uint8_t> SimulatedATECC608B::Slot(int slot) const {
  std::lock_guard lock(mu_);
  return slot >= 0 && slot < kSlotCount ? slots_[slot] : std::vector<uint8_t>{};
}

// Looks in keys_, so a public key stored as bytes in a slot is not found and gives nullopt.
std::optional<crypto::EcPublicKey> SimulatedATECC608B::SlotPublicKey(int slot) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(slot);
  if (it == keys_.end()) return std::nullopt;
  return it->second.PublicKey();
}

// Any value other than 0x55 counts as locked, not just the 0x00 that lock writes.
bool SimulatedATECC608B::configLocked() const {
  return config_[kConfigLockConfigOffset] != kZoneUnlocked;
}

bool SimulatedATECC608B::dataLocked() const {
  return config_[kConfigLockValueOffset] != kZoneUnlocked;
}

// A clear bit means locked: with 0xFBFF, slot 10 is locked and the rest are not. The slot must be
// 0-15.
bool SimulatedATECC608B::slotLocked(int slot) const {
  uint16_t bits = static_cast<uint16_t>(config_[88] | (config_[89] << 8));
  return !((bits >> slot) & 1);
}

// The count is in wakes, not transfers: 2 affects the exchanges begun by the next two wakes, and a
// negative number keeps the fault on until it is replaced. The status value matters for
// Fault::Status alone.
void SimulatedATECC608B::InjectFault(Fault fault, int exchanges, uint8_t status) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  faultExchanges_ = fault == Fault::None ? 0 : exchanges;
  faultStatus_ = status;
}

// Changes what the Info command reports. The revision bytes in the configuration zone were copied
// at construction and stay as they are.
void SimulatedATECC608B::SetRevision(std::array<uint8_t, 4> revision) {
  std::lock_guard lock(mu_);
  fixture_.revision = revision;
}

std::vector<std::vector<uint8_t>> SimulatedATECC608B::CommandPackets() const {
  std::lock_guard lock(mu_);
  return packets_;
}

int SimulatedATECC608B::WakeCount() const {
  std::lock_guard lock(mu_);
  return wakes_;
}

// Handles one bus transfer: the first byte written is the word address and any further bytes are a
// command packet. A command and its reply may share one transfer or use two, since the reply stays
// in pending_.
Status SimulatedATECC608B::Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) {
  std::lock_guard lock(mu_);
  if (write.empty()) return fail("atecc608b: no word address");
  const uint8_t wordAddress = write[0];

  // A wake address with nothing to read is the wake itself; with a read buffer it falls through to
  // the switch, which returns the after-wake status.
  if (wordAddress == kWordAddressWake && read.empty()) {
    ++wakes_;
    // Decided once per wake and remembered, so the whole exchange is either faulted or normal. The
    // counter goes down only when positive, which is what lets a negative count last.
    faultedExchange_ = fault_ != Fault::None && faultExchanges_ != 0;
    if (faultedExchange_ && faultExchanges_ > 0) --faultExchanges_;
    if (faultedExchange_ && fault_ == Fault::NoAnswer) {
      awake_ = false;
      return fail("atecc608b: no acknowledge");
    }
    awake_ = true;
    pending_.clear();
    return ok();
  }
  // The second condition matters when the fault is changed to NoAnswer during an exchange whose
  // wake was already marked as faulted.
  if (!awake_ || (faultedExchange_ && fault_ == Fault::NoAnswer))
    return fail("atecc608b: no acknowledge");

  switch (wordAddress) {
    case kWordAddressWake: {
      auto answer = statusPacket(kStatusAfterWake);
      for (size_t i = 0; i < read.size(); ++i) read[i] = i < answer.size() ? answer[i] : 0xFF;
      return ok();
    }
    // Idle keeps tempKey_ while Sleep discards it, so a digest loaded by Nonce can still be signed
    // after idle and a new wake, but not after sleep.
    case kWordAddressIdle: awake_ = false; return ok();
    case kWordAddressSleep:
      awake_ = false;
      tempKey_.reset();
      return ok();
    case kWordAddressCommand:
      if (write.size() > 1) {
        std::vector<uint8_t> packet(write.begin() + 1, write.end());
        // Recorded without the word address and before any checking, so malformed packets appear
        // in CommandPackets too.
        packets_.push_back(packet);
        pending_ = execute(packet);
        // The command has already run, so its effects remain although the reply is replaced or
        // damaged. A caller that repeats a Lock after a bad CRC, for example, gets an execution
        // error because the zone is already locked.
        if (faultedExchange_ && fault_ == Fault::Status) pending_ = statusPacket(faultStatus_);
        if (faultedExchange_ && fault_ == Fault::BadCrc) pending_.back() ^= 0x5A;
      }
      // Each read starts at the beginning of the reply and does not consume it. Bytes past its end
      // read as 0xFF, as does everything when no command has been sent since the wake.
      for (size_t i = 0; i < read.size(); ++i) read[i] = i < pending_.size() ? pending_[i] : 0xFF;
      return ok();
    default: return failf("atecc608b: unknown word address {:#x}", wordAddress);
  }
}

std::vector<uint8_t> SimulatedATECC608B::execute(std::span<const uint8_t> packet) {
  // Seven bytes is a packet without data: count, opcode, param1, two of param2 and two of CRC.
  // Checking this first keeps the index arithmetic below from going under zero.
  if (packet.size() < 7 || packet[0] != packet.size()) return statusPacket(kStatusParseError);
  auto crc = CRC16(packet.data(), packet.size() - 2, kCrcPolynomial);
  if (crc[0] != packet[packet.size() - 2] || crc[1] != packet[packet.size() - 1])
    return statusPacket(kStatusCrcError);
  // The data is what lies between the five leading bytes and the CRC; a 39-byte Nonce packet
  // carries 39 - 7 = 32.
  return run(packet[1], packet[2], {packet[3], packet[4]}, packet.subspan(5, packet.size() - 7));
}

namespace {

struct ZoneRange {
  uint8_t zone;
  int slot;  // data zone only
  size_t offset;
  size_t length;
};

// Where a Read or Write lands; empty when the address is outside the zone.
std::optional<ZoneRange> zoneRange(uint8_t param1, std::array<uint8_t, 2> param2) {
  // Bits 0-1 of param1 select the zone and bit 7 selects 32 bytes instead of 4.
  ZoneRange r{static_cast<uint8_t>(param1 & 0x03), 0, 0, (param1 & 0x80) ? 32u : 4u};
  size_t size = 0;
  switch (r.zone) {
    case 0x00:
    case 0x01:
      if (param2[1] != 0) return std::nullopt;
      // The address counts 4-byte words: 0x15 is byte 84.
      r.offset = static_cast<size_t>(param2[0]) * 4;
      size = r.zone == 0x00 ? kConfigZoneSize : kOtpZoneSize;
      break;
    case 0x02:
      // Bits 3-6 hold the slot, bits 0-2 the word, and the second byte the 32-byte block. For 0x49
      // and 1 that is slot 9, offset 32 + 4 = 36.
      r.slot = (param2[0] >> 3) & 0x0F;
      r.offset = static_cast<size_t>(param2[1]) * 32 + (param2[0] & 0x07) * 4;
      size = SlotSize(r.slot);
      break;
    default: return std::nullopt;
  }
  if (r.length == 32 && r.offset % 32 != 0) return std::nullopt;
  // Rejects a range that runs past the end as well as one that starts there. The 36-byte slot 0
  // allows 4 bytes at offset 32 but not 32 bytes.
  if (r.offset + r.length > size) return std::nullopt;
  return r;
}

}  // namespace

std::vector<uint8_t> SimulatedATECC608B::readZone(uint8_t param1, std::array<uint8_t, 2> param2) {
  auto r = zoneRange(param1, param2);
  if (!r) return statusPacket(kStatusParseError);
  const uint8_t* base = nullptr;
  switch (r->zone) {
    case 0x00: base = config_.data(); break;
    case 0x01:
      // OTP and data slots cannot be read until the data zone is locked; the configuration zone is
      // readable at any time.
      if (!dataLocked()) return statusPacket(kStatusExecutionError);
      base = otp_.data();
      break;
    default: {
      auto slot = SlotConfig::Decode(
          static_cast<uint16_t>(config_[20 + 2 * r->slot] | (config_[21 + 2 * r->slot] << 8)));
      if (!dataLocked() || slot.isSecret || slot.encryptRead)
        return statusPacket(kStatusExecutionError);
      base = slots_[r->slot].data();
    }
  }
  return withCrc({base + r->offset, base + r->offset + r->length});
}

// Address and length errors give a parse error, while a write that the lock state or slot rules
// forbid gives an execution error. All checks precede the copy, so a refused write changes
// nothing.
std::vector<uint8_t> SimulatedATECC608B::writeZone(uint8_t param1, std::array<uint8_t, 2> param2,
                                                   std::span<const uint8_t> data) {
  if (param1 & 0x40) return statusPacket(kStatusExecutionError);  // encrypted writes: no keys here
  auto r = zoneRange(param1, param2);
  if (!r || data.size() != r->length) return statusPacket(kStatusParseError);
  uint8_t* base = nullptr;
  switch (r->zone) {
    case 0x00:
      if (configLocked() || r->offset < 16) return statusPacket(kStatusExecutionError);
      // Tests for overlap with bytes 84-87. A 32-byte write at 64 covers 64-95 and is refused, so
      // the writable bytes around the lock word have to be sent four at a time.
      if (r->offset < kConfigLockWordOffset + 4 && r->offset + r->length > kConfigLockWordOffset)
        return statusPacket(kStatusExecutionError);
      base = config_.data();
      break;
    case 0x01:
      if (!configLocked() || dataLocked()) return statusPacket(kStatusExecutionError);
      base = otp_.data();
      break;
    default: {
      if (!configLocked()) return statusPacket(kStatusExecutionError);
      // Between the two locks any slot accepts plain writes. Afterwards the slot needs a
      // writeConfig of 0 and must not be locked itself.
      if (dataLocked()) {
        auto slot = SlotConfig::Decode(
            static_cast<uint16_t>(config_[20 + 2 * r->slot] | (config_[21 + 2 * r->slot] << 8)));
        if (slot.writeConfig != 0 || slotLocked(r->slot))
          return statusPacket(kStatusExecutionError);
      }
      base = slots_[r->slot].data();
    }
  }
  std::copy(data.begin(), data.end(), base + r->offset);
  return statusPacket(kStatusSuccess);
}

// Bits 0-1 of mode choose the configuration zone, the data and OTP zones together, or a single
// slot. Bit 7 skips the CRC comparison. No branch ever unlocks anything.
std::vector<uint8_t> SimulatedATECC608B::lock(uint8_t mode, std::array<uint8_t, 2> param2) {
  const bool checkCrc = !(mode & 0x80);
  const uint16_t crc = static_cast<uint16_t>(param2[0] | (param2[1] << 8));
  switch (mode & 0x03) {
    case 0x00:
      if (configLocked()) return statusPacket(kStatusExecutionError);
      // The CRC covers all 128 bytes as they stand before the lock byte changes, so the caller
      // must compute it with that byte still unlocked.
      if (checkCrc && ZoneCrc(config_) != crc) return statusPacket(kStatusExecutionError);
      config_[kConfigLockConfigOffset] = 0x00;
      return statusPacket(kStatusSuccess);
    case 0x01: {
      if (!configLocked() || dataLocked()) return statusPacket(kStatusExecutionError);
      if (checkCrc) {
        // The CRC runs over slots 0-15 in order and then OTP: 1208 + 64 = 1272 bytes. Generated
        // private keys are not part of it, since they are held in keys_.
        std::vector<uint8_t> contents;
        for (const auto& slot : slots_) contents.insert(contents.end(), slot.begin(), slot.end());
        contents.insert(contents.end(), otp_.begin(), otp_.end());
        if (ZoneCrc(contents) != crc) return statusPacket(kStatusExecutionError);
      }
      config_[kConfigLockValueOffset] = 0x00;
      return statusPacket(kStatusSuccess);
    }
    case 0x02: {
      // Bits 2-5 hold the slot: mode 0x2A locks slot 10 with the CRC checked.
      const int slot = (mode >> 2) & 0x0F;
      auto key = KeyConfig::Decode(
          static_cast<uint16_t>(config_[96 + 2 * slot] | (config_[97 + 2 * slot] << 8)));
      if (!dataLocked() || !key.lockable || slotLocked(slot))
        return statusPacket(kStatusExecutionError);
      if (checkCrc && ZoneCrc(slots_[slot]) != crc) return statusPacket(kStatusExecutionError);
      uint16_t bits = static_cast<uint16_t>(config_[88] | (config_[89] << 8));
      // Clears one bit and keeps the others, so earlier slot locks survive. Slot 10 takes 0xFFFF
      // to 0xFBFF, which changes byte 89 alone.
      bits = static_cast<uint16_t>(bits & ~(1u << slot));
      config_[88] = static_cast<uint8_t>(bits & 0xFF);
      config_[89] = static_cast<uint8_t>(bits >> 8);
      return statusPacket(kStatusSuccess);
    }
    default: return statusPacket(kStatusParseError);
  }
}

// Mode 0x04 makes a new key and returns its public half; mode 0x00 returns the public half of a
// key already present. Both need param2 to be a slot number below 16.
std::vector<uint8_t> SimulatedATECC608B::genKey(uint8_t mode, std::array<uint8_t, 2> param2) {
  if (param2[1] != 0 || param2[0] >= kSlotCount) return statusPacket(kStatusParseError);
  const int slot = param2[0];
  if (mode == 0x04) {
    auto key = KeyConfig::Decode(
        static_cast<uint16_t>(config_[96 + 2 * slot] | (config_[97 + 2 * slot] << 8)));
    // Needs the configuration locked but not the data zone, so keys can be made during
    // provisioning. Once the data zone is locked, a locked slot keeps its key.
    if (!configLocked() || !key.privateKey || key.keyType != KeyType::P256 ||
        (dataLocked() && slotLocked(slot)))
      return statusPacket(kStatusExecutionError);
    auto generated = crypto::EcPrivateKey::Generate();
    if (!generated) return statusPacket(kStatusExecutionError);
    // Replaces any earlier key in the slot; the old one cannot be recovered.
    keys_.insert_or_assign(slot, std::move(*generated));
  } else if (mode != 0x00) {
    return statusPacket(kStatusParseError);
  }
  auto it = keys_.find(slot);
  if (it == keys_.end()) return statusPacket(kStatusExecutionError);
  const auto& pub = it->second.PublicKey();
  // The reply body is X followed by Y, without a leading format byte.
  std::vector<uint8_t> body(pub.x);
  body.insert(body.end(), pub.y.begin(), pub.y.end());
  return withCrc(std::move(body));
}

std::vector<uint8_t> SimulatedATECC608B::run(uint8_t opcode, uint8_t param1,
                                             std::array<uint8_t, 2> param2,
                                             std::span<const uint8_t> data) {
  // Looked up in advance for Sign and ECDH, which take the slot in param2. For commands that use
  // param2 otherwise the pointer is ignored, and a slot without a key leaves it null.
  const crypto::EcPrivateKey* key = nullptr;
  if (param2[1] == 0) {
    auto it = keys_.find(param2[0]);
    if (it != keys_.end()) key = &it->second;
  }
  switch (opcode) {
    case kOpcodeInfo:
      if (!data.empty()) return statusPacket(kStatusParseError);
      if (param1 == 0x00) {
        const auto& r = fixture_.revision;
        return withCrc({r.begin(), r.end()});
      }
      if (param1 == 0x02) {
        uint8_t s0 = tempKey_ ? 0x80 : 0x00;  // NoMacFlag: pass-through nonce
        uint8_t s1 = tempKey_ ? 0x80 : 0x00;
        return withCrc({s0, s1, 0x00, 0x00});
      }
      return statusPacket(kStatusParseError);
    case kOpcodeRead:
      if (!data.empty()) return statusPacket(kStatusParseError);
      return readZone(param1, param2);
    case kOpcodeWrite: return writeZone(param1, param2, data);
    case kOpcodeLock:
      if (!data.empty()) return statusPacket(kStatusParseError);
      return lock(param1, param2);
    case kOpcodeGenKey:
      if (!data.empty()) return statusPacket(kStatusParseError);
      return genKey(param1, param2);
    case kOpcodeNonce:
      // Pass-through is the one mode accepted: the 32 bytes become tempKey_ unchanged, replacing
      // any earlier value, and Sign uses them as the digest.
      if (param1 != 0x03 || data.size() != 32) return statusPacket(kStatusParseError);
      tempKey_.emplace();
      std::copy(data.begin(), data.end(), tempKey_->begin());
      return statusPacket(kStatusSuccess);
    case kOpcodeSign: {
      if (param1 != 0x80 || !data.empty()) return statusPacket(kStatusParseError);
      if (!key || !tempKey_) return statusPacket(kStatusExecutionError);
      auto sig = key->SignDigest(*tempKey_);
      // The digest is used up whether or not signing succeeded, so another Sign needs a new Nonce.
      tempKey_.reset();
      if (!sig) return statusPacket(kStatusExecutionError);
      return withCrc({sig->begin(), sig->end()});
    }
    case kOpcodeECDH: {
      if (param1 != 0x0C || data.size() != 64) return statusPacket(kStatusParseError);
      if (!key) return statusPacket(kStatusExecutionError);
      // The peer's point arrives as 32 bytes of X and 32 of Y, hence the length check of 64 before
      // these iterators are formed.
      crypto::EcPublicKey peer{std::string(crypto::kCurveP256),
                               {data.begin(), data.begin() + 32},
                               {data.begin() + 32, data.end()}};
      auto secret = key->SharedSecret(peer);
      if (!secret) return statusPacket(kStatusExecutionError);
      return withCrc({secret->begin(), secret->end()});
    }
    default: return statusPacket(kStatusParseError);
  }
}

}  // namespace zorian::cryptochip
