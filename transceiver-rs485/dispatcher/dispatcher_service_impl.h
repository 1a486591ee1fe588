#pragma once
// DispatcherServiceImpl: the RS485 daemon's buses and scheduled instances.
//
// A bus is loaded from the core's record: its serial device is worked out
// (the on-board port, or the USB adapter its port path names), the board's
// terminator and A/B-swap lines are set when the bus is local, and a bus
// service is built for it. An instance is loaded with its template: its
// queries are planned, its device is scheduled on its bus and its instance
// task turns input values into output values and states.
//
// States and output values of every instance go, in the order they were
// computed, into one backlog (1024 entries, the oldest dropped with a
// warning) that one sender thread posts to the core; nothing that reads the
// bus ever waits for the core.
//
// Threads: the sender; REST requests call in concurrently. Reloads and
// loads are serialised by reloadMutex_; mutex_ guards the two maps and is
// never held across a bus transaction or a call to the core.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/pkg/dto/wire_records.h"
#include "core/pkg/gpio/gpio_lines.h"
#include "transceiver-common/coreclient/zorian_logger.h"
#include "transceiver-common/coreclient/zorian_service.h"
#include "transceiver-common/instance/core_poster.h"
#include "transceiver-common/instance/instance_task.h"
#include "transceiver-rs485/busservice/modbus_rtu_service.h"
#include "transceiver-rs485/dispatcher/dispatcher.h"
#include "transceiver-rs485/modbusrtu/serial_line.h"
#include "transceiver-rs485/usbserial/usb_serial_service.h"

namespace zorian::rs485 {

struct DispatcherOptions {
  // The serial device that the port path "onboard" stands for.
  std::string onboardDevice = "/dev/ttyAMA0";
  size_t postBacklog = 1024;
};

class DispatcherServiceImpl : public Dispatcher {
 public:
  // Everything handed in must outlive the dispatcher.
  DispatcherServiceImpl(transceiver::ZorianService& core, USBSerialService& usbSerial,
                        transceiver::ZorianLogger& forwarder, GpioLines& gpio, SerialLines& lines,
                        DispatcherOptions options = {});
  ~DispatcherServiceImpl() override;
  DispatcherServiceImpl(const DispatcherServiceImpl&) = delete;
  DispatcherServiceImpl& operator=(const DispatcherServiceImpl&) = delete;

  TransceiverStatus GetTransceiverStatus() override;
  Result<List<transceiver::InputValue>> PerformInstanceCommand(int instanceID,
                                                               const std::string& commandName,
                                                               const Dynamic& params) override;
  Status ReloadAllBuses() override;
  Status ReloadAllInstances() override;
  Status ReloadBus(int busID) override;
  Status ReloadInstance(int instanceID) override;
  void Stop() override;
  void UnloadAll() override;

 private:
  struct ScheduledInstance {
    dto::InstanceDTO instance;
    std::shared_ptr<ModbusRTUService> bus;
    std::unique_ptr<transceiver::InstanceTask> task;
  };
  // The callers below hold reloadMutex_.
  Status loadBus(int busID);
  Status ensureBus(int busID);
  Status removeBus(int busID);
  Result<std::string> getBusAddress(const dto::HardwareBusDTO& bus);
  Status loadInstance(int instanceID);
  Status removeInstance(int instanceID);
  Status reloadInstance(int instanceID);
  Status reloadBus(int busID);
  Status reloadInstancesForBus(int busID);
  void stopInstance(ScheduledInstance& instance);

  transceiver::ZorianService& core_;
  USBSerialService& usbSerial_;
  transceiver::ZorianLogger& forwarder_;
  GpioLines& gpio_;
  SerialLines& lines_;
  const DispatcherOptions options_;

  std::mutex reloadMutex_;  // serialises loads, reloads and the stop
  std::mutex mutex_;        // guards buses_ and instances_
  std::map<int, std::shared_ptr<ModbusRTUService>> buses_;
  std::map<int, std::shared_ptr<ScheduledInstance>> instances_;

  transceiver::CorePoster poster_;
};

// Drives a bus line to `flag` ("high") or its inverse ("low"); any other
// polarity fails before the line is looked up.
Status SetBusLine(GpioLines& gpio, const std::string& lineName, bool flag,
                  const std::string& polarity, const std::string& missingText);

}  // namespace zorian::rs485
