#pragma once
// One device's Modbus operations as the RS485 daemon asks for them: a
// function code, a first address, a count and (for writes) the values; the
// answer as 16-bit words keyed by address. Failures of a transaction come
// back as ModbusError (see modbus_error.h); wrong arguments as the daemon's
// error values (rs485_errors.h). On every failure the map is empty.

#include <cstdint>
#include <map>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::rs485 {

using RegisterMap = std::map<int, uint16_t>;

class ModbusRTUClient {
 public:
  virtual ~ModbusRTUClient() = default;
  // Functions 1 (coils), 2 (discrete inputs), 3 (holding registers) and 4
  // (input registers). Registers map one to one; coils and discrete inputs
  // come as groups of 16 under address + i, the group's first eight in the
  // high byte (bit 8 the first), the next eight in the low byte.
  virtual Result<RegisterMap> ReadValue(uint8_t function, uint16_t address, uint16_t count) = 0;
  // Functions 5, 6, 15 and 16; the map holds the values as given.
  virtual Result<RegisterMap> WriteValue(uint8_t function, uint16_t address, uint16_t count,
                                         const std::vector<uint16_t>& values) = 0;
  // Declared for a masked register write that nothing asks for.
  virtual Result<RegisterMap> WriteValueMasked(uint8_t function, uint16_t address, uint16_t count,
                                               const std::vector<uint16_t>& values,
                                               const std::vector<uint16_t>& mask) = 0;
};

}  // namespace zorian::rs485
