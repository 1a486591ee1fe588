#pragma once
// Start-up's choice of identity: the secure element when it answers with the
// right revision; the emulated identity from the key file when the chip does
// not answer usably at all; any other failure (a bus that cannot be opened, a
// chip of another revision) is an error that stops the daemon.

#include <chrono>
#include <memory>
#include <string>

#include "core/pkg/cryptochip/atecc608b_client.h"
#include "core/internal/identity/authorization_device.h"
#include "core/pkg/i2c/bus.h"

namespace zorian::hardwareauth {

struct ConnectOptions {
  std::string port = "1";
  uint8_t address = 0x60;
  std::string keyFilePath;
  std::string snOverride;
  std::string sysRoot = "/sys";
  int tries = 5;
  std::chrono::milliseconds tryDelay{250};
  // Its sleep also serves the pause before each try.
  cryptochip::Timing chipTiming;
};

Result<std::shared_ptr<AuthorizationDevice>> ConnectToAuthDevice(const i2c::Registry& registry,
                                                                 const ConnectOptions& options);

}  // namespace zorian::hardwareauth
