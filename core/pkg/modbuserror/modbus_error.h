#pragma once
// The Modbus daemons' record of a failed transaction (RTU on RS485, Modbus
// TCP): what kind of failure it was (the services turn "exception" into the
// device state -2 and everything else into -1), the device's exception code,
// and the Modbus layer's own failure.
//
// A ModbusError travels as an ordinary Error whose text is
// "modbus error: <type>: <layer failure>"; AsModbusError finds the record
// again anywhere in a wrapped chain, by identity and never by text.

#include <optional>
#include <string>

#include "core/pkg/errors/error.h"

namespace zorian {

struct ModbusError {
  // "exception", "timeout", "crc-error" (RTU), "connection-refused" (TCP) or
  // "unknown"
  std::string ErrorType;
  int ExceptionCode = 0;  // the slave's code for "exception", else 0
  Error OriginalError;

  Error ToError() const;
};

std::optional<ModbusError> AsModbusError(const Error& err);

}  // namespace zorian
