#include "core/pkg/cryptochip/simulated_atecc608b.h"

#include <nlohmann/json.hpp>

#include "core/pkg/cryptochip/atecc608b_client.h"
#include "core/pkg/cryptochip/atecc608b_device.h"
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
constexpr size_t kSlot8Size = 416;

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
  if (!doc.contains(name) || !doc[name].is_string())
    return failf("simulated chip fixture: {:?} missing", name);
  auto raw = crypto::HexDecode(doc[name].get<std::string>());
  if (!raw) return failf("simulated chip fixture: {:?} is not hexadecimal", name);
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
  if (!block || block->type != "EC PRIVATE KEY")
    return fail("simulated chip fixture: \"privateKey\" holds no EC PRIVATE KEY block");
  auto key = TRY_WRAP(crypto::EcPrivateKey::ParseSec1Der(block->bytes), "simulated chip fixture");
  return SimulatedChipFixture{revision, slot8, std::move(key)};
}

SimulatedATECC608B::SimulatedATECC608B(SimulatedChipFixture fixture)
    : fixture_(std::move(fixture)), slot8Data_(kSlot8Size, 0) {
  std::copy(fixture_.slot8.begin(), fixture_.slot8.end(), slot8Data_.begin());
  // The configuration zone's serial number and revision fields, the rest as
  // a freshly provisioned chip leaves them.
  const auto& sn = fixture_.slot8;
  config_ = {};
  config_[0] = 0x01;
  config_[1] = 0x23;
  config_[2] = sn[0];
  config_[3] = sn[1];
  std::copy(fixture_.revision.begin(), fixture_.revision.end(), config_.begin() + 4);
  for (int i = 0; i < 4; ++i) config_[8 + i] = sn[2 + i];
  config_[12] = 0xEE;
  config_[14] = 0xC0;  // I2C address 0x60, shifted
  config_[87] = 0x00;  // configuration zone locked
  config_[86] = 0x00;  // data zone locked
}

Result<std::shared_ptr<SimulatedATECC608B>> SimulatedATECC608B::FromFixtureFile(
    const std::string& path) {
  auto fixture = TRY(LoadSimulatedChipFixture(path));
  return std::make_shared<SimulatedATECC608B>(std::move(fixture));
}

void SimulatedATECC608B::InjectFault(Fault fault, int exchanges, uint8_t status) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  faultExchanges_ = fault == Fault::None ? 0 : exchanges;
  faultStatus_ = status;
}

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

Status SimulatedATECC608B::Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) {
  std::lock_guard lock(mu_);
  if (write.empty()) return fail("atecc608b: no word address");
  const uint8_t wordAddress = write[0];

  if (wordAddress == kWordAddressWake && read.empty()) {
    ++wakes_;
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
  if (!awake_ || (faultedExchange_ && fault_ == Fault::NoAnswer))
    return fail("atecc608b: no acknowledge");

  switch (wordAddress) {
    case kWordAddressWake: {
      auto answer = statusPacket(kStatusAfterWake);
      for (size_t i = 0; i < read.size(); ++i) read[i] = i < answer.size() ? answer[i] : 0xFF;
      return ok();
    }
    case kWordAddressIdle: awake_ = false; return ok();
    case kWordAddressSleep:
      awake_ = false;
      tempKey_.reset();
      return ok();
    case kWordAddressCommand:
      if (write.size() > 1) {
        std::vector<uint8_t> packet(write.begin() + 1, write.end());
        packets_.push_back(packet);
        pending_ = execute(packet);
        if (faultedExchange_ && fault_ == Fault::Status) pending_ = statusPacket(faultStatus_);
        if (faultedExchange_ && fault_ == Fault::BadCrc) pending_.back() ^= 0x5A;
      }
      for (size_t i = 0; i < read.size(); ++i) read[i] = i < pending_.size() ? pending_[i] : 0xFF;
      return ok();
    default: return failf("atecc608b: unknown word address {:#x}", wordAddress);
  }
}

std::vector<uint8_t> SimulatedATECC608B::execute(std::span<const uint8_t> packet) {
  if (packet.size() < 7 || packet[0] != packet.size()) return statusPacket(kStatusParseError);
  auto crc = CRC16(packet.data(), packet.size() - 2, kCrcPolynomial);
  if (crc[0] != packet[packet.size() - 2] || crc[1] != packet[packet.size() - 1])
    return statusPacket(kStatusCrcError);
  return run(packet[1], packet[2], {packet[3], packet[4]}, packet.subspan(5, packet.size() - 7));
}

std::vector<uint8_t> SimulatedATECC608B::readZone(uint8_t param1, std::array<uint8_t, 2> param2) {
  const size_t length = (param1 & 0x80) ? 32 : 4;
  const uint8_t zone = param1 & 0x03;
  if (zone == 0x00) {
    size_t offset = static_cast<size_t>(param2[0]) * 4;
    if (param2[1] != 0 || offset + length > config_.size()) return statusPacket(kStatusParseError);
    return withCrc({config_.begin() + offset, config_.begin() + offset + length});
  }
  if (zone == 0x02) {
    uint8_t slot = (param2[0] >> 3) & 0x0F;
    if (slot != 8) return statusPacket(kStatusExecutionError);
    size_t offset = static_cast<size_t>(param2[1]) * 32 + (param2[0] & 0x07) * 4;
    if (offset + length > slot8Data_.size()) return statusPacket(kStatusParseError);
    return withCrc({slot8Data_.begin() + offset, slot8Data_.begin() + offset + length});
  }
  return statusPacket(kStatusParseError);
}

std::vector<uint8_t> SimulatedATECC608B::run(uint8_t opcode, uint8_t param1,
                                             std::array<uint8_t, 2> param2,
                                             std::span<const uint8_t> data) {
  const bool slot0 = param2[0] == 0x00 && param2[1] == 0x00;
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
    case kOpcodeGenKey: {
      if (param1 != 0x00 || !data.empty()) return statusPacket(kStatusParseError);
      if (!slot0) return statusPacket(kStatusExecutionError);
      const auto& pub = fixture_.key.PublicKey();
      std::vector<uint8_t> body(pub.x);
      body.insert(body.end(), pub.y.begin(), pub.y.end());
      return withCrc(std::move(body));
    }
    case kOpcodeNonce:
      if (param1 != 0x03 || data.size() != 32) return statusPacket(kStatusParseError);
      tempKey_.emplace();
      std::copy(data.begin(), data.end(), tempKey_->begin());
      return statusPacket(kStatusSuccess);
    case kOpcodeSign: {
      if (param1 != 0x80 || !data.empty()) return statusPacket(kStatusParseError);
      if (!slot0 || !tempKey_) return statusPacket(kStatusExecutionError);
      auto sig = fixture_.key.SignDigest(*tempKey_);
      tempKey_.reset();
      if (!sig) return statusPacket(kStatusExecutionError);
      return withCrc({sig->begin(), sig->end()});
    }
    case kOpcodeECDH: {
      if (param1 != 0x0C || data.size() != 64) return statusPacket(kStatusParseError);
      if (!slot0) return statusPacket(kStatusExecutionError);
      crypto::EcPublicKey peer{std::string(crypto::kCurveP256),
                               {data.begin(), data.begin() + 32},
                               {data.begin() + 32, data.end()}};
      auto secret = fixture_.key.SharedSecret(peer);
      if (!secret) return statusPacket(kStatusExecutionError);
      return withCrc({secret->begin(), secret->end()});
    }
    default: return statusPacket(kStatusParseError);
  }
}

}  // namespace zorian::cryptochip
