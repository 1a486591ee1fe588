/*
 * Carries out changes to hardware buses in a fixed order: the store first, then the reload notice
 * to the transceiver, then the event log. A store error ends the call before anything is
 * announced. A failed notice is returned to the caller, but the stored change stays and no event
 * is logged. Reads go straight to the store.
 */
#include "core/internal/service/app/buses/hardware_bus_service_impl.h"

#include <nlohmann/json.hpp>

#include "core/internal/service/app/not_found.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::service::buses {
namespace {

// The bus parameters as the event log stores them: the same object as the
// bus's params column.
Dynamic ParamsValue(const model::HardwareBusParams& params) {
  Dynamic value;
  // A failed conversion gives an empty object instead of an error, because the change it describes
  // is already stored and announced.
  if (!jsoncodec::Decode(model::ToJson(params), value, "params")) return Dynamic(Dynamic::Map{});
  return value;
}

// The id is passed separately because bus.ID is whatever the caller put there and need not be the
// row's id.
logwriter::LogParameters ChangeParameters(int32_t id, const model::HardwareBus& bus) {
  return {{"id", Dynamic(Dynamic::Int{id})},
          {"name", Dynamic(bus.Name)},
          {"params", ParamsValue(bus.Params)}};
}

}  // namespace

HardwareBusServiceImpl::HardwareBusServiceImpl(storage::Accessor& dbAccessor,
                                               ZorianIPCService& ipcService,
                                               logwriter::Logger& eventLog)
    : dbAccessor_(dbAccessor), ipcService_(ipcService), eventLog_(eventLog) {}

AddedInterface HardwareBusServiceImpl::AddInterface(const model::HardwareBus& bus) {
  auto stored = dbAccessor_.AddInterface(bus);
  // Id 0 tells the caller that no row was created. When just the notice fails, the real id is
  // returned together with the error, because the row exists.
  if (!stored) return {0, fail(stored.error())};
  auto id = static_cast<int32_t>(*stored);
  if (auto notice = ipcService_.NotifyTransceiverBusChange(id, bus.Type); !notice)
    return {id, notice};
  eventLog_.Info(model::log_category::RS485, model::log_message_type::InterfaceCreated,
                 ChangeParameters(id, bus));
  return {id, ok()};
}

Status HardwareBusServiceImpl::DeleteInterface(int32_t id) {
  // Read before deleting: the notice needs the type, which is gone with the row. An unknown id
  // also ends here, before anything is announced.
  auto bus = TRY(dbAccessor_.GetInterfaceByID(id));
  TRY(dbAccessor_.DeleteInterface(id));
  TRY(ipcService_.NotifyTransceiverBusChange(id, bus.Type));
  eventLog_.Info(model::log_category::RS485, model::log_message_type::InterfaceDeleted,
                 {{"id", Dynamic(Dynamic::Int{id})}});
  return ok();
}

Result<model::HardwareBus> HardwareBusServiceImpl::GetInterfaceByID(int32_t id) {
  return MarkNotFound(dbAccessor_.GetInterfaceByID(id));
}

Result<std::vector<model::HardwareBus>> HardwareBusServiceImpl::GetInterfaces() {
  return dbAccessor_.GetInterfaces();
}

Result<std::vector<model::HardwareBus>> HardwareBusServiceImpl::GetInterfacesByType(
    const HardwareBusType& type) {
  return dbAccessor_.GetInterfacesByType(type);
}

Status HardwareBusServiceImpl::UpdateDefaultRS485Bus(const model::HardwareBus& bus) {
  model::HardwareBus wanted = bus;
  wanted.IsDefault = true;
  wanted.Type = hardware_bus_type::RS485;
  auto existing = dbAccessor_.GetDefaultRS485HardwareBus();
  // Only a missing row leads to a creation. Treating another store error the same way could add a
  // second default bus.
  if (!existing && is(existing.error(), storage::ErrNoRows)) {
    // The fixed name applies on creation; an update keeps the name the caller gave.
    wanted.Name = kDefaultRS485BusName;
    return AddInterface(wanted).Error;
  }
  if (!existing) return fail(existing.error());
  // Uses the id of the existing default and ignores the one in `bus`.
  return UpdateInterface(existing->ID, wanted);
}

Status HardwareBusServiceImpl::UpdateInterface(int32_t id, const model::HardwareBus& bus) {
  // The bus named by the caller's id is the one changed, so it is also the one
  // the transceiver reloads and the event log names; the record's own ID may
  // be missing or name another bus.
  TRY(dbAccessor_.UpdateInterface(id, bus));
  TRY(ipcService_.NotifyTransceiverBusChange(id, bus.Type));
  eventLog_.Info(model::log_category::RS485, model::log_message_type::InterfaceChanged,
                 ChangeParameters(id, bus));
  return ok();
}

}  // namespace zorian::service::buses
