#pragma once
// The hardware the RS485 daemon drives: the board's GPIO lines, the
// on-board serial device and where USB serial adapters are found.
//
// On a real gateway: libgpiod, /dev/ttyAMA0, /sys, /dev and udevadm from
// PATH. Under the simulation setting everything lives below the simulation
// directory: simulated GPIO lines, <dir>/dev (a tree of links to pty pairs,
// ttyAMA0 among them), <dir>/sys, and udevadm from the simulation's tools.
// A device missing there is an error, as on the board; nothing falls back
// to the machine's own devices or tools.

#include <memory>
#include <optional>
#include <string>

#include "core/pkg/gpio/gpio_lines.h"
#include "core/pkg/process/process_runner.h"
#include "core/pkg/simulation/simulation.h"
#include "transceiver-rs485/usbserial/usb_serial_service_impl.h"

namespace zorian::rs485 {

struct RS485Board {
  std::unique_ptr<GpioLines> gpio;
  std::string onboardDevice;
  USBSerialOptions usbSerial;
};

// `runner` is the daemon's runner (rooted in the simulation's tools when
// simulated).
RS485Board BoardFor(const std::optional<daemon::Simulation>& simulation,
                    const ProcessRunnerImpl& runner);

}  // namespace zorian::rs485
