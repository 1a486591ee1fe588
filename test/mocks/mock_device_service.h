/*
 * Scripts the device calls with no store behind them: a device created, imported or deleted here
 * does not change what the getters and FindDevices return. Tests that walk through several steps
 * set the result of each one.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/device_service.h"

namespace zorian::testing {

class MockDeviceService : public service::DeviceService {
 public:
  // Has the same parameter and result type as CloneDeviceAsUpdate, so only the method named in the
  // expectation tells which kind of clone the caller asked for.
  MOCK_METHOD(Result<service::NewDevice>, CloneDeviceAsNew, (int32_t id), (override));
  MOCK_METHOD(Result<service::NewDevice>, CloneDeviceAsUpdate, (int32_t id), (override));
  MOCK_METHOD(Status, CommitDevice, (int32_t id), (override));
  MOCK_METHOD(Result<service::NewDevice>, CreateNewDevice, (), (override));
  MOCK_METHOD(Status, DeleteDevice, (int32_t id), (override));
  MOCK_METHOD(Result<service::DevicesPage>, FindDevices, (const service::DevicesQuery& query),
              (override));
  MOCK_METHOD(Result<std::vector<model::Device>>, GetAllDevices, (), (override));
  MOCK_METHOD(Result<model::Device>, GetDeviceByID, (int32_t id), (override));
  MOCK_METHOD(Result<model::Device>, GetDeviceByUUID, (const std::string& uuid), (override));
  MOCK_METHOD(Result<std::vector<model::Device>>, GetLocalDevices, (), (override));
  MOCK_METHOD(Result<model::SharedDeviceList>, GetLocalDeviceListings, (), (override));
  // The bool is separate from success: a scripted false is still a result without an error.
  MOCK_METHOD(Result<bool>, ImportDevice, (const model::Device& device, bool overwrite),
              (override));
  MOCK_METHOD(Result<service::NewDevice>, ImportLegacyDevice, (const model::Device& device),
              (override));
  // The template is passed by reference and lives with the caller, so copy it in the action if the
  // test checks it later.
  MOCK_METHOD(Result<model::Device>, UpdateDevice, (int32_t id, const DeviceTemplate& tmpl),
              (override));
};

}  // namespace zorian::testing
