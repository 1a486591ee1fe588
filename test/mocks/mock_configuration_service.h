/*
 * Scripts configuration reads and updates separately. A test that updates and then reads back has
 * to set what GetZorianConfiguration returns the second time.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/configuration_service.h"

namespace zorian::testing {

class MockConfigurationService : public service::ConfigurationService {
 public:
  MOCK_METHOD(Result<model::ZorianConfiguration>, GetZorianConfiguration, (), (override));
  MOCK_METHOD(Status, SetUpdateLevel, (const model::UpdateLevel&), (override));
  MOCK_METHOD(Status, UpdateZorianConfiguration, (const model::ZorianConfiguration&), (override));
};

}  // namespace zorian::testing
