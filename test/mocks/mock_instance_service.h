/*
 * Replaces the instance service for code that creates, commands or watches instances. Nothing
 * connects the methods: ChangeInstanceState does not call a registered state callback, and
 * AddOutputValue does not feed GetRecentVariablesForInstance. A test that needs such effects has
 * to produce them in its actions.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/instance_service.h"

namespace zorian::testing {

class MockInstanceService : public service::InstanceService {
 public:
  MOCK_METHOD(Result<model::Instance>, CreateInstance, (const service::InstanceCreateRequestDTO&),
              (override));
  MOCK_METHOD(Result<model::Instance>, CreateInstanceDALI,
              (const service::InstanceDALICreateRequestDTO&), (override));
  MOCK_METHOD(Result<int32_t>, RestoreInstance, (const model::Instance&), (override));
  MOCK_METHOD(Status, UpdateConfiguration, (int32_t, const InstanceConfiguration&), (override));
  MOCK_METHOD(Status, DeleteInstanceByID, (int32_t), (override));
  MOCK_METHOD(Result<model::Instance>, GetInstanceByID, (int32_t), (override));
  // The first argument may be std::nullopt, which a plain number matcher does not match; use
  // Optional(7) for a given value.
  MOCK_METHOD(Result<std::vector<model::Instance>>, GetInstances,
              (std::optional<int32_t>, const ConnectorType&), (override));
  MOCK_METHOD(Result<model::SharedInstanceList>, GetInstanceList,
              (std::optional<int32_t>, const ConnectorType&), (override));
  MOCK_METHOD(Result<std::vector<model::ControllerInstanceXref>>,
              GetControllerInstanceXrefByInstanceID, (int32_t), (override));
  MOCK_METHOD(Result<std::vector<model::ControllerInstanceXref>>, GetControllerInstanceXrefs, (),
              (override));
  MOCK_METHOD(Status, AddOutputValue,
              (int32_t, const std::string&, const Dynamic&, const std::string&, Time), (override));
  MOCK_METHOD(Result<std::vector<model::Variable>>, GetRecentVariablesForInstance, (int32_t),
              (override));
  MOCK_METHOD(Result<service::PanelValues>, GetPanelValuesForInstance, (int32_t), (override));
  // The callback is not kept. To fire an event, a test captures it with SaveArg and calls it
  // itself. Without an action the returned string is empty, so code that tells registrations apart
  // by it needs distinct values scripted.
  MOCK_METHOD(std::string, RegisterStateCallback, (service::StateCallbackFunc), (override));
  MOCK_METHOD(std::string, RegisterVariableCallback, (service::VariableCallbackFunc), (override));
  MOCK_METHOD(std::string, RegisterPanelValueCallback, (service::PanelValueCallbackFunc),
              (override));
  MOCK_METHOD(Result<bool>, ChangeInstanceState, (int32_t, int32_t), (override));
  // No argument list (std::nullopt) and an empty list are different values here, and a matcher for
  // one rejects the other.
  MOCK_METHOD(Result<std::vector<Dynamic>>, PerformCommand,
              (int32_t, const std::string&, const std::optional<std::vector<Dynamic>>&),
              (override));
  // The last two integers differ in width, int32_t then int64_t, but matchers for plain numbers
  // accept either position, so a swap goes unnoticed at compile time.
  MOCK_METHOD(Result<std::vector<Dynamic>>, PerformCommandWithSlider,
              (int32_t, const std::string&, int32_t, int64_t), (override));
};

}  // namespace zorian::testing
