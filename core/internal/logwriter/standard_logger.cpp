#include "core/internal/logwriter/standard_logger.h"

#include "core/pkg/logger/logger.h"

namespace zorian::logwriter {

StandardLogger::StandardLogger(LogWriter* writer)
    : writer_(writer), logSeverity_(model::log_severity::Debug) {}

std::unique_ptr<Logger> NewStandardLogger(LogWriter* writer) {
  return std::make_unique<StandardLogger>(writer);
}

void StandardLogger::write(model::LogSeverity severity, const model::LogCategory& category,
                           const model::LogMessageType& messageKey, const LogParameters& params) {
  if (!writer_) {
    log::Error("using not an initialized logger");
    return;
  }
  if (severity > logSeverity_.load()) return;
  auto written = writer_->WriteLog(severity, category, messageKey, params);
  if (!written) {
    log::Error(fmt::format("error sending log: {} {} {} {}", severity, category, messageKey,
                           FormatV(Dynamic(Dynamic::Map(params.begin(), params.end())))),
               {{"error", written.error().message()}});
  }
}

void StandardLogger::Critical(const model::LogCategory& c, const model::LogMessageType& k,
                              const LogParameters& p) {
  write(model::log_severity::Critical, c, k, p);
}
void StandardLogger::Error(const model::LogCategory& c, const model::LogMessageType& k,
                           const LogParameters& p) {
  write(model::log_severity::Error, c, k, p);
}
void StandardLogger::Warning(const model::LogCategory& c, const model::LogMessageType& k,
                             const LogParameters& p) {
  write(model::log_severity::Warning, c, k, p);
}
void StandardLogger::Info(const model::LogCategory& c, const model::LogMessageType& k,
                          const LogParameters& p) {
  write(model::log_severity::Info, c, k, p);
}
void StandardLogger::Debug(const model::LogCategory& c, const model::LogMessageType& k,
                           const LogParameters& p) {
  write(model::log_severity::Debug, c, k, p);
}
void StandardLogger::Trace(const model::LogCategory& c, const model::LogMessageType& k,
                           const LogParameters& p) {
  write(model::log_severity::Trace, c, k, p);
}

void StandardLogger::SetLevel(model::LogSeverity severity) { logSeverity_.store(severity); }

}  // namespace zorian::logwriter
