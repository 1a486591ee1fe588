/*
 * Puts the secure element's driver behind named operations that read, provision and lock the chip.
 * A driver result passes through named(), which sets the operation's name before an error and
 * leaves success alone. Slot numbers are checked before they reach the driver, and a configuration
 * write or lock is compared with the bytes the chip really holds. Generated and computed public
 * keys leave as Base64 text from EccPublicKeyToPem.
 */
#include "display/device/crypto_device.h"

#include <algorithm>

#include "core/pkg/crypto/base64.h"

namespace zorian::display {

namespace {

using cryptochip::Zone;

// The chip's answer behind a failure: the driver keeps the last attempt's
// error (a status text such as "execution error") as the cause of its own.
Error chipError(std::string_view operation, const Error& err) {
  // Follows the first cause at each level down to an error that has none. The pointer refers into
  // err, so it is valid only while err lives.
  const Error* root = &err;
  while (!root->causes().empty()) root = &root->causes().front();
  std::string message = fmt::format("{}: {}", operation, err.message());
  // The root's text is added only if the message lacks it: "failed" caused by "execution error"
  // gives "reading slot 8: failed (execution error)", while a message that already holds the
  // status stays as it is.
  if (root != &err && err.message().find(root->message()) == std::string::npos)
    message += fmt::format(" ({})", root->message());
  return Error::withCauses(std::move(message), {err});
}

// The driver call is an argument, so it has already run on entry. A name made with fmt::format is
// a temporary that lives until the caller's full expression ends, long enough for chipError to
// copy it.
template <typename T>
Result<T> named(std::string_view operation, Result<T> result) {
  if (!result) return fail(chipError(operation, result.error()));
  return result;
}

Status named(std::string_view operation, Status result) {
  if (!result) return fail(chipError(operation, result.error()));
  return ok();
}

// Has to run before the callers cast the slot to uint8_t: without it, 256 would wrap to slot 0 and
// -1 to 255.
Status checkSlot(int slot) {
  if (slot < 0 || slot >= cryptochip::kSlotCount) return fail("invalid slot ID");
  return ok();
}

// The zone bytes a template writes: 16-127 (0-15 are the chip's own).
bool sameWritable(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin() + 16, a.end(), b.begin() + 16, b.end());
}

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 04 X Y } }
// up to the point's first byte.
constexpr uint8_t kP256SpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                       0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                       0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

}  // namespace

Result<std::unique_ptr<CryptoDevice>> CryptoDevice::Open(const i2c::Registry& registry,
                                                         cryptochip::Timing timing) {
  auto chip = TRY_WRAP(cryptochip::NewATECC608BDeviceI2C(registry, std::to_string(kCryptoBusNumber),
                                                         kCryptoAddress, std::move(timing)),
                       "opening the secure element");
  return std::make_unique<CryptoDevice>(std::move(chip));
}

CryptoDevice::CryptoDevice(std::unique_ptr<cryptochip::ATECC608BDevice> chip)
    : chip_(std::move(chip)) {}

Result<std::vector<uint8_t>> CryptoDevice::ReadGeneralData(size_t offset, size_t length) {
  return named("reading general data",
               chip_->ReadZone(Zone::Data, cryptochip::SLOT_GENERAL_DATA, offset, length));
}

Status CryptoDevice::WriteGeneralData(size_t offset, std::span<const uint8_t> data) {
  return named("writing general data",
               chip_->WriteZone(Zone::Data, cryptochip::SLOT_GENERAL_DATA, offset, data));
}

Result<std::array<uint8_t, 9>> CryptoDevice::GetDeviceSn() {
  return named("reading the serial number", chip_->SerialNumber());
}

Result<std::vector<uint8_t>> CryptoDevice::ReadOtp() {
  return named("reading the OTP zone", chip_->ReadZone(Zone::OTP, 0, 0, cryptochip::kOtpZoneSize));
}

Result<std::vector<uint8_t>> CryptoDevice::ReadSlot(int slot) {
  TRY(checkSlot(slot));
  return named(
      fmt::format("reading slot {}", slot),
      chip_->ReadZone(Zone::Data, static_cast<uint8_t>(slot), 0, cryptochip::SlotSize(slot)));
}

Result<ConfigZone> CryptoDevice::ReadConfig() {
  auto bytes = TRY(named("reading the configuration zone",
                         chip_->ReadZone(Zone::Config, 0, 0, cryptochip::kConfigZoneSize)));
  ConfigZone zone;
  std::copy(bytes.begin(), bytes.end(), zone.raw.begin());
  zone.decoded = cryptochip::ChipConfiguration::Decode(zone.raw);
  return zone;
}

Status CryptoDevice::WriteConfig(const cryptochip::ChipConfiguration& configTemplate) {
  const auto wanted = configTemplate.Encode();
  TRY(named("writing the configuration zone",
            chip_->WriteZone(Zone::Config, 0, 16, std::span(wanted).subspan(16))));
  // A write that reports success does not prove that each byte was taken, so the zone is read
  // again. A mismatch shows up after the write, which is not rolled back.
  auto zone = TRY(ReadConfig());
  if (!sameWritable(zone.raw, wanted)) return fail("Failed verification");
  return ok();
}

Result<bool> CryptoDevice::IsConfigLocked() {
  return named("reading the configuration lock", chip_->IsLocked(Zone::Config));
}

Result<bool> CryptoDevice::IsDataLocked() {
  return named("reading the data lock", chip_->IsLocked(Zone::Data));
}

Status CryptoDevice::LockConfig(const cryptochip::ChipConfiguration& configTemplate) {
  auto zone = TRY(ReadConfig());
  // Locking cannot be undone on this chip, so the comparison comes first. The CRC is taken over
  // the zone as read, not over the template, because bytes 0-15 are the chip's own.
  if (!sameWritable(zone.raw, configTemplate.Encode())) return fail("Failed verification");
  return named("locking the configuration zone",
               chip_->LockConfigZone(cryptochip::ZoneCrc(zone.raw)));
}

Status CryptoDevice::LockDataZone() {
  return named("locking the data zone", chip_->LockDataZone());
}

Status CryptoDevice::WriteOtp(std::span<const uint8_t> data) {
  if (data.size() != cryptochip::kOtpZoneSize) return fail("Invalid data");
  return named("writing the OTP zone", chip_->WriteZone(Zone::OTP, 0, 0, data));
}

Result<std::string> CryptoDevice::GenerateKeyPair(int slot) {
  TRY(checkSlot(slot));
  auto key = TRY(named(fmt::format("creating a key in slot {}", slot),
                       chip_->GenerateKey(static_cast<uint8_t>(slot))));
  return EccPublicKeyToPem(key);
}

Result<std::string> CryptoDevice::GeneratePublicKey(int slot) {
  TRY(checkSlot(slot));
  auto key = TRY(named(fmt::format("computing the public key of slot {}", slot),
                       chip_->GeneratePublicKey(static_cast<uint8_t>(slot))));
  return EccPublicKeyToPem(key);
}

Status CryptoDevice::WritePublicKey(int slot, std::span<const uint8_t> key) {
  TRY(checkSlot(slot));
  return named(fmt::format("writing a public key to slot {}", slot),
               chip_->WritePublicKey(static_cast<uint8_t>(slot), key));
}

std::string StringifyBytearray(std::span<const uint8_t> bytes, size_t perLine,
                               const std::string& indent) {
  // Zero puts all bytes on one line. With no bytes perLine stays zero, but the loop is then never
  // entered, so no remainder by zero is taken.
  if (perLine == 0) perLine = bytes.size();
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // With five bytes and perLine 2, lines start at i = 0, 2 and 4; the first gets the indent
    // without a newline.
    if (i % perLine == 0) {
      if (i != 0) out += '\n';
      out += indent;
    } else {
      out += ' ';
    }
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

Result<std::string> EccPublicKeyToPem(std::span<const uint8_t> key) {
  if (key.size() != 64) return failf("invalid public key size: {} (expected 64)", key.size());
  // The 27 prefix bytes and 64 key bytes make 91, matching the length 0x59 (89 bytes after the
  // first two). The prefix is fixed for that size, so other key lengths must be refused first.
  std::string der(std::begin(kP256SpkiPrefix), std::end(kP256SpkiPrefix));
  der.append(key.begin(), key.end());
  const std::string text = crypto::Base64Encode(der);
  std::string out;
  // 91 bytes encode to 124 characters, giving lines of 64 and 60; substr shortens the last one by
  // itself.
  for (size_t at = 0; at < text.size(); at += 64) {
    if (at != 0) out += '\n';
    out += text.substr(at, 64);
  }
  return out;
}

}  // namespace zorian::display
