// zorian-transceiver-dali: the DALI daemon. It serves the LW14 modules on
// I2C bus 1: the kernel's bus on a gateway, the simulated board's modules
// under ZORIAN_SIMULATION (population from <directory>/dali.json, cues from
// <directory>/dali-cue.json, the frames sent in <directory>/dali-frames.log).

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/i2c/bus.h"
#include "core/pkg/i2c/linux_bus.h"
#include "core/pkg/process/process_runner.h"
#include "core/pkg/signals/signal_queue.h"
#include "core/pkg/simulation/simulation.h"
#include "transceiver-common/shell/dali_assembly.h"
#include "transceiver-common/shell/daemon_shell.h"
#include "transceiver-common/shell/profile.h"
#include "transceiver-dali/dispatcher/service_impl.h"
#include "transceiver-dali/router/router.h"
#include "transceiver-dali/simulation/simulated_dali_bus.h"

int main(int argc, char** argv) {
  using namespace zorian;
  // Before any thread starts, so that every thread inherits the mask and
  // the stop signals reach the shell's signal loop only.
  daemon::SignalQueue::BlockSignals();

  auto simulation = daemon::SimulationFromEnvironment();
  ProcessRunnerImpl runner(simulation ? simulation->ToolRoot() : "");

  // A bus that cannot be set up leaves the dispatcher stopped: it says so
  // in its log, and the daemon still answers its API.
  i2c::Registry registry;
  std::optional<dali::sim::SimulatedDALIBus> simulated;
  if (simulation) {
    const auto& dir = simulation->directory;
    auto bus = dali::sim::RegisterSimulatedDALIBus(
        registry, dir + "/" + std::string(dali::sim::kPopulationFile), {},
        dir + "/" + std::string(dali::sim::kCueFile),
        dir + "/" + std::string(dali::sim::kFrameLogFile));
    if (bus)
      simulated = std::move(*bus);
    else
      std::cerr << "simulated DALI modules: " << bus.error().message() << "\n";
  } else if (auto found = i2c::RegisterLinuxBuses(registry); !found) {
    std::cerr << "I2C buses: " << found.error().message() << "\n";
  }

  transceiver::DALIFactories factories{
      .dispatcher =
          [&registry](transceiver::ShellContext& context) {
            return std::make_unique<dali::ServiceImpl>(context.core, registry);
          },
      .server =
          [](transceiver::ShellContext& context, transceiver::IDispatcherService& dispatcher) {
            return std::make_unique<dali::router::Service>(
                static_cast<uint16_t>(context.port),
                dynamic_cast<dali::DispatcherService&>(dispatcher));
          },
  };
  transceiver::DALIAssembly assembly(std::move(factories));
  auto environment = transceiver::GatewayEntryEnvironment(runner);
  daemon::SignalQueue signals;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return transceiver::TransceiverMain(transceiver::DALIProfile(), args, assembly, environment,
                                      signals);
}
