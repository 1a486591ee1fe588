#include "updater/program/updater_program.h"

#include <ostream>

#include "core/pkg/process/process_runner.h"
#include "core/pkg/syslog/syslog_client.h"
#include "updater/program/command_line.h"

namespace zorian::updater {

int RunUpdaterProgram(const std::vector<std::string>& args, const ProgramSettings& settings,
                      std::ostream& errors) {
  auto log = syslog::SyslogClient::Connect(settings.syslogSocket, "zorian-updater",
                                           syslog::Facility::Kern);
  if (!log) {
    errors << log.error().message() << "\n" << std::flush;
    return kExitNoSystemLog;
  }
  if (settings.effectiveUser != 0) {
    errors << "Must be run as root!\n" << std::flush;
    return kExitNotRoot;
  }
  auto commandLine = ParseCommandLine(args);
  if (!commandLine) {
    errors << "error parsing arguments: " << commandLine.error().message() << "\n"
           << UsageText() << "\n"
           << std::flush;
    return 0;
  }

  // The package tools are this machine's own: "/bin/bash" by its path,
  // "dpkg" and "apt-get" from PATH.
  ProcessRunnerImpl runner;
  Updater updater(commandLine->repo, settings.updater, runner);
  auto trace = updater.RunUpdate();
  // A message the system log does not take is lost: the exit status and the
  // standard error stream still tell the outcome.
  if (!trace) {
    const Error& err = FailureError(trace.error());
    errors << err.message() << "\n";
    (void)log->Err(err.message());
    if (const auto* update = std::get_if<UpdateError>(&trace.error())) {
      errors << update->Trace << "\n";
      (void)log->Err(update->Trace);
    }
    errors << std::flush;
    return kExitUpdateFailed;
  }
  (void)log->Info(*trace);
  return 0;
}

}  // namespace zorian::updater
