/*
 * Scripts activation and reporting towards the sync service; the two scheduler calls are recorded
 * and start or stop no thread.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/vimbrel_sync_service.h"

namespace zorian::testing {

class MockVimbrelSyncService : public service::VimbrelSyncService {
 public:
  MOCK_METHOD(Status, ActivateZorian, (), (override));
  MOCK_METHOD(Result<model::VimbrelActivationStatus>, GetActivationStatus, (), (override));
  // All three arguments are strings, so swapped ones still compile; expecting a different value in
  // each position makes a wrong order fail the test.
  MOCK_METHOD(Status, ReportFirmwareUpgrade,
              (const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Status, ReportInstanceStatus, (const model::TemplateStateChange&), (override));
  MOCK_METHOD(Status, RestoreActivation, (const model::VimbrelActivationStatus&), (override));
  MOCK_METHOD(void, StartVimbrelScheduler, (), (override));
  MOCK_METHOD(void, StopVimbrelScheduler, (), (override));
};

}  // namespace zorian::testing
