/*
 * Lets tests reach code that restarts, updates or resets the system while nothing of the kind
 * happens: each call is recorded and gets the scripted answer.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/system_service.h"

namespace zorian::testing {

class MockSystemService : public service::SystemService {
 public:
  MOCK_METHOD(Result<service::UpdateCheckResult>, CheckForUpdates, (), (override));
  MOCK_METHOD(Result<service::SystemHardwareCapabilities>, GetHardwareCapabilities, (), (override));
  MOCK_METHOD(service::SupportSession, GetSupportSession, (), (override));
  // Not linked to SetSystemHealthy: setting false there leaves this answer unchanged. An error and
  // a false value are separate outcomes to script.
  MOCK_METHOD(Result<bool>, GetSystemHealth, (), (override));
  MOCK_METHOD(Result<service::SystemInfo>, GetSystemInfo, (), (override));
  MOCK_METHOD(Result<service::SystemStatus>, GetSystemStatus, (), (override));
  MOCK_METHOD(Status, PerformFactoryReset, (), (override));
  MOCK_METHOD(Status, PerformUpdate, (), (override));
  // Returns to the caller like an ordinary call, so code after a restart request still runs in a
  // test.
  MOCK_METHOD(void, RestartZorian, (), (override));
  MOCK_METHOD(void, SetHardwareRevision, (const model::HardwareRevision& revision), (override));
  MOCK_METHOD(void, SetSystemHealthy, (bool healthy), (override));
  MOCK_METHOD(Status, SetTimezone, (const std::string& zone), (override));
  MOCK_METHOD(Result<service::SupportSession>, StartSupportSession, (), (override));
  MOCK_METHOD(Status, StopSupportSession, (), (override));
};

}  // namespace zorian::testing
