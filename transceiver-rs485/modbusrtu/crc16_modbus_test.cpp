#include "transceiver-rs485/modbusrtu/crc16_modbus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorian::rs485 {
namespace {

TEST(CRC16Modbus, KnownFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint16_t crc;
  } cases[] = {
      {"check string", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},
      // A read of ten holding registers from slave 1, sent as C5 CD.
      {"read request", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},
      {"empty", {}, 0xFFFF},
      // The secure element's CRC starts from zero and gives 0 here.
      {"one zero byte", {0x00}, 0x40BF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CRC16Modbus(c.data.data(), c.data.size()), c.crc);
  }
}

}  // namespace
}  // namespace zorian::rs485
