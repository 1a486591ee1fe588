#pragma once
// The USB-to-RS485 adapters of the gateway: listing those present (for the
// installer) and resolving a bus's port path, the USB interface name in the
// kernel's device tree, to the serial device of its adapter.

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::rs485 {

struct UsbPort {
  std::string PortPath;    // the USB interface name, e.g. "1-1.3:1.0"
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
  // ErrNoBusForPortPath when the port path names no adapter with a serial
  // device, or is not one plain path component.
  virtual Result<std::string> GetSystemPath(const std::string& portPath) = 0;
};

}  // namespace zorian::rs485
