/*
 * Replaces the network service in tests: calls made through the base interface go to Google Mock,
 * which answers as the test scripted and checks the expectations when the mock is destroyed.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/network_service.h"

namespace zorian::testing {

class MockNetworkService : public service::NetworkService {
 public:
  MOCK_METHOD(Status, ConfigureLan, (const service::NetworkLanConfig& config), (override));
  MOCK_METHOD(Status, ConfigureWlan, (const service::NetworkWlanConfig& config), (override));
  MOCK_METHOD(Result<service::NetworkAPState>, GetAccessPointState, (), (override));
  // ConfigureLan keeps nothing here, so a test that writes a configuration and reads it back has
  // to script this answer too.
  MOCK_METHOD(Result<service::NetworkLanConfig>, GetLanConfiguration, (), (override));
  MOCK_METHOD(Result<service::NetworkLanState>, GetLanState, (), (override));
  MOCK_METHOD(Result<service::NetworkWlanConfig>, GetWlanConfiguration, (), (override));
  MOCK_METHOD(Result<service::NetworkWlanState>, GetWlanState, (), (override));
  MOCK_METHOD(Result<service::NetworkWlanScan>, ScanWlan, (), (override));
  MOCK_METHOD(Status, StartAccessPoint, (const service::NetworkAPConfig& config), (override));
  MOCK_METHOD(Status, StopAccessPoint, (), (override));
};

}  // namespace zorian::testing
