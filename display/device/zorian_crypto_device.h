#pragma once
// The gateway's device record: 32 bytes at the start of the secure
// element's general data slot (8), which the display agent reads at start to
// choose its display driver and fill its identity screen:
//   0-5   serial number (the board's Ethernet address, raw bytes)
//   6-7   zero
//   8-23  hardware revision, ASCII, zero-padded
//   24-31 display type ("ssd1325" or "ssd1309"), ASCII, zero-padded
// The core daemon reads the same bytes with its own reader.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "display/device/crypto_device.h"

namespace zorian::display {

struct ZorianInfo {
  std::vector<uint8_t> serialNumber;  // 6 bytes
  std::string hardwareRevision;       // at most 16 characters
  std::string displayType;            // at most 8 characters
  bool operator==(const ZorianInfo&) const = default;
};

struct PublicKeys {
  std::string primaryKey;    // slot 0, PEM body form
  std::string secondaryKey;  // slot 4, PEM body form
};

class ZorianCryptoDevice {
 public:
  // `out` receives the record's bytes when one is written; both must outlive
  // this object.
  ZorianCryptoDevice(CryptoDevice& device, std::ostream& out);

  // Fails on any chip failure and on a byte that is not ASCII.
  Result<ZorianInfo> ReadDeviceInfo();
  // Checks the record ("invalid serial number", "invalid hardware revision",
  // "invalid display version"), prints its 32 bytes and writes them.
  Status WriteDeviceInfo(const ZorianInfo& info);
  Result<PublicKeys> ReadPublicKeys();

 private:
  CryptoDevice& device_;
  std::ostream& out_;
};

// The serial number as the agent shows it: the last 6 of the 12 upper-case
// hexadecimal digits of the record's 6 bytes.
std::string ShownSerialNumber(const std::vector<uint8_t>& serialNumber);

}  // namespace zorian::display
