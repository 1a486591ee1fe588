// Uses one entry of each module that the lean daemons (the RS485 and DALI
// transceivers, the display agent) share with the core, so that the linker
// keeps each of them and their libraries in this program; check_lean_links.sh
// then reads what it needs at run time.

#include <csignal>

#include "core/pkg/cryptochip/atecc608b_device.h"
#include "core/pkg/daemonpaths/daemon_paths.h"
#include "core/pkg/hardwarecaps/hardware_capabilities.h"
#include "core/pkg/i2c/bus.h"
#include "core/pkg/signals/signal_queue.h"
#include "core/pkg/simulation/simulation.h"

int main() {
  using namespace zorian;
  auto simulation = daemon::SimulationFromEnvironment();
  auto paths = daemon::DaemonPaths::FromEnvironment();
  bool stop = daemon::SignalQueue::IsStop(SIGTERM);
  auto caps = hardwarecaps::CapabilitiesForRevision("06");
  bool written = caps && hardwarecaps::MarshalHardwareCapabilities(*caps).has_value();
  i2c::Registry buses;
  auto chip = cryptochip::NewATECC608BDeviceI2C(buses, "i2c-1", 0x60);
  return simulation.has_value() || paths.LogFile("core.log").empty() || !stop || !written || chip
             ? 1
             : 0;
}
