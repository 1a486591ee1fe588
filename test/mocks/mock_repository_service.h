/*
 * Lets a test script and check repository updates, template syncs and uploads without running any
 * of them.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/repository_service.h"

namespace zorian::testing {

class MockRepositoryService : public service::RepositoryService {
 public:
  MOCK_METHOD(Status, ForceRepositoryUpdate, (), (override));
  MOCK_METHOD(Status, ForceStarterPackUpdate, (), (override));
  MOCK_METHOD(Status, SyncMyVimbrelTemplates, (const std::string&), (override));
  MOCK_METHOD(Status, SyncModeratorTemplates, (const std::string&), (override));
  MOCK_METHOD(Status, UploadTemplate, (int32_t, const std::string&), (override));
  MOCK_METHOD(Result<model::UpdateLog>, GetLastUpdateDetails, (), (override));
  // No timer starts here; the call is only recorded. The interval is matched as a duration, so a
  // caller passing two seconds satisfies an expectation of 2000 ms.
  MOCK_METHOD(void, StartRepositoryUpdateScheduler, (std::chrono::milliseconds), (override));
  MOCK_METHOD(void, StopRepositoryUpdateScheduler, (), (override));
};

}  // namespace zorian::testing
