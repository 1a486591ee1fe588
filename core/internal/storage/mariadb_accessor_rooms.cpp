// MySQLAccessor: sections and the rooms inside them. Updates never change a
// section's or room's default flag.

#include "core/internal/storage/mariadb_accessor_reads.h"

namespace zorian::storage {

using namespace model;
using tables::kRooms;
using tables::kSections;

// With no clause after the table's own select, the read covers the whole section table.
Result<std::vector<Section>> MySQLAccessor::GetSections() { return rows(kSections); }

// The caller's s.ID is not bound: the new row's id comes back as the result. The section's default
// flag is settled here, at insert.
Result<int64_t> MySQLAccessor::AddSection(const Section& s) {
  return insert("INSERT INTO section (name, is_local, is_default) VALUES (?, ?, ?)",
                {s.Name, s.IsLocal, s.IsDefault});
}

Status MySQLAccessor::UpdateSection(int32_t sectionId, const Section& s) {
  return run("UPDATE section SET name = ?, is_local = ? WHERE id = ?",
             {s.Name, s.IsLocal, Id(sectionId)});
}

Status MySQLAccessor::DeleteSection(int32_t sectionId) {
  return run("DELETE FROM section WHERE id = ?", {Id(sectionId)});
}

Result<std::vector<Room>> MySQLAccessor::GetRooms() { return rows(kRooms); }

// A section with no rooms gives an empty list, not an error.
Result<std::vector<Room>> MySQLAccessor::GetRoomsBySectionID(int32_t sectionId) {
  return rows(kRooms, "WHERE section_id = ?", {Id(sectionId)});
}

// When no room has this id the result is ErrNoRows, not an empty Room.
Result<Room> MySQLAccessor::GetRoomByID(int32_t roomId) {
  return row(kRooms, "WHERE id = ?", {Id(roomId)});
}

// The new room's id is the result; r.ID is not bound.
Result<int64_t> MySQLAccessor::AddRoom(const Room& r) {
  return insert("INSERT INTO room (name, section_id, is_local, is_default) VALUES (?, ?, ?, ?)",
                {r.Name, Id(r.SectionID), r.IsLocal, r.IsDefault});
}

// section_id is written each time, so a caller that means only to rename a room must pass its
// current section too, or the room moves. An id that matches no room still counts as success.
Status MySQLAccessor::UpdateRoom(int32_t roomId, const Room& r) {
  return run("UPDATE room SET name = ?, section_id = ?, is_local = ? WHERE id = ?",
             {r.Name, Id(r.SectionID), r.IsLocal, Id(roomId)});
}

Status MySQLAccessor::DeleteRoom(int32_t roomId) {
  return run("DELETE FROM room WHERE id = ?", {Id(roomId)});
}

}  // namespace zorian::storage
