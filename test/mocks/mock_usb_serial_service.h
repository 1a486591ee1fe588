/*
 * Lets a test present any set of USB serial ports, and their system paths, without hardware
 * attached.
 */
#pragma once

#include <gmock/gmock.h>

#include "transceiver-rs485/usbserial/usb_serial_service.h"

namespace zorian::testing {

class MockUSBSerialService : public rs485::USBSerialService {
 public:
  MOCK_METHOD(Result<std::vector<rs485::UsbPort>>, GetAllPorts, (), (override));
  MOCK_METHOD(Result<std::string>, GetSystemPath, (const std::string&), (override));
};

}  // namespace zorian::testing
