#pragma once
// The board the daemon runs on: its GPIO lines, its I2C buses and where its
// /sys tree is. On the gateway these are the real devices; with the explicit
// simulation setting (ZORIAN_SIMULATION=<directory>) they are simulated:
// in-memory GPIO lines, an emulated I2C bus carrying a simulated secure
// element read from <directory>/secure-element.json (made to misbehave by
// <directory>/secure-element.fault: "no-answer" or "bad-crc"),
// <directory>/sys, and <directory>/tools in place of the machine's programs.
// A missing device on the gateway is an error, never a switch to simulation.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/gpio/gpio_lines.h"
#include "core/pkg/i2c/bus.h"
#include "core/pkg/simulation/simulation.h"

namespace zorian::daemon {

struct Board {
  std::shared_ptr<GpioLines> gpio;
  i2c::Registry i2c;
  std::string sysRoot = "/sys";
  // Where the programs the daemon starts are found (ProcessRunnerImpl);
  // "" on the gateway.
  std::string toolRoot;
  bool simulated = false;
  // Emulated buses live as long as the board; the registry's openers only
  // refer to them.
  std::vector<std::shared_ptr<i2c::Bus>> emulatedBuses;
};

// Fills in the board's host drivers: GPIO lines and the I2C buses (the
// caller registers "i2c-stub" before). In simulation the secure element sits
// at cryptoAddress on an emulated bus registered as cryptoPort.
Status InitHostHardware(Board& board, const std::optional<Simulation>& simulation,
                        const std::string& cryptoPort, uint16_t cryptoAddress);

}  // namespace zorian::daemon
