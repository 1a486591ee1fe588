/*
 * Turns a command word into work on one init system, which the constructor picks once and the
 * later steps branch on through init_. Install renders a template into the file UnitPath names;
 * Remove, Start, Stop and Status first check that this file exists. Each of the five begins with
 * checkPrivileges, so an unprivileged caller gets that error before anything else is looked at.
 * External tools run through runner_: runTool for changes that must succeed, running for the state
 * query that Start, Stop and Status share.
 */
#include "core/pkg/process/service_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <utility>

#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/files.h"

namespace zorian {
namespace fs = std::filesystem;

// The header's extern declaration gives this const external linkage; without that include it would
// be private to this file. Requires= and After= take the same list, so a dependency is both pulled
// in and started first. PIDFile and ExecStartPre must name the same path, since the latter clears
// a stale pid file before each start.
const char* const kDefaultUnitTemplate =
    "\n"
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
    "StandardOutput=null\n"
    "StandardError=null\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

namespace {

// Appended to the success text of Install, Remove, Start and Stop. The tests compare it byte for
// byte, tabs and colour codes included.
const char* const kOk = "\t\t\t\t\t[  \033[32mOK\033[0m  ]";

// The System V script: start-stop-daemon keeps the pid file the unit uses.
const char* const kSysvTemplate =
    "#!/bin/sh\n"
    "### BEGIN INIT INFO\n"
    "# Provides: {{.Name}}\n"
    "# Required-Start: $local_fs $network $syslog\n"
    "# Required-Stop: $local_fs $network $syslog\n"
    "# Default-Start: 2 3 4 5\n"
    "# Default-Stop: 0 1 6\n"
    "# Short-Description: {{.Description}}\n"
    "### END INIT INFO\n"
    "PIDFILE=/run/{{.Name}}.pid\n"
    "case \"$1\" in\n"
    "  start) start-stop-daemon --start --quiet --background --make-pidfile --pidfile $PIDFILE "
    "--exec {{.Path}} -- {{.Args}} ;;\n"
    "  stop) start-stop-daemon --stop --quiet --pidfile $PIDFILE --retry 10 && rm -f $PIDFILE ;;\n"
    "  status) start-stop-daemon --status --pidfile $PIDFILE && echo \"Active: active (pid $(cat "
    "$PIDFILE))\" || { echo \"Active: inactive\"; exit 3; } ;;\n"
    "  restart) $0 stop; $0 start ;;\n"
    "  *) echo \"Usage: $0 {start|stop|status|restart}\"; exit 1 ;;\n"
    "esac\n";

// Neither this template nor the System V one has a {{.Dependencies}} placeholder, so the
// dependency list reaches only a systemd unit.
const char* const kUpstartTemplate =
    "description \"{{.Description}}\"\n"
    "start on runlevel [2345]\n"
    "stop on runlevel [!2345]\n"
    "respawn\n"
    "exec {{.Path}} {{.Args}}\n";

// Replaces from left to right and returns the changed copy. The argument from must not be empty:
// an empty pattern matches at every position and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
  // Stepping over the inserted text keeps a value that itself contains the pattern from being
  // expanded again without end.
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Joins with single spaces and adds no quoting, so an argument that contains a blank reads as two
// in the unit. An empty list gives an empty string, which leaves a bare "Requires=" line.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Each run of whitespace becomes one underscore: "my  svc" gives "my_svc". The result serves as
// file name, unit name and pid file name, where a blank would split a command line.
std::string serviceName(const std::string& name) {
  static const std::regex blanks("\\s+");
  return std::regex_replace(name, blanks, "_");
}

}  // namespace

// Keeps a reference to runner, which must outlive this object. A preset init system skips
// detection and its log lines. Otherwise the systemd directory is tried before initctl, so a
// machine with both counts as systemd, and System V is what remains.
ServiceControl::ServiceControl(ServiceIdentity identity, ServicePaths paths, ProcessRunner& runner)
    : id_(std::move(identity)), paths_(std::move(paths)), runner_(runner) {
  // The name is normalised before anything uses it, so paths, tool arguments and the usage line
  // agree.
  id_.name = serviceName(id_.name);
  // With an error code, exists() does not throw; a path that can't be examined counts as absent
  // and detection moves on.
  std::error_code ec;
  if (paths_.initSystem) {
    init_ = *paths_.initSystem;
  } else if (fs::exists(paths_.systemdRunDir, ec)) {
    init_ = InitSystem::Systemd;
  } else if (fs::exists(paths_.initctl, ec)) {
    init_ = InitSystem::Upstart;
    log::Error(id_.upstartLine);
  } else {
    init_ = InitSystem::SystemV;
    log::Error(id_.noSystemdLine);
  }
}

std::string ServiceControl::Usage() const {
  return "Usage: " + id_.name + " install | remove | start | stop | status\n";
}

// Tries the configured path, then the PATH entries in order, then the running program's own link.
// The PATH search tests for a regular file, not for execute permission. If the link can't be read,
// the bare service name is returned.
std::string ServiceControl::executablePath() const {
  if (!paths_.executable.empty()) return paths_.executable;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      // For "/usr/bin:/bin" the first pass takes "/usr/bin" and leaves "/bin". The second finds no
      // colon, takes all that is left and empties rest, which ends the loop.
      std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // An empty entry, as in "/bin::/usr/bin", is skipped and not read as the current directory.
      if (dir.empty()) continue;
      fs::path candidate = fs::path(dir) / id_.name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
  }
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? id_.name : self.string();
}

// Directory and name are joined without a separator, so each configured directory must end in a
// slash.
std::string ServiceControl::UnitPath() const {
  switch (init_) {
    case InitSystem::Systemd: return paths_.systemdUnitDir + id_.name + ".service";
    case InitSystem::Upstart: return paths_.upstartJobDir + id_.name + ".conf";
    case InitSystem::SystemV: return paths_.sysvScriptDir + id_.name;
  }
  return {};
}

// Only systemd uses the daemon's own template; the other two are built in. With no install
// arguments, "ExecStart={{.Path}} {{.Args}}" keeps the blank after the path, and the tests expect
// it.
std::string ServiceControl::RenderUnit() const {
  std::string text = init_ == InitSystem::Systemd   ? id_.unitTemplate
                     : init_ == InitSystem::Upstart ? kUpstartTemplate
                                                    : kSysvTemplate;
  text = replaceAll(text, "{{.Name}}", id_.name);
  text = replaceAll(text, "{{.Description}}", id_.description);
  text = replaceAll(text, "{{.Dependencies}}", join(id_.dependencies));
  text = replaceAll(text, "{{.Path}}", executablePath());
  text = replaceAll(text, "{{.Args}}", join(id_.installArgs));
  return text;
}

// Asks the id tool for the group id and accepts only 0. Output "1000" gives the privileges
// message; a tool that fails or prints something other than a number gives "Unsupported system".
zorian::Status ServiceControl::checkPrivileges() {
  auto result = runner_.Run({.argv = {"id", "-g"}, .timeout = std::chrono::seconds(10)});
  if (!result || !result->Succeeded()) return fail("Unsupported system");
  std::string out = result->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it, so an old value would look
  // like a failure.
  errno = 0;
  long gid = std::strtol(out.c_str(), &end, 10);
  // The empty check matters: strtol turns an empty string into 0 with end at the terminator, which
  // would otherwise pass as group 0.
  if (out.empty() || errno != 0 || *end != '\0') return fail("Unsupported system");
  if (gid != 0)
    return fail("You must have root user privileges. Possibly using 'sudo' command should help");
  return ok();
}

// The file's presence is the only evidence used; the init system is not asked. An error while
// looking counts as not installed.
bool ServiceControl::installed() const {
  std::error_code ec;
  return fs::exists(UnitPath(), ec);
}

// Fails both when the tool can't be run and when it exits with a nonzero status, as in "exit
// status 1".
zorian::Status ServiceControl::runTool(const std::vector<std::string>& argv) {
  auto result =
      TRY(runner_.Run({.argv = argv, .timeout = std::chrono::seconds(90), .mergeStderr = true}));
  return result.ExitError();
}

// Fills text in every case and returns whether the service runs. A tool that can't be run or exits
// nonzero means stopped, not an error, so callers get no failure from here.
Result<bool> ServiceControl::running(std::string* text) {
  std::vector<std::string> argv;
  switch (init_) {
    case InitSystem::Systemd: argv = {"systemctl", "status", id_.name + ".service"}; break;
    case InitSystem::Upstart: argv = {"initctl", "status", id_.name}; break;
    case InitSystem::SystemV: argv = {"service", id_.name, "status"}; break;
  }
  auto result =
      runner_.Run({.argv = argv, .timeout = std::chrono::seconds(30), .mergeStderr = true});
  bool active = false;
  if (result && result->Succeeded()) {
    const std::string& out = result->output;
    // "Active: inactive" does not contain "Active: active", so a plain search tells them apart.
    // The System V script prints the same words as systemctl to share this test.
    active = init_ == InitSystem::Upstart ? out.find("start/running") != std::string::npos
                                          : out.find("Active: active") != std::string::npos;
    if (active) {
      static const std::regex mainPid("Main PID: ([0-9]+)");
      static const std::regex anyPid("(?:process|pid) ([0-9]+)");
      std::smatch m;
      // The main pid is preferred. The second pattern covers "process 4242" from initctl and "(pid
      // 4242)" from the System V script.
      if (std::regex_search(out, m, mainPid) || std::regex_search(out, m, anyPid)) {
        *text = "Service (pid  " + m[1].str() + ") is running...";
      } else {
        *text = "Service is running...";
      }
    }
  }
  if (!active) *text = "Service is stopped";
  return active;
}

Result<std::string> ServiceControl::Install() {
  std::string text = "Install " + id_.description + ":";
  TRY(checkPrivileges());
  if (installed()) return fail("Service has already been installed");
  // The System V script is run as a program; a unit or job file is only read.
  // The file gets exactly that mode (the creation mask could make it writable
  // by others or unreadable by the init system), and a crash while writing
  // never leaves the init system half a unit.
  TRY(utils::WriteFileAtomic(UnitPath(), RenderUnit(), init_ == InitSystem::SystemV ? 0755 : 0644));
  switch (init_) {
    case InitSystem::Systemd:
      // systemd must reread its unit directory before it is asked to enable the new file.
      TRY(runTool({"systemctl", "daemon-reload"}));
      TRY(runTool({"systemctl", "enable", id_.name + ".service"}));
      break;
    // An Upstart job needs no registration, because its "start on" line does that.
    case InitSystem::Upstart: break;
    case InitSystem::SystemV: TRY(runTool({"update-rc.d", id_.name, "defaults"})); break;
  }
  return text + kOk;
}

Result<std::string> ServiceControl::Remove() {
  std::string text = "Removing " + id_.description + ":";
  TRY(checkPrivileges());
  if (!installed()) return fail("Service is not installed");
  switch (init_) {
    // The unit is disabled while its file still exists, since systemctl reads the [Install]
    // section to find the links to drop. A failure here leaves the file, so Remove can be
    // repeated.
    case InitSystem::Systemd: TRY(runTool({"systemctl", "disable", id_.name + ".service"})); break;
    case InitSystem::Upstart: break;
    case InitSystem::SystemV: TRY(runTool({"update-rc.d", "-f", id_.name, "remove"})); break;
  }
  std::error_code ec;
  // remove() returns false without an error when the file is already gone; that counts as a
  // failure too.
  if (!fs::remove(UnitPath(), ec) || ec) return failf("remove {}: {}", UnitPath(), ec.message());
  return text + kOk;
}

Result<std::string> ServiceControl::Start() {
  std::string text = "Starting " + id_.description + ":";
  TRY(checkPrivileges());
  if (!installed()) return fail("Service is not installed");
  std::string state;
  // The state text is not needed here; only the returned flag decides.
  if (TRY(running(&state))) return fail("Service is already running");
  switch (init_) {
    case InitSystem::Systemd: TRY(runTool({"systemctl", "start", id_.name + ".service"})); break;
    case InitSystem::Upstart: TRY(runTool({"initctl", "start", id_.name})); break;
    case InitSystem::SystemV: TRY(runTool({"service", id_.name, "start"})); break;
  }
  return text + kOk;
}

Result<std::string> ServiceControl::Stop() {
  std::string text = "Stopping " + id_.description + ":";
  TRY(checkPrivileges());
  if (!installed()) return fail("Service is not installed");
  std::string state;
  if (!TRY(running(&state))) return fail("Service has already been stopped");
  switch (init_) {
    case InitSystem::Systemd: TRY(runTool({"systemctl", "stop", id_.name + ".service"})); break;
    case InitSystem::Upstart: TRY(runTool({"initctl", "stop", id_.name})); break;
    case InitSystem::SystemV: TRY(runTool({"service", id_.name, "stop"})); break;
  }
  return text + kOk;
}

// A stopped service is a normal result with its own text; only missing privileges or a missing
// unit file are errors.
Result<std::string> ServiceControl::Status() {
  TRY(checkPrivileges());
  if (!installed()) return fail("Service is not installed");
  std::string state;
  TRY(running(&state));
  return state;
}

// Words match exactly, case included. The usage line comes back as a value, so an unknown word is
// not a failure to the caller.
Result<std::string> ServiceControl::Command(std::string_view word) {
  if (word == "install") return Install();
  if (word == "remove") return Remove();
  if (word == "start") return Start();
  if (word == "stop") return Stop();
  if (word == "status") return Status();
  return Usage();
}

}  // namespace zorian
