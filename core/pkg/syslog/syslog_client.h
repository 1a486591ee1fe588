#pragma once
// A client of the local system log: one datagram per message, in the
// traditional BSD form "<PRI>Mmm dd hh:mm:ss tag[pid]: message", on a unix
// datagram socket (/dev/log on the gateway; tests give a socket of their
// own). The log daemon adds the host name. Unlike syslog(3) it reports when
// the log cannot be reached, and it can write under the kern facility.
//
// Not thread-safe: one owner writes through it.

#include <sys/types.h>

#include <string>

#include "core/pkg/errors/error.h"

namespace zorian::syslog {

enum class Facility { Kern = 0, User = 1, Daemon = 3 };
enum class Severity { Emerg = 0, Alert, Crit, Err, Warning, Notice, Info, Debug };

class SyslogClient {
 public:
  // Connects to the datagram socket at socketPath; fails when nothing
  // listens there.
  static Result<SyslogClient> Connect(std::string socketPath, std::string tag, Facility facility);

  SyslogClient(SyslogClient&& other) noexcept;
  SyslogClient& operator=(SyslogClient&& other) noexcept;
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;
  ~SyslogClient();

  // Sends one message. When the log daemon went away and came back (it was
  // restarted), the socket is connected anew once and the message sent again.
  Status Write(Severity severity, const std::string& message);
  Status Err(const std::string& message) { return Write(Severity::Err, message); }
  Status Info(const std::string& message) { return Write(Severity::Info, message); }

 private:
  SyslogClient(std::string socketPath, std::string tag, Facility facility, int fd);
  Status send(const std::string& datagram);

  std::string socketPath_;
  std::string tag_;
  Facility facility_;
  int fd_ = -1;
};

// The datagram for one message, stamped with the local time `when` and the
// process id `pid`.
std::string FormatMessage(Facility facility, Severity severity, const std::string& tag, pid_t pid,
                          time_t when, const std::string& message);

}  // namespace zorian::syslog
