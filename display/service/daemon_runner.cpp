/*
 * Carries out the display agent's service actions by running `id` and `systemctl` and by writing
 * or deleting one unit file. Each action checks the caller's group first and the unit file second,
 * and returns at the first check that fails, so a refused action runs no further tool. The object
 * remembers nothing about the service: the file system and systemctl are asked again on every
 * call. RunServiceCommand picks the action for a word and turns its result into a printed message
 * and an exit status.
 */
#include "display/service/daemon_runner.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "core/pkg/utils/files.h"

namespace zorian::display {

namespace {
namespace fs = std::filesystem;

// The {{...}} fields are filled in by unit_.RenderUnit(). Without dependencies or arguments the
// Requires= and After= lines stay empty and ExecStart ends in a space.
const char* const kUnitTemplate =
    "[Unit]\n"
    "Description={{.Description}}\n"
    "Requires={{.Dependencies}}\n"
    "After={{.Dependencies}}\n"
    "\n"
    "[Service]\n"
    "PIDFile=/run/{{.Name}}.pid\n"
    "ExecStartPre=/bin/rm -f /run/{{.Name}}.pid\n"
    "ExecStart={{.Path}} {{.Args}}\n"
    "Restart=on-failure\n"
    "KillMode=process\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

constexpr auto kToolTimeout = std::chrono::seconds(90);

// If the link cannot be read, the bare name stands in, without a directory.
std::string runningProgram() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(DaemonRunner::kName) : self.string();
}

ServiceControl unitOf(const DaemonRunnerPaths& paths, ProcessRunner& runner) {
  ServicePaths servicePaths;
  servicePaths.systemdUnitDir = paths.unitDir;
  servicePaths.executable = paths.executable.empty() ? runningProgram() : paths.executable;
  servicePaths.initSystem = InitSystem::Systemd;
  return ServiceControl({.name = DaemonRunner::kName,
                         .description = DaemonRunner::kDescription,
                         .unitTemplate = kUnitTemplate},
                        std::move(servicePaths), runner);
}

ServiceResult failure(std::string message) { return {false, std::move(message)}; }

}  // namespace

DaemonRunner::DaemonRunner(ProcessRunner& runner, std::ostream& out, DaemonRunnerPaths paths)
    : runner_(runner), out_(out), unit_(unitOf(paths, runner)) {}

std::string DaemonRunner::UnitPath() const { return unit_.UnitPath(); }
std::string DaemonRunner::UnitName() const { return std::string(kName) + ".service"; }

bool DaemonRunner::privileged() {
  // The caller's primary group must be root's.
  auto result = runner_.Run({.argv = {"id", "-g"}, .timeout = std::chrono::seconds(10)});
  // Without a usable answer from `id` the caller counts as unprivileged.
  if (!result || !result->Succeeded()) return false;
  std::string out = result->output;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  char* end = nullptr;
  errno = 0;
  // The trailing line break had to go first, or *end would not be the terminator. An output of "0"
  // passes and "1000" is refused; empty output needs its own test because strtol gives 0 for it
  // too.
  long gid = std::strtol(out.c_str(), &end, 10);
  return !out.empty() && errno == 0 && *end == '\0' && gid == 0;
}

bool DaemonRunner::installed() const {
  std::error_code ec;
  // With `ec` given, a lookup error does not throw and counts as not installed.
  return fs::exists(UnitPath(), ec);
}

Result<RunResult> DaemonRunner::systemctl(std::string_view verb) {
  return runner_.Run({.argv = {"systemctl", std::string(verb), UnitName()},
                      .timeout = kToolTimeout,
                      .mergeStderr = true});
}

bool DaemonRunner::running() {
  // systemctl status ends with a failure status for a stopped service.
  auto result = systemctl("status");
  // The text is matched as well as the status: "Active: inactive" and "Active: activating" do not
  // contain it.
  return result && result->Succeeded() &&
         result->output.find("Active: active") != std::string::npos;
}

ServiceResult DaemonRunner::Start() {
  if (!privileged()) return failure("Permission denied");
  if (!installed()) return failure("Service not installed");
  if (running()) return failure("Service already running");
  auto result = runner_.Run({.argv = {"systemctl", "start", UnitName()}, .timeout = kToolTimeout});
  // A nonzero exit status still counts as success here and becomes the message, so status 4 prints
  // "4". Only a missing result or a signal fails.
  if (!result || result->signaled) return failure("Can not start service");
  return {true, std::to_string(result->exitCode)};
}

ServiceResult DaemonRunner::Stop() {
  if (!privileged()) return failure("Permission denied");
  if (!installed()) return failure("Service not installed");
  if (!running()) return failure("Service already stopped");
  auto result = systemctl("stop");
  if (!result || !result->Succeeded()) return failure("Can not stop service");
  return {true, result->output};
}

ServiceResult DaemonRunner::Status() {
  if (!privileged()) return failure("Permission denied");
  if (!installed()) return failure("Service not installed");
  auto result = systemctl("status");
  if (!result || !result->Succeeded()) return failure("Can not get status");
  return {true, result->output};
}

ServiceResult DaemonRunner::Install() {
  if (!privileged()) return failure("Permission denied");
  if (installed()) return failure("Service already installed");
  // Written before daemon-reload, so that systemd finds the new file when it reloads. The
  // installed() check above keeps an existing unit from being overwritten.
  if (!utils::WriteFileAtomic(UnitPath(), unit_.RenderUnit(), 0644))
    return failure("Service could not be installed");
  // Their exit statuses are not looked at: a unit file in place is installed.
  for (const auto& argv : {std::vector<std::string>{"systemctl", "daemon-reload"},
                           std::vector<std::string>{"systemctl", "enable", UnitName()}}) {
    if (!runner_.Run({.argv = argv, .timeout = kToolTimeout, .mergeStderr = true}))
      return failure("Service could not be installed");
  }
  return {true, "Service installed"};
}

ServiceResult DaemonRunner::Remove() {
  if (!privileged()) return failure("Permission denied");
  if (!installed()) return failure("Service not installed");
  // Comes before the file is deleted, because systemctl looks the unit up by it. Nothing here
  // stops a running service.
  auto result = systemctl("disable");
  if (!result) return failure("Could not remove service");
  // A signal is shown as a negative number, so signal 15 prints -15. A nonzero status does not
  // stop the removal.
  out_ << "disable: " << (result->signaled ? -result->signal : result->exitCode) << '\n';
  std::error_code ec;
  if (!fs::remove(UnitPath(), ec) || ec) return failure("Could not remove service");
  return {true, "Service removed"};
}

int RunServiceCommand(DaemonRunner& runner, std::string_view word, std::ostream& out) {
  ServiceResult result;
  if (word == "start") {
    result = runner.Start();
  } else if (word == "stop") {
    result = runner.Stop();
  } else if (word == "install") {
    result = runner.Install();
  } else if (word == "remove") {
    result = runner.Remove();
  } else if (word == "status") {
    result = runner.Status();
  } else {
    out << "Usage: zoRIAN-display start | stop | install | remove | status\n";
    return 0;
  }
  out << result.message << '\n' << std::flush;
  return result.success ? 0 : 255;
}

}  // namespace zorian::display
