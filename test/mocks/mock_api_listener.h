/*
 * Lets a test script the status Listen returns, with no real listener running.
 */
#pragma once

#include <gmock/gmock.h>

#include "transceiver-common/shell/api_listener.h"

namespace zorian::testing {

class MockAPIListener : public transceiver::APIListener {
 public:
  MOCK_METHOD(Status, Listen, (), (override));
};

}  // namespace zorian::testing
