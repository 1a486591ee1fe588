#pragma once
// COMDaemon: the spine of zorian-api-com. Run prepares the log, the
// configuration and the stores, brings up the board and the device identity,
// builds every service once, starts the REST API and then waits for signals;
// a stop signal shuts the servers down in a fixed order.

#include <optional>

#include "core/internal/daemon/board.h"
#include "core/pkg/daemonpaths/daemon_paths.h"
#include "core/pkg/signals/signal_queue.h"
#include "core/pkg/errors/error.h"

namespace zorian::daemon {

class COMDaemon {
 public:
  COMDaemon(DaemonPaths paths, std::optional<Simulation> simulation)
      : paths_(std::move(paths)), simulation_(std::move(simulation)) {}

  // Returns on an orderly stop, or with the error of the start-up step that
  // failed. A stop signal while a store is still awaited is an orderly stop.
  Status Run(SignalQueue& signals);

 private:
  DaemonPaths paths_;
  std::optional<Simulation> simulation_;
};

}  // namespace zorian::daemon
