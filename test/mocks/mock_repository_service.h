#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/repository_service.h"

namespace zorian::testing {

class MockRepositoryService : public service::RepositoryService {
 public:
  MOCK_METHOD(Status, ForceRepositoryUpdate, (), (override));
  MOCK_METHOD(Status, ForceStarterPackUpdate, (), (override));
};

}  // namespace zorian::testing
