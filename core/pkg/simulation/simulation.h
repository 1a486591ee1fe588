#pragma once
// The explicit simulation setting, ZORIAN_SIMULATION=<directory>, which every
// daemon reads alike: set, the daemon drives simulated hardware kept below
// that directory; unset, it drives the real devices, and a missing device is
// an error, never a switch to simulation.

#include <optional>
#include <string>

namespace zorian::daemon {

struct Simulation {
  std::string directory;
  // The tool root of every program the daemon starts (ProcessRunnerImpl):
  // <directory>/tools, holding a recording fake of each.
  std::string ToolRoot() const { return directory + "/tools"; }
};

// The simulation setting, or nothing on a real gateway.
std::optional<Simulation> SimulationFromEnvironment();

}  // namespace zorian::daemon
