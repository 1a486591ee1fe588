#include "core/pkg/cryptochip/atecc608b_device.h"

#include "core/pkg/logger/logger.h"

namespace zorian::cryptochip {

namespace {

std::array<uint8_t, 2> slotParam(uint8_t keySlot) { return {keySlot, 0x00}; }

Result<std::vector<uint8_t>> bigEndian32(std::span<const uint8_t> n) {
  if (n.size() > 32) return failf("invalid coordinate size: {} (expected at most 32)", n.size());
  std::vector<uint8_t> out(32 - n.size(), 0);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

// GenKey and Sign answer with their result, or with a single status byte.
Result<std::vector<uint8_t>> resultOrCode(std::vector<uint8_t> answer) {
  if (answer.size() == 1) return failf("error code: {}", answer[0]);
  return answer;
}

}  // namespace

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

Result<std::vector<uint8_t>> ATECC608BDevice::read(uint8_t zone, uint16_t address, size_t length,
                                                   bool dataSlot8) {
  if (address % 4 != 0) return fail("addess have to be multiply of 4");
  if (length != 4 && length != 32) return failf("invalid data length: {}", length);
  uint8_t param1 = length == 32 ? static_cast<uint8_t>(zone | 0x80) : zone;
  std::array<uint8_t, 2> param2;
  if (dataSlot8) {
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
  if (nonce.empty() || nonce[0] != 0)
    return failf("error while writing tempKey, code: {}", nonce.empty() ? -1 : nonce[0]);
  return resultOrCode(TRY(client->ExecuteCommand(kOpcodeSign, 0x80, slotParam(keySlot), {})));
}

Result<std::vector<uint8_t>> ATECC608BDevice::ECDH(uint8_t keySlot, std::span<const uint8_t> peerX,
                                                   std::span<const uint8_t> peerY) {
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

Result<std::unique_ptr<ATECC608BDevice>> NewATECC608BDeviceI2C(const i2c::Registry& registry,
                                                               std::string_view busName,
                                                               uint8_t address, Timing timing) {
  auto bus = TRY(registry.Open(busName));
  return std::make_unique<ATECC608BDevice>(
      std::make_unique<ATECC608BClientI2C>(std::move(bus), address, std::move(timing)));
}

}  // namespace zorian::cryptochip
