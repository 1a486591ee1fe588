#pragma once
// HardwareBusServiceImpl: buses in the relational store, reload notices to
// the transceiver daemon of the bus's type, and one event-log entry per
// change (category "rs485" for every type). No state of its own; the store
// serialises concurrent calls.

#include "core/internal/logwriter/logger.h"
#include "core/internal/service/hardware_bus_service.h"
#include "core/internal/service/zorian_ipc_service.h"
#include "core/internal/storage/accessor.h"

namespace zorian::service::buses {

// The name given to the default RS485 bus when it is created.
inline constexpr const char* kDefaultRS485BusName = "Default RS485";

class HardwareBusServiceImpl final : public HardwareBusService {
 public:
  // All three must outlive the service.
  HardwareBusServiceImpl(storage::Accessor& dbAccessor, ZorianIPCService& ipcService,
                         logwriter::Logger& eventLog);

  AddedInterface AddInterface(const model::HardwareBus& bus) override;
  Status DeleteInterface(int32_t id) override;
  Result<model::HardwareBus> GetInterfaceByID(int32_t id) override;
  Result<std::vector<model::HardwareBus>> GetInterfaces() override;
  Result<std::vector<model::HardwareBus>> GetInterfacesByType(const HardwareBusType& type) override;
  Status UpdateDefaultRS485Bus(const model::HardwareBus& bus) override;
  Status UpdateInterface(int32_t id, const model::HardwareBus& bus) override;

 private:
  storage::Accessor& dbAccessor_;
  ZorianIPCService& ipcService_;
  logwriter::Logger& eventLog_;
};

}  // namespace zorian::service::buses
