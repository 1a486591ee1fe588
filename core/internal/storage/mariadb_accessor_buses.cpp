// MySQLAccessor: hardware buses.

#include "core/internal/storage/mariadb_accessor_reads.h"

namespace zorian::storage {

using namespace model;
using tables::kBuses;

Result<std::vector<HardwareBus>> MySQLAccessor::GetInterfaces() { return rows(kBuses); }

Result<std::vector<HardwareBus>> MySQLAccessor::GetInterfacesByType(const HardwareBusType& type) {
  return rows(kBuses, "WHERE type = ?", {type});
}

Result<HardwareBus> MySQLAccessor::GetInterfaceByID(int32_t busId) {
  return row(kBuses, "WHERE id = ?", {Id(busId)});
}

Result<int64_t> MySQLAccessor::AddInterface(const HardwareBus& b) {
  // The 4 is the one-based position of params among the bound values, after name, type and
  // is_default, so it has to follow any change in the column order.
  auto params = TRY(JsonParam(b.Params, 4));
  return insert("INSERT INTO hardware_bus (name, type, is_default, params) VALUES (?, ?, ?, ?)",
                {b.Name, b.Type, b.IsDefault, params});
}

// The default flag is never changed here.
Status MySQLAccessor::UpdateInterface(int32_t busId, const HardwareBus& b) {
  // With is_default left out of the SET list, params is bound third here, hence 3 instead of the 4
  // used on insert.
  auto params = TRY(JsonParam(b.Params, 3));
  return run("UPDATE hardware_bus SET name = ?, type = ?, params = ? WHERE id = ?",
             {b.Name, b.Type, params, Id(busId)});
}

Status MySQLAccessor::DeleteInterface(int32_t busId) {
  return run("DELETE FROM hardware_bus WHERE id = ?", {Id(busId)});
}

Result<HardwareBus> MySQLAccessor::GetDefaultRS485HardwareBus() {
  // IS TRUE rejects NULL as well as 0, so an unset flag never matches, and LIMIT 1 keeps the
  // result to a single row.
  return row(kBuses, "WHERE type = ? AND is_default IS TRUE LIMIT 1",
             {std::string(hardware_bus_type::RS485)});
}

}  // namespace zorian::storage
