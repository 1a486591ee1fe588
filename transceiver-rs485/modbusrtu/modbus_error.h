#pragma once
// The RS485 daemon's record of a failed Modbus transaction: what kind of
// failure it was (the bus service turns "exception" into the device state -2
// and everything else into -1), the slave's exception code, and the Modbus
// layer's own failure.
//
// A ModbusError travels as an ordinary Error whose text is
// "modbus error: <type>: <layer failure>"; AsModbusError finds the record
// again anywhere in a wrapped chain, by identity and never by text.

#include <optional>
#include <string>

#include "core/pkg/errors/error.h"

namespace zorian::rs485 {

struct ModbusError {
  std::string ErrorType;  // "exception", "timeout", "crc-error" or "unknown"
  int ExceptionCode = 0;  // the slave's code for "exception", else 0
  Error OriginalError;

  Error ToError() const;
};

std::optional<ModbusError> AsModbusError(const Error& err);

}  // namespace zorian::rs485
