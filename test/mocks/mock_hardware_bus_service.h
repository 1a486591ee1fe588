/*
 * Scripts the calls on hardware interfaces, keeping no list of them: what AddInterface receives
 * does not show up in GetInterfaces.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/hardware_bus_service.h"

namespace zorian::testing {

class MockHardwareBusService : public service::HardwareBusService {
 public:
  // Returns its own type rather than a Result, so a test expresses both success and failure
  // through an AddedInterface value.
  MOCK_METHOD(service::AddedInterface, AddInterface, (const model::HardwareBus&), (override));
  MOCK_METHOD(Status, DeleteInterface, (int32_t), (override));
  MOCK_METHOD(Result<model::HardwareBus>, GetInterfaceByID, (int32_t), (override));
  MOCK_METHOD(Result<std::vector<model::HardwareBus>>, GetInterfaces, (), (override));
  MOCK_METHOD(Result<std::vector<model::HardwareBus>>, GetInterfacesByType,
              (const HardwareBusType&), (override));
  MOCK_METHOD(Status, UpdateDefaultRS485Bus, (const model::HardwareBus&), (override));
  MOCK_METHOD(Status, UpdateInterface, (int32_t, const model::HardwareBus&), (override));
};

}  // namespace zorian::testing
