#pragma once
// One Modbus TCP device as the TCP daemon's services ask for it: a function
// code, a first address, a count and (for writes) the values; the answer as
// 16-bit words keyed by address. Failures of a transaction come back as a
// ModbusError (core/pkg/modbuserror); wrong arguments as the daemon's error
// values (tcp_errors.h). On every failure the map is empty.

#include <cstdint>
#include <map>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::tcp {

using RegisterMap = std::map<int, uint16_t>;

class ModbusClient {
 public:
  virtual ~ModbusClient() = default;
  // Functions 1 (coils), 2 (discrete inputs), 3 (holding registers) and 4
  // (input registers). The answer's data bytes become words two at a time,
  // the first byte high; word i is stored under address + i. So registers
  // map one to one, and coils come packed: coil 0 in the lowest bit of the
  // first byte, which is the high byte of the first word; an odd last byte
  // makes a word whose low byte is 0.
  virtual Result<RegisterMap> ReadValue(uint8_t function, uint16_t address, uint16_t count) = 0;
  // Functions 5, 6, 15 and 16; the map holds the values written under
  // address + i.
  virtual Result<RegisterMap> WriteValue(uint8_t function, uint16_t address, uint16_t count,
                                         const std::vector<uint16_t>& values) = 0;
  // Masked register writes are not supported: fails without touching the
  // device.
  virtual Result<std::vector<uint16_t>> WriteValueMasked(uint8_t function, uint16_t address,
                                                         uint16_t count,
                                                         const std::vector<uint16_t>& values,
                                                         const std::vector<uint16_t>& mask) = 0;
};

}  // namespace zorian::tcp
