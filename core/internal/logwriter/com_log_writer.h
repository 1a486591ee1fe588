#pragma once
// COMLogWriter: the core's LogWriter. Each entry becomes a Log record,
// stamped with the current time, and goes to the log service, which stores
// it and tells the log stream.

#include <functional>

#include "core/internal/logwriter/logger.h"
#include "core/internal/service/log_service.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::logwriter {

class COMLogWriter final : public LogWriter {
 public:
  // `logService` must outlive the writer. `now` is the clock (tests fix it).
  explicit COMLogWriter(service::LogService& logService, std::function<Time()> now = Time::Now);

  Status WriteLog(model::LogSeverity severity, const model::LogCategory& category,
                  const model::LogMessageType& messageKey, const LogParameters& params) override;

 private:
  service::LogService& logService_;
  std::function<Time()> now_;
};

}  // namespace zorian::logwriter
