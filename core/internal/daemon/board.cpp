#include "core/internal/daemon/board.h"

#include <fstream>

#include "core/pkg/cryptochip/simulated_atecc608b.h"
#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "core/pkg/i2c/emulated_bus.h"
#include "core/pkg/i2c/linux_bus.h"
#include "core/pkg/logger/logger.h"

namespace zorian::daemon {

namespace {

// <directory>/secure-element.fault, when present, makes the simulated chip
// misbehave from the start, so the fall-back to the emulated identity can be
// run end to end. Its one word: "no-answer" (nothing is acknowledged on the
// bus) or "bad-crc" (every answer carries a wrong checksum).
Status injectChipFault(cryptochip::SimulatedATECC608B& chip, const std::string& path) {
  std::ifstream in(path);
  if (!in) return ok();
  std::string word;
  in >> word;
  if (word == "no-answer") {
    chip.InjectFault(cryptochip::SimulatedATECC608B::Fault::NoAnswer);
  } else if (word == "bad-crc") {
    chip.InjectFault(cryptochip::SimulatedATECC608B::Fault::BadCrc);
  } else {
    return failf("simulated secure element: unknown fault \"{}\" in {}", word, path);
  }
  log::Warning("the simulated secure element misbehaves", {{"fault", word}});
  return ok();
}

}  // namespace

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
  board.toolRoot = simulation->ToolRoot();
  auto chip = TRY_WRAP(cryptochip::SimulatedATECC608B::FromFixtureFile(simulation->directory +
                                                                       "/secure-element.json"),
                       "simulated secure element");
  TRY(injectChipFault(*chip, simulation->directory + "/secure-element.fault"));
  auto bus = std::make_shared<i2c::EmulatedBus>(cryptoPort);
  TRY(bus->Attach(cryptoAddress, chip));
  TRY(board.i2c.Register(cryptoPort, {}, -1, bus->opener()));
  board.emulatedBuses.push_back(bus);
  return ok();
}

}  // namespace zorian::daemon
