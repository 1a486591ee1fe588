#pragma once
// The updater program, apart from what only the real gateway can supply:
// where the system log and the source list are, who runs it and which
// package server it installs from are the caller's (main passes the
// gateway's; tests pass their own).
//
// Reports only through the system log, the standard error stream and the
// exit status: 0 after an update and after a command line that does not
// parse, 255 when not run as root, 254 when the update fails, 253 when the
// system log cannot be reached.

#include <sys/types.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "updater/update/updater.h"

namespace zorian::updater {

inline constexpr int kExitNotRoot = 255;
inline constexpr int kExitUpdateFailed = 254;
inline constexpr int kExitNoSystemLog = 253;

struct ProgramSettings {
  std::string syslogSocket;  // "/dev/log"
  uid_t effectiveUser = 0;
  UpdaterSettings updater;
};

// args: the words after the program name; errors: the standard error stream.
int RunUpdaterProgram(const std::vector<std::string>& args, const ProgramSettings& settings,
                      std::ostream& errors);

}  // namespace zorian::updater
