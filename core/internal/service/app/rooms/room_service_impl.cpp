/*
 * Passes section and room operations on to the storage accessor. The two add methods build a
 * record from their arguments and return the id the store gave it; the reads, updates and removals
 * hand arguments and results through unchanged, errors included. An id is not checked here, so an
 * unknown one is left to the store.
 */
#include "core/internal/service/app/rooms/room_service_impl.h"

namespace zorian::service::rooms {

RoomServiceImpl::RoomServiceImpl(storage::Accessor& dbAccessor) : dbAccessor_(dbAccessor) {}

Result<int32_t> RoomServiceImpl::AddRoom(int32_t sectionId, const std::string& name, bool local) {
  // The id and the default flag are not set here: the caller learns the id from the result, and a
  // room added this way is not a default one.
  model::Room room;
  room.Name = name;
  room.SectionID = sectionId;
  room.IsLocal = local;
  auto id = TRY(dbAccessor_.AddRoom(room));
  return static_cast<int32_t>(id);
}

Result<int32_t> RoomServiceImpl::AddSection(const std::string& name, bool local) {
  model::Section section;
  section.Name = name;
  section.IsLocal = local;
  auto id = TRY(dbAccessor_.AddSection(section));
  return static_cast<int32_t>(id);
}

Result<std::vector<model::ControllerRoomXref>> RoomServiceImpl::GetControllerRoomXrefsByRoomID(
    int32_t roomId) {
  return dbAccessor_.GetControllerRoomXrefsByRoomID(roomId);
}

Result<std::vector<model::ControllerSectionXref>>
RoomServiceImpl::GetControllerSectionXrefsBySectionID(int32_t sectionId) {
  return dbAccessor_.GetControllerSectionXrefsBySectionID(sectionId);
}

Result<std::vector<model::Room>> RoomServiceImpl::GetRoomsBySectionID(int32_t sectionId) {
  return dbAccessor_.GetRoomsBySectionID(sectionId);
}

Result<std::vector<model::Section>> RoomServiceImpl::GetSections() {
  return dbAccessor_.GetSections();
}

Status RoomServiceImpl::RemoveRoom(int32_t roomId) { return dbAccessor_.DeleteRoom(roomId); }

Status RoomServiceImpl::RemoveSection(int32_t sectionId) {
  return dbAccessor_.DeleteSection(sectionId);
}

// The row is chosen by roomId, not by the id inside the record.
Status RoomServiceImpl::UpdateRoom(int32_t roomId, const model::Room& room) {
  return dbAccessor_.UpdateRoom(roomId, room);
}

Status RoomServiceImpl::UpdateSection(int32_t sectionId, const model::Section& section) {
  return dbAccessor_.UpdateSection(sectionId, section);
}

}  // namespace zorian::service::rooms
