#pragma once
// What sets the three transceiver daemons apart in their common shell:
// names, texts, log file, listen port and how a failed start call is taken.
// Everything else of the shell is one code for all three.

#include <functional>
#include <string>

#include "core/pkg/config/configuration.h"

namespace zorian::transceiver {

struct DaemonProfile {
  // The service name, also the unit file's name and the usage line's.
  std::string name;
  std::string description;
  // The text log's file name in the log directory.
  std::string logFile;
  // Logged when the machine has no systemd (see ServiceIdentity).
  std::string noSystemdLine;
  std::string upstartLine;
  // The REST API's port.
  std::function<int(const config::Configuration&)> port;
  // A failing start call ends the daemon (status 1), or is logged with
  // `startFailureFormat` ("{}" stands for the error) and the daemon runs on.
  bool startFailureEndsDaemon = false;
  std::string startFailureFormat = "transceiver daemon: {}";
};

const DaemonProfile& RS485Profile();
const DaemonProfile& DALIProfile();
const DaemonProfile& TCPProfile();

}  // namespace zorian::transceiver
