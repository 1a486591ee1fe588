#pragma once
// The display agent's log: each message goes to the system log under the
// logger's name (user facility, with the process number; debug and info
// messages are held back, only levels up to notice get there), and then to
// standard output as "<level number>: <message>", which the service manager
// keeps in its journal. The system log is reached anew for every message,
// so a log daemon that was restarted costs nothing; when it cannot be
// reached the line goes to the console instead.
//
// One logger, named at start-up, serves every module of the agent. The
// agent logs from its single task; the logger is not thread-safe.

#include <iosfwd>
#include <string>

#include "core/pkg/syslog/syslog_client.h"

namespace zorian::display {

inline constexpr const char* APP_NAME = "zoRIAN-display";

struct LoggerOptions {
  std::string socketPath = "/dev/log";
  std::string consolePath = "/dev/console";
  std::ostream* out = nullptr;  // nullptr: standard output
};

class Logger {
 public:
  explicit Logger(std::string name, LoggerOptions options = {});

  const std::string& name() const { return name_; }

  void Log(const std::string& message, syslog::Severity level = syslog::Severity::Err);
  void LogInfo(const std::string& message) { Log(message, syslog::Severity::Notice); }
  void LogError(const std::string& message) { Log(message, syslog::Severity::Err); }
  void LogDebug(const std::string& message) { Log(message, syslog::Severity::Debug); }

 private:
  void toConsole(const std::string& message);

  std::string name_;
  LoggerOptions options_;
};

// Names the logger every module uses; the agent calls it first at start-up
// with APP_NAME.
void InitDefaultLogger(std::string name, LoggerOptions options = {});
// The logger named last; before InitDefaultLogger, one named APP_NAME.
Logger& DefaultLogger();

}  // namespace zorian::display
