// MySQLAccessor: controllers, their links to instances, sections, rooms and
// icons, and the joins of a controller with its rooms or sections.

#include "core/internal/storage/mariadb_accessor_reads.h"

namespace zorian::storage {

using namespace model;
using namespace tables;

namespace {

// The rows of `table` linked to one controller through `links` on
// `linkColumn`, each with the link's params after the row's own columns.
template <typename Entry, typename Table>
Result<std::vector<Entry>> linkedRows(ConnectionPool& db, TemplateCache& templates,
                                      const Table& table, std::string_view links,
                                      std::string_view linkColumn, int32_t controllerId) {
  // Names cannot be bound as values, so they are formatted into the text and must be constants, as
  // in both callers; only the controller id is bound. For rooms the join reads JOIN
  // controller_room_xref x ON x.room_id = t.id. Being an inner join, it leaves out links whose
  // target row does not exist.
  const std::string sql = fmt::format(
      "SELECT {}, x.params FROM {} t JOIN {} x ON x.{} = t.id WHERE x.controller_id = ?",
      table.Columns("t."), table.Name(), links, linkColumn);
  return db.QueryRows(sql, {Id(controllerId)}, [&](const SqlRow& r) -> Result<Entry> {
    // The table's own columns must come first in the SELECT, because its reader takes them from
    // the start of the row.
    Entry entry{TRY(table.Read(r, templates))};
    // Indexes start at 0, so the table's columns fill 0 to kWidth - 1 and x.params sits at kWidth:
    // after five columns it is column 5. Another column selected before x.params would shift it.
    TRY(CellReader(r, templates).Read(Table::kWidth, entry.XrefParams));
    return entry;
  });
}

}  // namespace

// ---- controllers -----------------------------------------------------------------------------

Result<std::vector<Controller>> MySQLAccessor::GetControllers() { return rows(kControllers); }

Result<Controller> MySQLAccessor::GetController(int32_t controllerId) {
  return row(kControllers, "WHERE id = ?", {Id(controllerId)});
}

Result<int64_t> MySQLAccessor::AddController(const Controller& c) {
  // The numbers 3 and 4 are the places of settings and info among the bound values, after type and
  // name.
  auto settings = TRY(JsonParam(c.Settings, 3));
  auto info = TRY(JsonParam(c.Info, 4));
  return insert("INSERT INTO controller (type, name, settings, info) VALUES (?, ?, ?, ?)",
                {c.Type, c.Name, settings, info});
}

Status MySQLAccessor::UpdateController(int32_t controllerId, const Controller& c) {
  // The positions match those of the insert, because the id is bound last.
  auto settings = TRY(JsonParam(c.Settings, 3));
  auto info = TRY(JsonParam(c.Info, 4));
  return run("UPDATE controller SET type = ?, name = ?, settings = ?, info = ? WHERE id = ?",
             {c.Type, c.Name, settings, info, Id(controllerId)});
}

Status MySQLAccessor::DeleteController(int32_t controllerId) {
  return run("DELETE FROM controller WHERE id = ?", {Id(controllerId)});
}

// ---- links ------------------------------------------------------------------------------------

Result<std::vector<ControllerInstanceXref>> MySQLAccessor::GetControllerInstanceXrefsByInstanceID(
    int32_t instanceId) {
  // Ordering by controller_id gives the links of one instance a fixed order from call to call.
  return rows(kInstanceLinks, "WHERE instance_id = ? ORDER BY controller_id", {Id(instanceId)});
}

Result<std::vector<ControllerInstanceXref>> MySQLAccessor::GetControllerInstanceXrefs() {
  // Sorting by instance first keeps the links of one instance next to each other, with their
  // controllers in ascending order.
  return rows(kInstanceLinks, "ORDER BY instance_id, controller_id");
}

Result<std::vector<ControllerInstanceXref>> MySQLAccessor::GetControllerInstanceXrefsByControllerID(
    int32_t controllerId) {
  return rows(kInstanceLinks, "WHERE controller_id = ?", {Id(controllerId)});
}

// The controller comes first in the arguments, while the inserts bind the instance first. Both ids
// are int32_t, so the compiler would not notice a swap.
Result<ControllerInstanceXref> MySQLAccessor::GetControllerInstanceXref(int32_t controllerId,
                                                                        int32_t instanceId) {
  return row(kInstanceLinks, "WHERE controller_id = ? AND instance_id = ?",
             {Id(controllerId), Id(instanceId)});
}

Status MySQLAccessor::UpsertControllerInstanceXref(const ControllerInstanceXref& x) {
  // Params follows the two ids as third value. On a duplicate key, VALUES(params) refers to the
  // value the insert would have stored, so it is bound once and replaces the old params, while the
  // ids stay.
  auto params = TRY(JsonParam(x.Params, 3));
  return run(
      "INSERT INTO controller_instance_xref (instance_id, controller_id, params) VALUES (?, ?, ?) "
      "ON DUPLICATE KEY UPDATE params = VALUES(params)",
      {Id(x.InstanceID), Id(x.ControllerID), params});
}

Status MySQLAccessor::DeleteControllerInstanceXref(int32_t controllerId, int32_t instanceId) {
  return run("DELETE FROM controller_instance_xref WHERE controller_id = ? AND instance_id = ?",
             {Id(controllerId), Id(instanceId)});
}

Result<std::vector<ControllerSectionXref>> MySQLAccessor::GetControllerSectionXrefsBySectionID(
    int32_t sectionId) {
  return rows(kSectionLinks, "WHERE section_id = ?", {Id(sectionId)});
}

Result<std::vector<ControllerSectionXref>> MySQLAccessor::GetControllerSectionXrefsByControllerID(
    int32_t controllerId) {
  return rows(kSectionLinks, "WHERE controller_id = ?", {Id(controllerId)});
}

Status MySQLAccessor::AddControllerSectionXref(const ControllerSectionXref& x) {
  // A plain insert follows: with no ON DUPLICATE KEY clause, linking a section never changes the
  // params of an existing link, unlike the instance and icon upserts.
  auto params = TRY(JsonParam(x.Params, 3));
  return run(
      "INSERT INTO controller_section_xref (section_id, controller_id, params) VALUES (?, ?, ?)",
      {Id(x.SectionID), Id(x.ControllerID), params});
}

Result<std::vector<ControllerRoomXref>> MySQLAccessor::GetControllerRoomXrefsByRoomID(
    int32_t roomId) {
  return rows(kRoomLinks, "WHERE room_id = ?", {Id(roomId)});
}

Result<std::vector<ControllerRoomXref>> MySQLAccessor::GetControllerRoomXrefsByControllerID(
    int32_t controllerId) {
  return rows(kRoomLinks, "WHERE controller_id = ?", {Id(controllerId)});
}

Result<ControllerRoomXref> MySQLAccessor::GetControllerRoomXref(int32_t controllerId,
                                                                int32_t roomId) {
  return row(kRoomLinks, "WHERE controller_id = ? AND room_id = ?", {Id(controllerId), Id(roomId)});
}

Status MySQLAccessor::AddControllerRoomXref(const ControllerRoomXref& x) {
  // As with sections, this only adds a link and does not update one; params is bound third, after
  // the room and the controller.
  auto params = TRY(JsonParam(x.Params, 3));
  return run("INSERT INTO controller_room_xref (room_id, controller_id, params) VALUES (?, ?, ?)",
             {Id(x.RoomID), Id(x.ControllerID), params});
}

// Icons are linked by their uuid text and not by a numeric id, so the value is bound without Id.
Result<ControllerIconXref> MySQLAccessor::GetControllerIconXref(int32_t controllerId,
                                                                const std::string& iconUuid) {
  return row(kIconLinks, "WHERE controller_id = ? AND icon_uuid = ?", {Id(controllerId), iconUuid});
}

Result<std::vector<ControllerIconXref>> MySQLAccessor::GetControllerIconXrefsByControllerID(
    int32_t controllerId) {
  return rows(kIconLinks, "WHERE controller_id = ?", {Id(controllerId)});
}

Status MySQLAccessor::UpsertControllerIconXref(const ControllerIconXref& x) {
  // Repeating the call for an existing link replaces its params, as UpsertControllerInstanceXref
  // does.
  auto params = TRY(JsonParam(x.Params, 3));
  return run(
      "INSERT INTO controller_icon_xref (icon_uuid, controller_id, params) VALUES (?, ?, ?) "
      "ON DUPLICATE KEY UPDATE params = VALUES(params)",
      {x.IconUUID, Id(x.ControllerID), params});
}

// Removes all section links of the controller in one statement; the statement names only the link
// table, not the sections themselves.
Status MySQLAccessor::DeleteControllerSectionXrefs(int32_t controllerId) {
  return run("DELETE FROM controller_section_xref WHERE controller_id = ?", {Id(controllerId)});
}

Status MySQLAccessor::DeleteControllerRoomXrefs(int32_t controllerId) {
  return run("DELETE FROM controller_room_xref WHERE controller_id = ?", {Id(controllerId)});
}

Status MySQLAccessor::DeleteControllerIconXrefs(int32_t controllerId) {
  return run("DELETE FROM controller_icon_xref WHERE controller_id = ?", {Id(controllerId)});
}

// ---- joins ------------------------------------------------------------------------------------

Result<ControllerWithRooms> MySQLAccessor::GetControllerWithRooms(int32_t controllerId) {
  ControllerWithRooms out;
  // The cast assigns the Controller base part of out and leaves Rooms for the second query.
  // Reading the controller first means an unknown id returns its error before the join runs; the
  // join alone could not tell an unknown controller from one without rooms.
  static_cast<Controller&>(out) = TRY(row(kControllerHeads, "WHERE id = ?", {Id(controllerId)}));
  // linkedRows is a free function, so it has to be handed the pool and the template cache that the
  // member helpers reach on their own.
  auto db = TRY(pool());
  out.Rooms = TRY(linkedRows<ControllerRoom>(*db, templates_, kRooms, "controller_room_xref",
                                             "room_id", controllerId));
  return out;
}

Result<ControllerWithSections> MySQLAccessor::GetControllerWithSections(int32_t controllerId) {
  ControllerWithSections out;
  // Same order as in GetControllerWithRooms: the controller must be found first, so an empty
  // Sections means that it has no linked sections and not that it is missing.
  static_cast<Controller&>(out) = TRY(row(kControllerHeads, "WHERE id = ?", {Id(controllerId)}));
  auto db = TRY(pool());
  // The link table and its column must belong to the same table object, here kSections with
  // section_id, since the join matches that column against the table's id.
  out.Sections = TRY(linkedRows<ControllerSection>(
      *db, templates_, kSections, "controller_section_xref", "section_id", controllerId));
  return out;
}

}  // namespace zorian::storage
