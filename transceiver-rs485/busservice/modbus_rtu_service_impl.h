#pragma once
// ModbusRTUServiceImpl: one RS485 bus over our RTU master.
//
// The bus's transport is built with the service and shares the serial line
// (and its lock) of its device path with every other bus that names the
// same path; the port opens with the first transaction and closes itself
// after the idle time. Every transaction runs under that lock, frame lines
// included; the lines only queue bus-traffic records (BusLogger), so no
// request to the core is ever made under the lock.
//
// Threads: one per scheduled query. A query task fires every Interval
// counted from its start; while a run is in progress at most one tick
// waits for it and later ones are dropped. A stopped device's tasks finish
// the transaction in progress and end; they are joined when the next device
// is scheduled or stopped, and at the latest by the destructor. Results go
// to the instance's inbox, which never blocks (a closed inbox drops them).
// `devices_` is guarded by mutex_; everything else is set at construction.

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/pkg/dto/wire_records.h"
#include "transceiver-common/coreclient/zorian_logger.h"
#include "transceiver-common/lifecycle/cancel_token.h"
#include "transceiver-rs485/busservice/bus_logger.h"
#include "transceiver-rs485/busservice/modbus_rtu_service.h"
#include "transceiver-rs485/modbusrtu/modbus_rtu_client.h"
#include "transceiver-rs485/modbusrtu/rtu_transport.h"
#include "transceiver-rs485/modbusrtu/serial_line.h"

namespace zorian::rs485 {

// Where scheduled queries report their failures (the dispatcher logs them).
using QueryErrorSink = std::function<void(const Error&)>;

class ModbusRTUServiceImpl : public ModbusRTUService {
 public:
  // `lines` and `forwarder` must outlive the service.
  ModbusRTUServiceImpl(dto::HardwareBusDTO bus, std::string busAddress, SerialLines& lines,
                       transceiver::ZorianLogger& forwarder, QueryErrorSink errors);
  ~ModbusRTUServiceImpl() override;
  ModbusRTUServiceImpl(const ModbusRTUServiceImpl&) = delete;
  ModbusRTUServiceImpl& operator=(const ModbusRTUServiceImpl&) = delete;

  RS485ModbusStatus GetStatus() override;
  bool HasDevice(int instanceID) override;
  Result<List<transceiver::InputValue>> PerformQuery(int instanceID, const ModbusQuery& query,
                                                     const Dynamic& params) override;
  Status ScheduleDevice(ModbusDevice device, std::shared_ptr<QueryResults> results) override;
  void StopAll() override;
  Status StopDevice(int instanceID) override;

 private:
  struct ScheduledDevice {
    ModbusDevice device;
    std::shared_ptr<ModbusRTUClient> client;
    std::shared_ptr<QueryResults> results;
    std::shared_ptr<transceiver::CancelToken> stop;
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Result<List<transceiver::InputValue>> performQuery(const ScheduledDevice& device,
                                                     const ModbusQuery& query,
                                                     const std::vector<uint16_t>& values);
  void queryRoutine(std::shared_ptr<ScheduledDevice> device, ModbusQuery query);
  // Closes the device's stop queue; call with mutex_ held.
  void stopLocked(const ScheduledDevice& device);
  // Joins tasks that have ended; call with mutex_ held.
  void reapLocked();

  const dto::HardwareBusDTO bus_;
  const std::string busAddress_;
  const QueryErrorSink errors_;
  const std::shared_ptr<BusLogger> busLogger_;
  const std::shared_ptr<RTUTransport> transporter_;

  std::mutex mutex_;  // guards devices_ and tasks_
  std::map<int, std::shared_ptr<ScheduledDevice>> devices_;
  std::list<Task> tasks_;
};

// Write parameters as register values: a list of finite numbers within
// -32768..65535, each truncated toward zero, negatives as two's complement.
Result<std::vector<uint16_t>> RegisterValues(const Dynamic& params);

}  // namespace zorian::rs485
