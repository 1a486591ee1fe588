#pragma once
// USBSerialService over sysfs and udevadm. The listing runs a fixed bash
// script of ours; the sysfs root and the udevadm program reach it as
// positional arguments, never as part of the script's text. A port path is
// looked up as one checked path component below the sysfs root and never
// reaches a shell.

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/process/process_runner.h"
#include "transceiver-rs485/usbserial/usb_serial_service.h"

namespace zorian::rs485 {

struct USBSerialOptions {
  std::string sysfsRoot = "/sys";
  // The udevadm the script starts: a bare name from PATH, or a path (a
  // recording fake under simulation and in tests).
  std::string udevadm = "udevadm";
  std::string bash = "/bin/bash";
  // Where the adapters' device files are (a tree of pty links under
  // simulation).
  std::string devRoot = "/dev";
};

class USBSerialServiceImpl : public USBSerialService {
 public:
  explicit USBSerialServiceImpl(ProcessRunner& runner, USBSerialOptions options = {});

  Result<std::vector<UsbPort>> GetAllPorts() override;
  Result<std::string> GetSystemPath(const std::string& portPath) override;

 private:
  ProcessRunner& runner_;
  const USBSerialOptions options_;
};

// The script's output, one adapter a line: nine fields separated by one
// blank, the two database names in double quotes.
Result<std::vector<UsbPort>> ParseUSBPortLines(std::string_view output);

}  // namespace zorian::rs485
