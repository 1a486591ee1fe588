/*
 * Reads the simulation directory from the environment; unset and empty both mean no simulation.
 */
#include "core/pkg/simulation/simulation.h"

#include <cstdlib>

namespace zorian::daemon {

std::optional<Simulation> SimulationFromEnvironment() {
  const char* dir = std::getenv("ZORIAN_SIMULATION");
  if (!dir || !*dir) return std::nullopt;
  return Simulation{dir};
}

}  // namespace zorian::daemon
