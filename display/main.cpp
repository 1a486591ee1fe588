// zorian-display: the front-panel display agent. With a first argument it
// performs that service action (start, stop, install, remove, status) and
// exits; without one it runs the agent in the foreground under the service
// manager. Under ZORIAN_SIMULATION=<directory> it drives the simulated
// board: the panel saved as <directory>/panel.png (and the last screen as
// text in <directory>/panel.txt), the buttons pressed through the FIFO
// <directory>/panel-buttons ("left" or "right", one a line), the secure
// element from <directory>/secure-element.json, every program from the
// tool root <directory>/tools, and the core at ZORIAN_DISPLAY_CORE_URL when
// that is set.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "core/pkg/cryptochip/simulated_atecc608b.h"
#include "core/pkg/crypto/random.h"
#include "core/pkg/daemonpaths/daemon_paths.h"
#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "core/pkg/i2c/emulated_bus.h"
#include "core/pkg/i2c/linux_bus.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/loopbackclient/client.h"
#include "core/pkg/process/process_runner.h"
#include "core/pkg/simulation/simulation.h"
#include "display/app/agent_process.h"
#include "display/app/panel_button_control.h"
#include "display/app/zorian_display_app.h"
#include "display/device/crypto_device.h"
#include "display/service/daemon_runner.h"
#include "display/simulatedpanel/simulated_panel.h"

namespace {

using namespace zorian;
using namespace zorian::display;

// The simulated board's secure element on bus 1, as the core has it.
std::vector<std::shared_ptr<i2c::Bus>> simulatedChip(i2c::Registry& registry,
                                                     const std::string& directory) {
  auto chip = cryptochip::SimulatedATECC608B::FromFixtureFile(directory + "/secure-element.json");
  if (!chip) {
    std::cerr << "simulated secure element: " << chip.error().message() << "\n";
    return {};
  }
  auto bus = std::make_shared<i2c::EmulatedBus>(std::to_string(kCryptoBusNumber));
  if (auto attached = bus->Attach(kCryptoAddress, *chip); !attached) {
    std::cerr << "simulated secure element: " << attached.error().message() << "\n";
    return {};
  }
  if (auto registered = registry.Register(std::to_string(kCryptoBusNumber), {}, -1, bus->opener());
      !registered) {
    std::cerr << "simulated secure element: " << registered.error().message() << "\n";
    return {};
  }
  return {bus};
}

int runAgent() {
  auto simulation = daemon::SimulationFromEnvironment();
  auto paths = daemon::DaemonPaths::FromEnvironment();
  // The service context moves to "/": the settings' directories must not
  // depend on where the program was started.
  if (simulation) simulation->directory = std::filesystem::absolute(simulation->directory);
  if (!paths.root.empty()) paths.root = std::filesystem::absolute(paths.root);

  if (auto entered = EnterServiceContext(); !entered) {
    std::cerr << "service context: " << entered.error().message() << "\n";
    return 1;
  }
  InstallSignalHandlers();
  // The shared drivers (secure element, I2C) write their own text log to
  // standard output; the agent keeps only their warnings and errors, its own
  // lines go through its logger.
  log::SetLevel(log::Level::Warning);

  ProcessRunnerImpl runner(simulation ? simulation->ToolRoot() : "");
  std::shared_ptr<GpioLines> gpio;
  SimulatedGpioLines* simulatedLines = nullptr;
  i2c::Registry registry;
  std::vector<std::shared_ptr<i2c::Bus>> emulatedBuses;
  std::shared_ptr<SimulatedPanel> panel;
  std::unique_ptr<PanelButtonControl> buttons;
  AgentSettings settings = AgentSettings::Gateway(paths.root);

  if (simulation) {
    auto lines = std::make_shared<SimulatedGpioLines>();
    simulatedLines = lines.get();
    gpio = lines;
    emulatedBuses = simulatedChip(registry, simulation->directory);
    auto control = PanelButtonControl::Open(simulation->directory + "/panel-buttons", *lines);
    if (!control) {
      std::cerr << control.error().message() << "\n";
      return 1;
    }
    buttons = std::move(*control);
    // The simulated gateway has no outside world: the external address
    // stays unknown instead of being asked of a real service.
    settings.utilities.externalIpServiceUrl = "http://127.0.0.1:9/";
    settings.logger.consolePath = simulation->directory + "/display-console.log";
    // A simulated gateway's core may listen on another port than the
    // gateway's.
    if (const char* url = std::getenv("ZORIAN_DISPLAY_CORE_URL"); url && *url)
      settings.coreUrl = url;
    settings.screenObserver = [path = simulation->directory +
                                      "/panel.txt"](const ShownScreen& screen) {
      std::ofstream(path, std::ios::trunc)
          << screen.text << "\n[" << screen.leftLabel << "] [" << screen.rightLabel << "]\n";
    };
  } else {
    gpio = NewGpiodLines("zorian-display");
    if (auto found = i2c::RegisterLinuxBuses(registry); !found)
      std::cerr << "I2C buses: " << found.error().message() << "\n";
  }

  auto openPanel = [&](const std::string& driver) -> Result<std::unique_ptr<SpiLink>> {
    if (!simulation) return SpiLink::OpenBoard(*gpio);
    panel = SimulatedPanel::Attach(
        driver == "ssd1309" ? PanelController::SSD1309 : PanelController::SSD1325, *simulatedLines,
        {.pngPath = simulation->directory + "/panel.png"});
    return SpiLink::Open(panel->NewDevice(), *simulatedLines);
  };

  Network network;
  auto http = loopback::NewClient();
  crypto::SecureRandom random;
  std::unique_ptr<ZorianDisplayApp> app;
  SignalSleeper sleeper(std::cout, [&app] {
    if (app) app->Shutdown();
    std::exit(0);
  });
  app = std::make_unique<ZorianDisplayApp>(AgentBoard{.gpio = *gpio,
                                                      .i2c = registry,
                                                      .openPanel = openPanel,
                                                      .runner = runner,
                                                      .network = network,
                                                      .sleeper = sleeper,
                                                      .http = *http,
                                                      .random = random,
                                                      .out = std::cout},
                                           std::move(settings));
  if (auto started = app->init_service(); !started) {
    DefaultLogger().LogError("start-up: " + started.error().message());
    app->Shutdown();
    return 1;
  }
  auto ended = app->run_main_program();
  DefaultLogger().LogError(ended ? std::string("the main program ended") : ended.error().message());
  app->Shutdown();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    auto simulation = zorian::daemon::SimulationFromEnvironment();
    zorian::ProcessRunnerImpl runner(simulation ? simulation->ToolRoot() : "");
    zorian::display::DaemonRunner service(runner, std::cout);
    return zorian::display::RunServiceCommand(service, argv[1], std::cout);
  }
  return runAgent();
}
