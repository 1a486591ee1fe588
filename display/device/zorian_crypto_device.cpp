/*
 * Translates between the 32-byte device record and ZorianInfo, and collects two public keys from
 * the chip. Reading and writing share the offset constants, so a moved text field moves in both
 * directions, while the serial number sits at the front by position alone. Writing checks its
 * input before it builds, prints and stores the record; reading cuts the fields out first and
 * checks them last.
 */
#include "display/device/zorian_crypto_device.h"

#include <ostream>

namespace zorian::display {

namespace {

constexpr size_t kRecordSize = 32;
constexpr size_t kRevisionOffset = 8;
constexpr size_t kRevisionSize = 16;
constexpr size_t kDisplayTypeOffset = 24;
constexpr size_t kDisplayTypeSize = 8;

bool ascii(std::string_view text) {
  // Where char is signed, byte 0xC3 would be -61 and pass as below 0x80; the cast makes it 195.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A text field: zero bytes removed at both ends only, so a zero inside stays.
std::string textField(const std::vector<uint8_t>& record, size_t offset, size_t size) {
  // The two loops stop where they meet, so an all-zero field gives an empty string.
  size_t begin = offset, end = offset + size;
  while (begin < end && record[begin] == 0) ++begin;
  while (end > begin && record[end - 1] == 0) --end;
  return std::string(record.begin() + begin, record.begin() + end);
}

}  // namespace

ZorianCryptoDevice::ZorianCryptoDevice(CryptoDevice& device, std::ostream& out)
    : device_(device), out_(out) {}

Result<ZorianInfo> ZorianCryptoDevice::ReadDeviceInfo() {
  auto record = TRY(device_.ReadGeneralData(0, kRecordSize));
  ZorianInfo info;
  info.serialNumber.assign(record.begin(), record.begin() + 6);
  info.hardwareRevision = textField(record, kRevisionOffset, kRevisionSize);
  info.displayType = textField(record, kDisplayTypeOffset, kDisplayTypeSize);
  if (!ascii(info.hardwareRevision)) return fail("hardware revision is not ASCII text");
  if (!ascii(info.displayType)) return fail("display type is not ASCII text");
  return info;
}

Status ZorianCryptoDevice::WriteDeviceInfo(const ZorianInfo& info) {
  // The copy to the front relies on this size: a serial number of nine bytes would reach into the
  // revision at offset 8.
  if (info.serialNumber.size() != 6) return fail("invalid serial number");
  // Sixteen characters fill the field with no closing zero; textField still reads them back whole
  // because it is bounded by the size.
  if (info.hardwareRevision.size() > kRevisionSize || !ascii(info.hardwareRevision))
    return fail("invalid hardware revision");
  if (info.displayType.size() > kDisplayTypeSize || !ascii(info.displayType))
    return fail("invalid display version");
  std::vector<uint8_t> record(kRecordSize, 0);
  std::copy(info.serialNumber.begin(), info.serialNumber.end(), record.begin());
  std::copy(info.hardwareRevision.begin(), info.hardwareRevision.end(),
            record.begin() + kRevisionOffset);
  std::copy(info.displayType.begin(), info.displayType.end(), record.begin() + kDisplayTypeOffset);
  // Printed ahead of the write, so the bytes appear even when the write then fails.
  out_ << StringifyBytearray(record) << '\n' << std::flush;
  return device_.WriteGeneralData(0, record);
}

Result<PublicKeys> ZorianCryptoDevice::ReadPublicKeys() {
  PublicKeys keys;
  keys.primaryKey = TRY(device_.GeneratePublicKey(cryptochip::SLOT_PRIMARY_PRIVATE_KEY));
  keys.secondaryKey = TRY(device_.GeneratePublicKey(cryptochip::SLOT_SECONDARY_PRIVATE_KEY_2));
  return keys;
}

std::string ShownSerialNumber(const std::vector<uint8_t>& serialNumber) {
  std::string hex;
  for (uint8_t b : serialNumber) hex += fmt::format("{:02X}", b);
  // Bytes 00 1A 2B 3C 4D 5E give 001A2B3C4D5E, shown as 3C4D5E; three bytes or fewer come back
  // whole.
  return hex.size() > 6 ? hex.substr(hex.size() - 6) : hex;
}

}  // namespace zorian::display
