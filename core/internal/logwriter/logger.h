#pragma once
// The event-log front end: a small levelled logger through which services
// write user-visible event-log entries (severity, category, message key,
// parameters). Not the text log (core/pkg/logger), though failures to
// deliver an entry are reported there.

#include <map>
#include <string>

#include "core/internal/model/enums.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"

namespace zorian::logwriter {

using LogParameters = std::map<std::string, Dynamic>;

// Where entries go.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Status WriteLog(model::LogSeverity severity, const model::LogCategory& category,
                          const model::LogMessageType& messageKey, const LogParameters& params) = 0;
};

// What services log through. The level operations never fail for the
// caller: a failed delivery is only written to the text log.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Critical(const model::LogCategory& category, const model::LogMessageType& messageKey,
                        const LogParameters& params) = 0;
  virtual void Debug(const model::LogCategory& category, const model::LogMessageType& messageKey,
                     const LogParameters& params) = 0;
  virtual void Error(const model::LogCategory& category, const model::LogMessageType& messageKey,
                     const LogParameters& params) = 0;
  virtual void Info(const model::LogCategory& category, const model::LogMessageType& messageKey,
                    const LogParameters& params) = 0;
  virtual void SetLevel(model::LogSeverity severity) = 0;
  virtual void Trace(const model::LogCategory& category, const model::LogMessageType& messageKey,
                     const LogParameters& params) = 0;
  virtual void Warning(const model::LogCategory& category, const model::LogMessageType& messageKey,
                       const LogParameters& params) = 0;
};

}  // namespace zorian::logwriter
