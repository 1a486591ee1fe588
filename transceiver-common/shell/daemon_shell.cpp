/*
 * Takes a transceiver daemon from its arguments to its exit status. A service command is carried
 * out and ends there; without one, Run sets up configuration, log and core client, waits for the
 * core, hands over to the daemon's assembly and then loops on signals. Whatever the environment
 * does not inject comes from defaults local to Run. One cancel token is shared by the core client,
 * the health wait and the assembly, so a single cancel reaches them all.
 */
#include "transceiver-common/shell/daemon_shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "core/pkg/config/configuration_provider.h"
#include "transceiver-common/coreclient/zorian_service_impl.h"
#include "transceiver-common/shell/health_wait.h"
#include "transceiver-common/shell/service_commands.h"

namespace zorian::transceiver {
namespace {

// How often the wait for the core looks for a stop signal.
constexpr std::chrono::milliseconds kSignalPoll{50};

// A variable that is set but empty comes back as an empty string, not as nullopt, so callers can
// tell it from an unset one.
std::optional<std::string> ProcessEnv(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

// Run's own stand-ins for what the environment leaves out.
struct Defaults {
  RealSleeper sleeper;
  CancelToken cancel;
  std::unique_ptr<loopback::Client> http;
};

}  // namespace

// The directory must exist before the log opens its file. A failure to create it is kept in ec and
// reported after Setup, when the new log can take the message. A level of 9 is lowered to 6.
void InitLogger(unsigned level, const std::string& filePath, log::Options base) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(filePath).parent_path(), ec);
  base.level = static_cast<log::Level>(std::min(level, 6u));
  base.filePath = filePath;
  log::Setup(base);
  if (ec) log::Errorf("cannot create the log directory of {}: {}", filePath, ec.message());
}

Status Run(const DaemonProfile& profile, DaemonAssembly& assembly, ShellEnvironment& environment,
           daemon::SignalQueue& signals) {
  // Declared first, so it is destroyed last: the core client and the assembly's context hold
  // references into it.
  Defaults defaults;
  Sleeper& sleeper = environment.sleeper ? *environment.sleeper : defaults.sleeper;
  CancelToken& cancel = environment.cancel ? *environment.cancel : defaults.cancel;
  if (!environment.http) defaults.http = loopback::NewClient();
  loopback::Client& http = environment.http ? *environment.http : *defaults.http;
  auto lookupEnv = environment.lookupEnv ? environment.lookupEnv : ProcessEnv;

  log::SetLevel(log::Level::Debug);
  log::Debugf("started daemon: {}", profile.name);

  std::vector<std::string> directories = environment.configDirectories;
  if (directories.empty())
    directories = {config::ConfigurationProvider::DefaultSearchDirectories().front(),
                   environment.paths.ConfigDir()};
  config::ConfigurationProvider provider(
      {.searchDirectories = directories, .lookupEnv = lookupEnv});
  auto loaded = provider.Load();
  if (loaded.error)
    log::Warningf("Cannot load configuration from file, using default: {}",
                  loaded.error->message());
  // A reference into loaded, which must therefore live as long as the context handed to the
  // assembly.
  const config::Configuration& configuration = loaded.configuration;

  InitLogger(configuration.LogLevel, environment.paths.LogFile(profile.logFile),
             environment.logBase);
  log::Debug("waiting for remote API to start");

  ZorianServiceImpl core(CoreBaseURL(lookupEnv, configuration.COMPort), http, sleeper, cancel,
                         environment.coreHttp);

  // Signals other than a stop that arrive while waiting are handled by the
  // signal loop, in the order they came.
  std::deque<int> pending;
  {
    HealthWait wait(core, sleeper, cancel, environment.healthInterval);
    // A signal already queued is looked at before readiness, so a stop that
    // came first wins.
    while (true) {
      // The zero timeout makes this a pure poll; the blocking happens in WaitReady, in slices of
      // 50 ms. The continue below empties the queue before readiness is asked for again.
      if (auto signal = signals.Next(std::chrono::milliseconds(0))) {
        if (!daemon::SignalQueue::IsStop(*signal)) {
          pending.push_back(*signal);
          continue;
        }
        // Cancelling before the return releases a health check that is still under way.
        cancel.Cancel();
        log::Debugf("transceiver daemon: terminated by signal: {}", daemon::SignalName(*signal));
        return ok();
      }
      if (wait.WaitReady(kSignalPoll)) break;
    }
  }
  log::Debug("remote API started");
  // Signals are not polled here, so a stop that arrives while settling stays queued until the loop
  // below.
  sleeper.Sleep(environment.settle, cancel);

  ShellContext context{.configuration = configuration,
                       .core = core,
                       .cancel = cancel,
                       .sleeper = sleeper,
                       .port = profile.port(configuration)};
  // Set up before Build, so it also runs when Build or Start fails. Being declared after the core
  // client and the context, it runs while both still exist.
  struct Teardown {
    DaemonAssembly& assembly;
    CancelToken& cancel;
    ~Teardown() {
      // Nothing may still wait for the core when the services go.
      cancel.Cancel();
      assembly.Teardown();
    }
  } teardown{assembly, cancel};

  TRY(assembly.Build(context));
  // Whether a failed start is fatal is the profile's choice. When it is not, the message goes into
  // the profile's own format and the loop still runs, so the REST server stays up.
  if (auto started = assembly.Start(); !started) {
    if (profile.startFailureEndsDaemon) return started;
    log::Errorf(fmt::runtime(profile.startFailureFormat), started.error().message());
  }

  while (true) {
    int signal;
    if (!pending.empty()) {
      signal = pending.front();
      pending.pop_front();
    } else {
      // An empty result just means that the hour passed without a signal.
      auto next = signals.Next(std::chrono::hours(1));
      if (!next) continue;
      signal = *next;
    }
    if (!daemon::SignalQueue::IsStop(signal)) {
      log::Debug("refreshed daemon config");
      continue;
    }
    log::Debugf("transceiver daemon: received signal: {}", daemon::SignalName(signal));
    // The token goes first, so that services blocked in a wait or a core call let go before they
    // are told to stop.
    cancel.Cancel();
    assembly.Stop();
    log::Debug("transceiver daemon: terminated");
    return ok();
  }
}

// Keeps a pointer to the runner, which must outlive the returned environment.
EntryEnvironment GatewayEntryEnvironment(ProcessRunner& runner) {
  EntryEnvironment environment;
  environment.runner = &runner;
  environment.print = [](const std::string& text) { std::fputs(text.c_str(), stderr); };
  environment.shell.paths = daemon::DaemonPaths::FromEnvironment();
  return environment;
}

// Service control is configured before the arguments are looked at, so a failure there gives
// status 1 with or without a command. Write at Fatal level does not end the process; the return
// does, after a flush so the last lines are not lost.
int TransceiverMain(const DaemonProfile& profile, const std::vector<std::string>& args,
                    DaemonAssembly& assembly, EntryEnvironment& environment,
                    daemon::SignalQueue& signals) {
  auto control = ConfigureDaemon(profile, environment.servicePaths, *environment.runner);
  if (!control) {
    log::Write(log::Level::Fatal, "main: " + control.error().message());
    log::Flush();
    return 1;
  }
  if (!args.empty()) {
    auto text = ProcessCommand(args.front(), **control);
    if (!text) {
      log::Errorf("main: {}", text.error().message());
      log::Flush();
      return 1;
    }
    if (environment.print) environment.print(*text + "\n");
    return 0;
  }
  auto status = Run(profile, assembly, environment.shell, signals);
  if (!status) {
    log::Write(log::Level::Fatal, "main: " + status.error().message());
    log::Flush();
    return 1;
  }
  log::Flush();
  return 0;
}

}  // namespace zorian::transceiver
