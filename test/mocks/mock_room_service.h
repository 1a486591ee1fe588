/*
 * Scripts the room and section calls for code that depends on the room service. There is no store
 * behind it, so adding or removing a room leaves the scripted lists as they were.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/room_service.h"

namespace zorian::testing {

class MockRoomService : public service::RoomService {
 public:
  MOCK_METHOD(Result<int32_t>, AddRoom, (int32_t, const std::string&, bool), (override));
  MOCK_METHOD(Result<int32_t>, AddSection, (const std::string&, bool), (override));
  MOCK_METHOD(Result<std::vector<model::ControllerRoomXref>>, GetControllerRoomXrefsByRoomID,
              (int32_t), (override));
  MOCK_METHOD(Result<std::vector<model::ControllerSectionXref>>,
              GetControllerSectionXrefsBySectionID, (int32_t), (override));
  MOCK_METHOD(Result<std::vector<model::Room>>, GetRoomsBySectionID, (int32_t), (override));
  MOCK_METHOD(Result<std::vector<model::Section>>, GetSections, (), (override));
  MOCK_METHOD(Status, RemoveRoom, (int32_t), (override));
  MOCK_METHOD(Status, RemoveSection, (int32_t), (override));
  // The id and the room arrive as separate arguments and the mock does not compare them, so a test
  // that needs them to agree has to match both.
  MOCK_METHOD(Status, UpdateRoom, (int32_t, const model::Room&), (override));
  MOCK_METHOD(Status, UpdateSection, (int32_t, const model::Section&), (override));
};

}  // namespace zorian::testing
