#pragma once
// StandardLogger: drops entries less severe than its level (a larger
// severity number) and hands the rest to its writer. The level is atomic so
// SetLevel may run while request tasks log.

#include <atomic>
#include <memory>

#include "core/internal/logwriter/logger.h"

namespace zorian::logwriter {

class StandardLogger final : public Logger {
 public:
  // `writer` must outlive the logger. It may be null: every entry is then
  // dropped with an error line in the text log.
  explicit StandardLogger(LogWriter* writer);

  void Critical(const model::LogCategory& category, const model::LogMessageType& messageKey,
                const LogParameters& params) override;
  void Debug(const model::LogCategory& category, const model::LogMessageType& messageKey,
             const LogParameters& params) override;
  void Error(const model::LogCategory& category, const model::LogMessageType& messageKey,
             const LogParameters& params) override;
  void Info(const model::LogCategory& category, const model::LogMessageType& messageKey,
            const LogParameters& params) override;
  void SetLevel(model::LogSeverity severity) override;
  void Trace(const model::LogCategory& category, const model::LogMessageType& messageKey,
             const LogParameters& params) override;
  void Warning(const model::LogCategory& category, const model::LogMessageType& messageKey,
               const LogParameters& params) override;

  model::LogSeverity Level() const { return logSeverity_.load(); }

 private:
  void write(model::LogSeverity severity, const model::LogCategory& category,
             const model::LogMessageType& messageKey, const LogParameters& params);

  LogWriter* const writer_;
  std::atomic<model::LogSeverity> logSeverity_;
};

// A StandardLogger at debug level (4): trace entries are dropped.
std::unique_ptr<Logger> NewStandardLogger(LogWriter* writer);

}  // namespace zorian::logwriter
