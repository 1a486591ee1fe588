/*
 * Maps the RoomService interface onto the storage accessor. Adding yields the new row's id, reads
 * yield lists that may be empty, and changes yield just a status.
 */
#pragma once
// RoomServiceImpl: sections and rooms over the relational store, one
// statement per operation. No state, no lock.

#include "core/internal/service/room_service.h"
#include "core/internal/storage/accessor.h"

namespace zorian::service::rooms {

class RoomServiceImpl final : public RoomService {
 public:
  // Keeps a reference, so the accessor must outlive the service.
  explicit RoomServiceImpl(storage::Accessor& dbAccessor);

  Result<int32_t> AddRoom(int32_t sectionId, const std::string& name, bool local) override;
  Result<int32_t> AddSection(const std::string& name, bool local) override;
  Result<std::vector<model::ControllerRoomXref>> GetControllerRoomXrefsByRoomID(
      int32_t roomId) override;
  Result<std::vector<model::ControllerSectionXref>> GetControllerSectionXrefsBySectionID(
      int32_t sectionId) override;
  Result<std::vector<model::Room>> GetRoomsBySectionID(int32_t sectionId) override;
  Result<std::vector<model::Section>> GetSections() override;
  Status RemoveRoom(int32_t roomId) override;
  Status RemoveSection(int32_t sectionId) override;
  // The id argument names the row; the id and default flag in the record are not used. An unknown
  // id succeeds without effect.
  Status UpdateRoom(int32_t roomId, const model::Room& room) override;
  Status UpdateSection(int32_t sectionId, const model::Section& section) override;

 private:
  storage::Accessor& dbAccessor_;
};

}  // namespace zorian::service::rooms
