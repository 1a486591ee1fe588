#pragma once
// RoomService: the building's sections (floors, wings) and the rooms in
// them, and the links of both to the sections and rooms of controllers.
// New sections and rooms are never default; updates leave is_default alone.

#include <cstdint>
#include <string>
#include <vector>

#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

class RoomService {
 public:
  virtual ~RoomService() = default;

  virtual Result<int32_t> AddRoom(int32_t sectionId, const std::string& name, bool local) = 0;
  virtual Result<int32_t> AddSection(const std::string& name, bool local) = 0;
  virtual Result<std::vector<model::ControllerRoomXref>> GetControllerRoomXrefsByRoomID(
      int32_t roomId) = 0;
  virtual Result<std::vector<model::ControllerSectionXref>> GetControllerSectionXrefsBySectionID(
      int32_t sectionId) = 0;
  virtual Result<std::vector<model::Room>> GetRoomsBySectionID(int32_t sectionId) = 0;
  virtual Result<std::vector<model::Section>> GetSections() = 0;
  virtual Status RemoveRoom(int32_t roomId) = 0;
  virtual Status RemoveSection(int32_t sectionId) = 0;
  // Rewrites name, section and local flag of the room `roomId`; the record's
  // own ID is not used.
  virtual Status UpdateRoom(int32_t roomId, const model::Room& room) = 0;
  // Rewrites name and local flag of the section `sectionId`.
  virtual Status UpdateSection(int32_t sectionId, const model::Section& section) = 0;
};

}  // namespace zorian::service
