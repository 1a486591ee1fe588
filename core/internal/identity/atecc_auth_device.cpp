/*
 * Turns identity requests into calls on the chip driver and reshapes the raw bytes that come back.
 * The serial number and the hardware revision are cut from one 32-byte record, while the key,
 * secret and signature methods use the main key slot or the driver's primary signing call. Driver
 * errors pass through TRY unchanged, except in IsValid, which sorts them into the two kinds that
 * ConnectToAuthDevice tells apart.
 */
#include "core/internal/identity/atecc_auth_device.h"

namespace zorian::hardwareauth {

namespace {
constexpr uint8_t kMainKeySlot = 0;
constexpr char kDefaultRevision[] = "06";
}  // namespace

Status ATECCAuthDevice::IsValid() {
  auto check = cryptoDevice->CheckConnection();
  if (check.valid) return ok();
  // A device that answered is reported with the bare error; otherwise the driver's detail joins
  // the message and ErrCommunication becomes a cause, so is() still matches it.
  if (check.connected) return fail(ErrUnknownDevice);
  std::string detail = check.error ? check.error->message() : "no answer";
  return fail(Error::withCauses(fmt::format("{}: {}", ErrCommunication.message(), detail),
                                {ErrCommunication}));
}

Result<std::string> ATECCAuthDevice::GetZorianSerialNumber() {
  auto record = TRY(cryptoDevice->ReadGeneralData(0, 32));
  // The format applies to each of the first 6 bytes, so 1a 2b 3c 4d 5e 6f becomes the 12
  // characters "1a2b3c4d5e6f".
  return fmt::format("{:02x}", fmt::join(record.begin(), record.begin() + 6, ""));
}

Result<HardwareRevision> ATECCAuthDevice::GetHardwareRevision() {
  auto record = TRY(cryptoDevice->ReadGeneralData(0, 32));
  // Bytes 8 to 23 hold the revision as zero-padded text. Padding is cut at both ends: three zeros,
  // "07" and eleven zeros give first 3, last 4 and "07".
  std::string text(record.begin() + 8, record.begin() + 24);
  size_t first = text.find_first_not_of('\0');
  if (first == std::string::npos) return HardwareRevision{kDefaultRevision};
  size_t last = text.find_last_not_of('\0');
  return HardwareRevision{text.substr(first, last - first + 1)};
}

Result<crypto::EcPublicKey> ATECCAuthDevice::GetMainPublicKey() {
  auto answer = TRY(cryptoDevice->GeneratePublicKey(kMainKeySlot));
  // Checked before the split, so that x and y get exactly 32 bytes each.
  if (answer.size() != 64) return failf("invalid public key size: {} (expected 64)", answer.size());
  return crypto::EcPublicKey{std::string(crypto::kCurveP256),
                             {answer.begin(), answer.begin() + 32},
                             {answer.begin() + 32, answer.end()}};
}

Result<crypto::EcdhSecret> ATECCAuthDevice::CreateECDHKey(const crypto::EcPublicKey& peer) {
  auto answer = TRY(cryptoDevice->ECDH(kMainKeySlot, peer.x, peer.y));
  crypto::EcdhSecret secret{};
  std::copy(answer.begin(), answer.end(), secret.begin());
  return secret;
}

Result<crypto::EcdsaSignature> ATECCAuthDevice::Sign(std::span<const uint8_t> message) {
  auto digest = crypto::Sha256(message);
  auto answer = TRY(cryptoDevice->SignPrimaryECC(digest));
  if (answer.size() != 64) return failf("invalid signature size: {} (expected 64)", answer.size());
  crypto::EcdsaSignature sig{};
  std::copy(answer.begin(), answer.end(), sig.begin());
  return sig;
}

Result<std::shared_ptr<AuthorizationDevice>> NewATECCAuthDevice(const i2c::Registry& registry,
                                                                std::string_view busName,
                                                                uint8_t address,
                                                                cryptochip::Timing timing) {
  auto device =
      TRY(cryptochip::NewATECC608BDeviceI2C(registry, busName, address, std::move(timing)));
  return std::make_shared<ATECCAuthDevice>(std::move(device));
}

}  // namespace zorian::hardwareauth
