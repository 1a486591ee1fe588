#pragma once
// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF, no final XOR),
// table driven. An RTU frame carries it low byte first. Not the secure
// element's CRC16 in core/pkg/genericvalue, which starts from zero.

#include <cstddef>
#include <cstdint>

namespace zorian::rs485 {

uint16_t CRC16Modbus(const uint8_t* data, size_t size);

}  // namespace zorian::rs485
