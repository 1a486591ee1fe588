#include "transceiver-rs485/daemon/rs485_board.h"

#include "core/pkg/gpio/simulated_gpio_lines.h"

namespace zorian::rs485 {

RS485Board BoardFor(const std::optional<daemon::Simulation>& simulation,
                    const ProcessRunnerImpl& runner) {
  if (!simulation) {
    return RS485Board{.gpio = NewGpiodLines("zorian-transceiver-rs485"),
                      .onboardDevice = "/dev/ttyAMA0",
                      .usbSerial = {}};
  }
  const std::string& dir = simulation->directory;
  // The listing runs udevadm by the path given here; a simulation without
  // a fake one gets a path that does not exist, so the listing fails.
  auto udevadm = runner.Resolve("udevadm");
  return RS485Board{
      .gpio = std::make_unique<SimulatedGpioLines>(),
      .onboardDevice = dir + "/dev/ttyAMA0",
      .usbSerial = {.sysfsRoot = dir + "/sys",
                    .udevadm = udevadm ? *udevadm : simulation->ToolRoot() + "/usr/bin/udevadm",
                    .bash = "/bin/bash",
                    .devRoot = dir + "/dev"},
  };
}

}  // namespace zorian::rs485
