// zorian-api-com: the core daemon. With an argument it runs one of its
// service commands (install | remove | start | stop | status); without, it
// runs until SIGINT or SIGTERM.

#include <cstdio>
#include <string>

#include "core/internal/daemon/board.h"
#include "core/internal/daemon/com_daemon.h"
#include "core/internal/storage/mariadb_connection.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/process/process_runner.h"
#include "core/pkg/process/service_control.h"

int main(int argc, char** argv) {
  using namespace zorian;
  // Before any thread exists: signals reach only the signal taker, and the
  // database client library is set up once.
  daemon::SignalQueue::BlockSignals();
  storage::InitMariaDbLibrary();

  // The service commands start init-system tools: on a simulated gateway
  // its fakes, as for everything else the daemon starts.
  auto simulation = daemon::SimulationFromEnvironment();
  ProcessRunnerImpl runner(simulation ? simulation->ToolRoot() : "");
  ServiceControl control({.name = "zorian-api-com",
                          .description = "zoRIAN API module for low-level cross-module interaction",
                          .unitTemplate = kDefaultUnitTemplate},
                         {}, runner);
  if (argc > 1) {
    auto text = control.Command(argv[1]);
    if (!text) {
      log::Errorf("main: {}", text.error().message());
      log::Flush();
      return 1;
    }
    std::fprintf(stderr, "%s\n", text->c_str());
    return 0;
  }

  daemon::SignalQueue signals;
  daemon::COMDaemon com(daemon::DaemonPaths::FromEnvironment(), simulation);
  auto status = com.Run(signals);
  if (!status) {
    log::Write(log::Level::Fatal, "main: " + status.error().message());
    log::Flush();
    return 1;
  }
  log::Flush();
  return 0;
}
