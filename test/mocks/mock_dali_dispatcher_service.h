/*
 * Lets a test script and count dispatcher calls. The order of Start, the reloads and Stop is
 * checked only if the test asks for it, for example with InSequence.
 */
#pragma once

#include <gmock/gmock.h>

#include "transceiver-common/shell/dali_assembly.h"

namespace zorian::testing {

class MockDALIDispatcherService : public transceiver::IDispatcherService {
 public:
  MOCK_METHOD(Status, Reload, (), (override));
  MOCK_METHOD(Status, ReloadBus, (int), (override));
  MOCK_METHOD(Status, ReloadInstance, (int), (override));
  MOCK_METHOD(Status, Start, (), (override));
  MOCK_METHOD(Status, Stop, (), (override));
};

}  // namespace zorian::testing
