/*
 * Scripts the loading of instances and the running of commands for code that talks to a dispatcher
 * service.
 */
#pragma once

#include <gmock/gmock.h>

#include "transceiver-common/shell/tcp_assembly.h"

namespace zorian::testing {

class MockTCPDispatcherService : public transceiver::DispatcherService {
 public:
  MOCK_METHOD(Status, LoadAllInstances, (), (override));
  MOCK_METHOD(Status, LoadInstance, (int), (override));
  MOCK_METHOD(Status, ReloadInstance, (int), (override));
  // The parentheses around the parameter list keep its commas inside one macro argument.
  MOCK_METHOD(Result<List<transceiver::InputValue>>, PerformCommand,
              (int, const std::string&, const Dynamic&), (override));
};

}  // namespace zorian::testing
