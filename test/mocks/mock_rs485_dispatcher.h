/*
 * Takes the place of the RS485 dispatcher, so tests can drive command and reload paths without a
 * bus.
 */
#pragma once

#include <gmock/gmock.h>

#include "transceiver-rs485/dispatcher/dispatcher.h"

namespace zorian::testing {

class MockRS485Dispatcher : public rs485::Dispatcher {
 public:
  MOCK_METHOD(rs485::TransceiverStatus, GetTransceiverStatus, (), (override));
  MOCK_METHOD(Result<List<transceiver::InputValue>>, PerformInstanceCommand,
              (int, const std::string&, const Dynamic&), (override));
  MOCK_METHOD(Status, ReloadAllBuses, (), (override));
  MOCK_METHOD(Status, ReloadAllInstances, (), (override));
  // Buses and instances are both addressed by a plain int, so the compiler cannot tell them apart;
  // match the exact number to catch a mix-up.
  MOCK_METHOD(Status, ReloadBus, (int), (override));
  MOCK_METHOD(Status, ReloadInstance, (int), (override));
  MOCK_METHOD(void, Stop, (), (override));
  MOCK_METHOD(void, UnloadAll, (), (override));
};

}  // namespace zorian::testing
