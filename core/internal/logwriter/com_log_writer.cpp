#include "core/internal/logwriter/com_log_writer.h"

namespace zorian::logwriter {

COMLogWriter::COMLogWriter(service::LogService& logService, std::function<Time()> now)
    : logService_(logService), now_(std::move(now)) {}

Status COMLogWriter::WriteLog(model::LogSeverity severity, const model::LogCategory& category,
                              const model::LogMessageType& messageKey,
                              const LogParameters& params) {
  model::Log entry;
  entry.Timestamp = now_();
  entry.LogType = category;
  entry.Severity = severity;
  entry.MessageKey = messageKey;
  entry.Params = model::LogParams(std::map<std::string, Dynamic>(params));
  return logService_.AddLog(entry);
}

}  // namespace zorian::logwriter
