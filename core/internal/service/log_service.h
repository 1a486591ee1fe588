#pragma once
// LogService: the core's entry point to two logs. The user-visible event log
// (entries kept in the relational store and pushed live to subscribers, the
// log stream) and the bus-traffic logs (one plain-text file per field bus,
// into which the transceiver daemons' frame traces are written).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/internal/model/queries.h"
#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

// One bus-traffic line as a transceiver daemon posts it.
struct HardwareLog {
  std::string Transceiver;  // the posting daemon, e.g. "rs485"
  std::string Protocol;     // e.g. "modbusRTU"
  std::string Direction;    // "-->" sent, "<--" received, "?-?" otherwise
  std::string Bus;          // e.g. "1 (Default RS485)"
  std::string Data;         // the frame as text
  bool operator==(const HardwareLog&) const = default;
};

// Called with every new event-log entry exactly as it was handed to AddLog
// (id 0). May be called from several threads at once.
using NewLogCallbackFunc = std::function<void(const model::Log&)>;

using LogSearchRequest = model::LogSearchRequest;
// The matching entries of one page, how many match in all and the number of
// pages.
using LogPage = model::SearchPage<model::Log>;

class LogService {
 public:
  virtual ~LogService() = default;

  // Appends one line to the traffic file of the line's bus.
  virtual Status AddHardwareLog(const HardwareLog& line) = 0;
  // Notifies the subscribers and stores the entry.
  virtual Status AddLog(const model::Log& entry) = 0;
  virtual Result<LogPage> GetLogs(const LogSearchRequest& request) = 0;
  // The n newest entries, oldest of them first.
  virtual Result<std::vector<model::Log>> GetRecentLogs(int64_t n) = 0;
  // Subscribers are never removed; the id is a random UUID ("undef" when
  // none could be drawn).
  virtual std::string RegisterNewLogCallback(NewLogCallbackFunc callback) = 0;
};

}  // namespace zorian::service
