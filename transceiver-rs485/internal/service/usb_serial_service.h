#pragma once
// USBSerialService: the USB serial adapters of the gateway, listed for the
// installer and resolved to their device files when a bus is loaded.

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::transceiver::rs485 {

struct UsbPort {
  std::string PortPath;    // the USB interface name a bus stores
  std::string SystemPath;  // "/dev/ttyUSB0"
  std::string DeviceName;
  std::string VendorName;
  std::string DeviceDBName;
  std::string VendorDBName;
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
  bool operator==(const UsbPort&) const = default;
};

class USBSerialService {
 public:
  virtual ~USBSerialService() = default;
  virtual Result<std::vector<UsbPort>> GetAllPorts() = 0;
  // The device file of the adapter at a port path.
  virtual Result<std::string> GetSystemPath(const std::string& portPath) = 0;
};

}  // namespace zorian::transceiver::rs485
