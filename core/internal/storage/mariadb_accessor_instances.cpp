// MySQLAccessor: device instances, each with the frozen copy of its
// template and its configuration.

#include "core/internal/storage/mariadb_accessor_reads.h"

namespace zorian::storage {

using namespace model;
using tables::kInstances;

Result<std::vector<Instance>> MySQLAccessor::GetInstances(std::optional<int32_t> busId,
                                                          const ConnectorType& connector) {
  // The bus takes precedence: with bus 3 and a connector both given, only hardware_bus_id = 3 is
  // applied and the connector is ignored. An empty connector means no filter, so all instances are
  // returned.
  if (busId) return rows(kInstances, "WHERE hardware_bus_id = ?", {Id(*busId)});
  if (!connector.empty())
    return rows(kInstances, "WHERE JSON_VALUE(configuration, '$.activeConnector') = ?",
                {connector});
  return rows(kInstances);
}

Result<Instance> MySQLAccessor::GetInstanceByID(int32_t instanceId) {
  return row(kInstances, "WHERE id = ?", {Id(instanceId)});
}

Result<Instance> MySQLAccessor::AddInstance(const Instance& i) {
  // The numbers 1 and 2 are the places of the two JSON texts among the bound values.
  auto data = TRY(JsonParam(i.Device, 1));
  auto config = TRY(JsonParam(i.Configuration, 2));
  const int64_t newId =
      TRY(insert("INSERT INTO instance (device_data, configuration, state_id, device_uuid, "
                 "room_id, hardware_bus_id) VALUES (?, ?, ?, ?, ?, ?)",
                 {data, config, Id(i.StateID), OptionalParam(i.DeviceUUID), OptionalParam(i.RoomID),
                  OptionalParam(i.HardwareBusID)}));
  // Reading the row back returns the instance as stored, with its new id.
  return GetInstanceByID(static_cast<int32_t>(newId));
}

Status MySQLAccessor::UpdateInstanceConfiguration(int32_t instanceId,
                                                  const InstanceConfiguration& config) {
  // The configuration and room_id come from the same argument and are set in one statement, so the
  // column cannot lag behind the configuration. The device copy and state are left alone.
  auto json = TRY(JsonParam(config, 1));
  return run("UPDATE instance SET configuration = ?, room_id = ? WHERE id = ?",
             {json, Id(config.RoomID), Id(instanceId)});
}

Status MySQLAccessor::UpdateInstanceState(int32_t instanceId, int32_t state) {
  return run("UPDATE instance SET state_id = ? WHERE id = ?", {Id(state), Id(instanceId)});
}

Status MySQLAccessor::DeleteInstanceByID(int32_t instanceId) {
  return run("DELETE FROM instance WHERE id = ?", {Id(instanceId)});
}

}  // namespace zorian::storage
