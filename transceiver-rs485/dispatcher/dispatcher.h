#pragma once
// Dispatcher: the RS485 daemon's central service as the shell and the REST
// API drive it: the buses and their scheduled instances, commands, reloads
// and the stop.

#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "transceiver-common/records/records.h"

namespace zorian::rs485 {

struct TransceiverStatusScheduledDevice {
  int ID = 0;  // "id"
  bool operator==(const TransceiverStatusScheduledDevice&) const = default;
};

// One loaded bus as its bus service reports it.
struct RS485ModbusStatus {
  std::string Status;                                                // "status"
  std::string Error;                                                 // "error"
  std::string BusName;                                               // "busName"
  int BusID = 0;                                                     // "busId"
  std::string BusAddress;                                            // "busAddress"
  std::string BusPortPath;                                           // "busPortPath"
  std::vector<TransceiverStatusScheduledDevice> ScheduledInstances;  // "scheduledInstances"
  bool operator==(const RS485ModbusStatus&) const = default;
};

struct TransceiverStatus {
  std::string Status;                             // "status"
  std::vector<RS485ModbusStatus> RS485ModbusRTU;  // "RS485ModbusRTU"
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual TransceiverStatus GetTransceiverStatus() = 0;
  // Runs a template command; `params` is the command body's list. No list
  // (null) when the command read nothing.
  virtual Result<List<transceiver::InputValue>> PerformInstanceCommand(
      int instanceID, const std::string& commandName, const Dynamic& params) = 0;
  // Drops every bus, then loads every RS485 bus of the core with its
  // instances.
  virtual Status ReloadAllBuses() = 0;
  virtual Status ReloadAllInstances() = 0;
  virtual Status ReloadBus(int busID) = 0;
  virtual Status ReloadInstance(int instanceID) = 0;
  // Unloads every instance and ends the dispatcher's task.
  virtual void Stop() = 0;
  virtual void UnloadAll() = 0;
};

}  // namespace zorian::rs485
