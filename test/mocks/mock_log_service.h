/*
 * Captures log writes and scripts log reads independently, so added entries do not reappear in
 * GetLogs or GetRecentLogs.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/log_service.h"

namespace zorian::testing {

class MockLogService : public service::LogService {
 public:
  MOCK_METHOD(Status, AddHardwareLog, (const service::HardwareLog&), (override));
  MOCK_METHOD(Status, AddLog, (const model::Log&), (override));
  MOCK_METHOD(Result<service::LogPage>, GetLogs, (const service::LogSearchRequest&), (override));
  MOCK_METHOD(Result<std::vector<model::Log>>, GetRecentLogs, (int64_t), (override));
  // Adding a log does not trigger the callback; a test saves it and calls it directly.
  MOCK_METHOD(std::string, RegisterNewLogCallback, (service::NewLogCallbackFunc), (override));
};

}  // namespace zorian::testing
