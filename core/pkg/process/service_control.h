#pragma once
// A daemon's own service commands (install | remove | start | stop | status):
// writes its unit file and drives the init system. Each daemon hands in its
// identity, unit template and texts; the work and the texts users see around
// it are shared.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/process/process_runner.h"

namespace zorian {

struct ServiceIdentity {
  std::string name;
  std::string description;
  std::vector<std::string> dependencies;
  std::vector<std::string> installArgs;
  // systemd unit text with {{.Name}}, {{.Description}}, {{.Dependencies}},
  // {{.Path}} and {{.Args}} placeholders.
  std::string unitTemplate;
  // Logged at error level when the machine has no systemd: the first without
  // /sbin/initctl, the second with it (upstart). Each daemon has its own.
  std::string noSystemdLine = "systemv deamonization not fully supported";
  std::string upstartLine = "upstart deamonization not fully supported";
};

enum class InitSystem { Systemd, Upstart, SystemV };

// Where the init systems keep their state; tests point these at a scratch tree.
struct ServicePaths {
  std::string systemdRunDir = "/run/systemd/system";
  std::string initctl = "/sbin/initctl";
  std::string systemdUnitDir = "/etc/systemd/system/";
  std::string upstartJobDir = "/etc/init/";
  std::string sysvScriptDir = "/etc/init.d/";
  // The executable the unit starts; empty: the name found in PATH, else the
  // running executable.
  std::string executable;
  // Set: this init system whatever the machine has (a program that knows
  // only systemd).
  std::optional<InitSystem> initSystem;
};

// The unit template every daemon of the gateway uses (the systemd flavour).
extern const char* const kDefaultUnitTemplate;

class ServiceControl {
 public:
  // Chooses the init system from what exists on the machine.
  ServiceControl(ServiceIdentity identity, ServicePaths paths, ProcessRunner& runner);

  InitSystem initSystem() const { return init_; }

  // The result text to print, or the failure (whose text is not printed).
  // Install writes the unit file with mode 0644 (a System V script 0755)
  // whatever the file-creation mask.
  Result<std::string> Install();
  Result<std::string> Remove();
  Result<std::string> Start();
  Result<std::string> Stop();
  Result<std::string> Status();

  // Runs the command the word names; any other word yields the usage line.
  Result<std::string> Command(std::string_view word);
  std::string Usage() const;

  // The unit file text with its placeholders filled.
  std::string RenderUnit() const;
  std::string UnitPath() const;

 private:
  zorian::Status checkPrivileges();
  bool installed() const;
  Result<bool> running(std::string* text);
  zorian::Status runTool(const std::vector<std::string>& argv);
  std::string executablePath() const;

  ServiceIdentity id_;
  ServicePaths paths_;
  ProcessRunner& runner_;
  InitSystem init_;
};

}  // namespace zorian
