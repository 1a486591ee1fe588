#pragma once
// The program shell of a transceiver daemon: the entry function and Run.
//
// Run, in order: debug level and "started daemon: <name>"; the
// configuration (a load failure is a warning, the defaults apply); the text
// log at the configured level into the daemon's log file; the core client on
// ZORIAN_COM_URI or http://localhost:<comPort>/com/v1; the wait for the
// core, ended by its first healthy answer or by a stop signal (an orderly
// stop: nothing else has been built); 2 s of settling; the daemon's own
// services and REST server (DaemonAssembly::Build), then its start call;
// then the signal loop: SIGHUP is only logged, a stop signal cancels every
// wait and retry of the core client, stops the daemon's services and ends
// Run without error. Signals that arrive while the services are being
// built wait until the loop runs.
//
// Every wait, the clock of the log, the paths, the environment and the HTTP
// client are injected (ShellEnvironment), so tests run the whole shell
// against a fake core without waiting for real time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/config/configuration.h"
#include "core/pkg/daemonpaths/daemon_paths.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/loopbackclient/client.h"
#include "core/pkg/process/process_runner.h"
#include "core/pkg/process/service_control.h"
#include "core/pkg/signals/signal_queue.h"
#include "transceiver-common/coreclient/core_http.h"
#include "transceiver-common/coreclient/zorian_service.h"
#include "transceiver-common/lifecycle/cancel_token.h"
#include "transceiver-common/shell/profile.h"

namespace zorian::transceiver {

// What Run hands the daemon's own part.
struct ShellContext {
  const config::Configuration& configuration;
  ZorianService& core;
  // Cancelled by the stop signal: every wait of the daemon's services
  // watches it.
  CancelToken& cancel;
  Sleeper& sleeper;
  // The REST API's port from the configuration.
  int port;
};

// The part of Run that differs per daemon: the services built after the
// wait, the start call and what a stop signal stops.
class DaemonAssembly {
 public:
  virtual ~DaemonAssembly() = default;
  // Builds the services and starts the REST server listening. An error
  // ends Run with it (status 1).
  virtual Status Build(ShellContext& context) = 0;
  // The start call, after the REST server listens.
  virtual Status Start() = 0;
  // On a stop signal.
  virtual void Stop() = 0;
  // Lets go of the services and the REST server before Run returns (the
  // process ends right after it).
  virtual void Teardown() = 0;
};

struct ShellEnvironment {
  daemon::DaemonPaths paths;
  // Where the configuration files are looked for; empty: the working
  // directory, then the configuration directory of `paths`.
  std::vector<std::string> configDirectories;
  // The environment; empty: the process's.
  std::function<std::optional<std::string>(const std::string&)> lookupEnv;
  // Console, colours and clock of the text log; Run adds level and file.
  log::Options logBase;
  // Empty: real time, a token of Run's own and a new loopback client.
  Sleeper* sleeper = nullptr;
  CancelToken* cancel = nullptr;
  loopback::Client* http = nullptr;
  CoreHttpOptions coreHttp;
  std::chrono::milliseconds healthInterval{5'000};
  std::chrono::milliseconds settle{2'000};
};

// Sets up the text log: console and file at `level` (clamped to trace).
void InitLogger(unsigned level, const std::string& filePath, log::Options base);

Status Run(const DaemonProfile& profile, DaemonAssembly& assembly, ShellEnvironment& environment,
           daemon::SignalQueue& signals);

struct EntryEnvironment {
  ServicePaths servicePaths;
  // Runs the init system's tools; must be set.
  ProcessRunner* runner = nullptr;
  // Where a service command's text goes (standard error).
  std::function<void(const std::string&)> print;
  ShellEnvironment shell;
};

// The gateway's own environment for the entry function: the init-system
// tools through `runner` (a simulated gateway hands in one rooted in its
// fakes), the daemon paths below ZORIAN_ROOT, command texts on standard
// error, real time and the process environment.
EntryEnvironment GatewayEntryEnvironment(ProcessRunner& runner);

// The entry function: with arguments, the first is a service command; with
// none, Run. Returns the exit status: 0 after an orderly stop or a command
// that succeeded or printed the usage line, 1 otherwise.
int TransceiverMain(const DaemonProfile& profile, const std::vector<std::string>& args,
                    DaemonAssembly& assembly, EntryEnvironment& environment,
                    daemon::SignalQueue& signals);

}  // namespace zorian::transceiver
