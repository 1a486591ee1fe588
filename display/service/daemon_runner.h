#pragma once
// The display agent as a systemd service: the command line's install,
// remove, start, stop and status. Each action answers a success flag and a
// message; nothing fails past it. The unit file comes from the shared
// service code's renderer with the agent's own template; the texts and the
// checks are the agent's own (they differ from the other daemons').
//
// Runs in a short-lived process of its own; every command is waited for.

#include <iosfwd>
#include <string>
#include <string_view>

#include "core/pkg/process/process_runner.h"
#include "core/pkg/process/service_control.h"

namespace zorian::display {

struct ServiceResult {
  bool success = false;
  std::string message;
  bool operator==(const ServiceResult&) const = default;
};

struct DaemonRunnerPaths {
  std::string unitDir = "/etc/systemd/system/";
  // The program the unit starts; empty: the running program.
  std::string executable;
};

class DaemonRunner {
 public:
  static constexpr const char* kName = "zorian-display";
  static constexpr const char* kDescription = "Provides support for OLED display and menu";

  // `out` receives the lines the actions print besides their message
  // ("disable: <status>").
  DaemonRunner(ProcessRunner& runner, std::ostream& out, DaemonRunnerPaths paths = {});

  ServiceResult Start();
  ServiceResult Stop();
  ServiceResult Status();
  ServiceResult Install();
  ServiceResult Remove();

  std::string UnitPath() const;
  std::string UnitName() const;

 private:
  bool privileged();
  bool installed() const;
  bool running();
  Result<RunResult> systemctl(std::string_view verb);

  ProcessRunner& runner_;
  std::ostream& out_;
  ServiceControl unit_;  // renders the unit file and names its path
};

// The agent's command line with a first argument: runs the action, writes
// its message and a line break to `out`, and gives the exit status (0, or
// 255 when the action failed). An unknown word prints the usage line and
// gives 0.
int RunServiceCommand(DaemonRunner& runner, std::string_view word, std::ostream& out);

}  // namespace zorian::display
