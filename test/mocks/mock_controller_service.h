/*
 * Takes the place of the controller service, so that code calling it can be tested without
 * controllers or schedulers. Each method is scripted on its own: creating, restoring or removing
 * something leaves the lists and cross references returned by the getters unchanged. The override
 * on each method makes a changed signature in the interface fail to compile here.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/controller_service.h"

namespace zorian::testing {

class MockControllerService : public service::ControllerService {
 public:
  // Both arguments come by reference, so an action that keeps them for later must copy them.
  MOCK_METHOD(Status, NotifyInstanceVariableChange,
              (const model::Instance&, const model::Variable&), (override));
  MOCK_METHOD(Status, NotifyInstanceStateChange, (const model::Instance&, int32_t), (override));
  // Returns a number on success, while UpdateController and RemoveController give only a status. A
  // test that follows a controller through these calls must use the same number in its matchers.
  MOCK_METHOD(Result<int32_t>, CreateController,
              (const model::ControllerType&, const std::string&, const model::ControllerSettings&),
              (override));
  MOCK_METHOD(Status, UpdateController,
              (int32_t, const model::ControllerType&, const std::string&,
               const model::ControllerSettings&),
              (override));
  MOCK_METHOD(Status, RemoveController, (int32_t), (override));
  MOCK_METHOD(Result<model::ControllerInfo>, GetControllerInfo,
              (const model::ControllerType&, const model::ControllerSettings&), (override));
  // Matching the list with ElementsAre also fixes its order; UnorderedElementsAre leaves the order
  // open.
  MOCK_METHOD(Result<std::vector<service::DiscoveredController>>, DiscoverControllers,
              (const std::vector<model::ControllerType>&), (override));
  MOCK_METHOD(Status, InitSchedulers, (), (override));
  // The two leading integers have the same type, so swapped matchers compile and the expectation
  // simply fails to match. Distinct values such as 1 and 2 make a swap visible.
  MOCK_METHOD(Status, CreateDeviceForInstance,
              (int32_t, int32_t, const service::ControllerDeviceParams&), (override));
  MOCK_METHOD(Status, RemoveDeviceForInstance, (int32_t, int32_t), (override));
  MOCK_METHOD(Result<service::ControllerDevicePreview>, PreviewDeviceForInstance,
              (int32_t, int32_t), (override));
  MOCK_METHOD(Status, SynchronizeRooms, (int32_t), (override));
  MOCK_METHOD(Result<std::vector<model::Controller>>, GetControllers, (), (override));
  MOCK_METHOD(Result<model::Controller>, GetController, (int32_t), (override));
  MOCK_METHOD(Result<std::vector<model::ControllerIconXref>>, GetControllerIconXrefByControllerID,
              (int32_t), (override));
  MOCK_METHOD(Result<std::vector<model::ControllerInstanceXref>>,
              GetControllerInstanceXrefByControllerID, (int32_t), (override));
  MOCK_METHOD(Result<std::vector<model::ControllerRoomXref>>, GetControllerRoomXrefByControllerID,
              (int32_t), (override));
  MOCK_METHOD(Result<std::vector<model::ControllerSectionXref>>,
              GetControllerSectionXrefByControllerID, (int32_t), (override));
  MOCK_METHOD(Status, RestoreControllerIcon, (int32_t, const std::string&, int32_t), (override));
  MOCK_METHOD(Status, RestoreControllerInstance,
              (int32_t, int32_t, int32_t, const model::ControllerInstanceXrefRIRIParams&),
              (override));
  // Three plain integers in a row: giving each a different value in the test shows that the caller
  // passes them in the right order.
  MOCK_METHOD(Status, RestoreControllerRoom, (int32_t, int32_t, int32_t), (override));
  MOCK_METHOD(Status, RestoreControllerSection, (int32_t, int32_t, int32_t), (override));
};

}  // namespace zorian::testing
