#pragma once
// ModbusRTUService: one loaded RS485 bus. It schedules the devices of the
// bus's instances (one task per scheduled query), lets one transaction at a
// time use the bus, turns each transaction's registers into the query's
// input values and hands them to the instance, and runs single queries on
// demand for commands.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "transceiver-common/lifecycle/backlog.h"
#include "transceiver-common/records/records.h"
#include "transceiver-rs485/dispatcher/dispatcher.h"

namespace zorian::rs485 {

struct ModbusQueryInputValue {
  std::string InputValue;  // input-value name
  std::string Transform;   // expression over "_<address>"
};

struct ModbusQuery {
  int MinimalInterval = 0;  // milliseconds, from the template
  std::vector<ModbusQueryInputValue> InputValues;
  uint8_t Function = 0;
  uint16_t RegisterAddress = 0;
  uint16_t RegistersQuantity = 0;
  int Interval = 0;  // milliseconds, as planned
  bool Scheduled = false;
};

struct ModbusDevice {
  int DeviceID = 0;  // the instance ID
  uint8_t SlaveID = 0;
  std::vector<ModbusQuery> Queries;
};

// The instance's inbox: every transaction's results for that instance.
using QueryResults = transceiver::Backlog<transceiver::QueryResult>;

class ModbusRTUService {
 public:
  virtual ~ModbusRTUService() = default;
  virtual RS485ModbusStatus GetStatus() = 0;
  virtual bool HasDevice(int instanceID) = 0;
  // Runs one query now. Reads ignore `params`; writes take a list of
  // numbers, one register value each.
  virtual Result<List<transceiver::InputValue>> PerformQuery(int instanceID,
                                                             const ModbusQuery& query,
                                                             const Dynamic& params) = 0;
  // Replaces a device of the same ID.
  virtual Status ScheduleDevice(ModbusDevice device, std::shared_ptr<QueryResults> results) = 0;
  virtual void StopAll() = 0;
  virtual Status StopDevice(int instanceID) = 0;
};

}  // namespace zorian::rs485
