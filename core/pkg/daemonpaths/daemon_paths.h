#pragma once
// The fixed places of the gateway's daemons (log files and directories, the
// configuration directory, the core's secret files). ZORIAN_ROOT, when set,
// moves them all below one directory, so the simulated gateway and the
// end-to-end tests never write into the machine's /etc or /var.

#include <string>
#include <string_view>

namespace zorian::daemon {

struct DaemonPaths {
  std::string root;  // "" on the gateway

  static DaemonPaths FromEnvironment();

  std::string Under(std::string_view absolute) const { return root + std::string(absolute); }
  std::string LogDir() const { return Under("/var/log/zorian"); }
  std::string HardwareLogDir() const { return Under("/var/log/zorian/hardware"); }
  // A daemon's text log in LogDir(): "transceiver-rs485.log", "core.log".
  std::string LogFile(std::string_view name) const { return LogDir() + "/" + std::string(name); }
  std::string ConfigDir() const { return Under("/etc/zorian/"); }

  // The core daemon's own files.
  std::string CoreLogFile() const { return Under("/var/log/zorian/core.log"); }
  std::string ConfigurationKeyFile() const { return Under("/etc/zorian/config.key"); }
  std::string TokenKeyFile() const { return Under("/etc/zorian/token.key"); }
  std::string AdminPasswordFile() const { return Under("/etc/zorian/admin-password"); }
};

}  // namespace zorian::daemon
