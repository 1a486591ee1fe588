#include "core/internal/daemon/board.h"

#include <cstdlib>

#include "core/internal/lib/cryptochip/simulated_atecc608b.h"
#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "core/pkg/i2c/emulated_bus.h"
#include "core/pkg/i2c/linux_bus.h"
#include "core/pkg/logger/logger.h"

namespace zorian::daemon {

std::optional<Simulation> SimulationFromEnvironment() {
  const char* dir = std::getenv("ZORIAN_SIMULATION");
  if (!dir || !*dir) return std::nullopt;
  return Simulation{dir};
}

Status InitHostHardware(Board& board, const std::optional<Simulation>& simulation,
                        const std::string& cryptoPort, uint16_t cryptoAddress) {
  if (!simulation) {
    board.gpio = NewGpiodLines("zorian-api-com");
    TRY(i2c::RegisterLinuxBuses(board.i2c, "/dev"));
    return ok();
  }
  log::Warning("running on a simulated board", {{"directory", simulation->directory}});
  board.simulated = true;
  board.gpio = std::make_shared<SimulatedGpioLines>();
  board.sysRoot = simulation->directory + "/sys";
  board.toolRoot = simulation->directory + "/tools";
  auto chip = TRY_WRAP(cryptochip::SimulatedATECC608B::FromFixtureFile(simulation->directory + "/secure-element.json"),
                       "simulated secure element");
  auto bus = std::make_shared<i2c::EmulatedBus>(cryptoPort);
  TRY(bus->Attach(cryptoAddress, chip));
  TRY(board.i2c.Register(cryptoPort, {}, -1, bus->opener()));
  board.emulatedBuses.push_back(bus);
  return ok();
}

}  // namespace zorian::daemon
