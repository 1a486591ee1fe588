/*
 * Computes the checksum one byte at a time with a 256-entry table built at compile time.
 */
#include "transceiver-rs485/modbusrtu/crc16_modbus.h"

#include <array>

namespace zorian::rs485 {
namespace {

constexpr std::array<uint16_t, 256> makeTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr auto kTable = makeTable();

}  // namespace

uint16_t CRC16Modbus(const uint8_t* data, size_t size) {
  uint16_t crc = 0xFFFF;
  // One zero byte gives 0x00FF ^ kTable[0xFF] = 0x40BF; with size 0, data is not read.
  for (size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFF];
  return crc;
}

}  // namespace zorian::rs485
