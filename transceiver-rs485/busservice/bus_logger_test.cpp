/*
 * Checks how a frame line is cut into direction and data, and that BusLogger forwards such a line
 * with its bus label.
 */
#include "transceiver-rs485/busservice/bus_logger.h"

#include <gtest/gtest.h>

#include "transceiver-rs485/busservice/recording_forwarder.h"

namespace zorian::rs485 {
namespace {

// The trailing newline is not a blank, so it stays on the last word and shows up in the data.
// "modbus: sending" has two words, one short of the three needed, and gives nothing.
TEST(ParseFrameLineTest, DirectionAndDataOfEachLineKind) {
  struct Case {
    std::string line;
    std::optional<FrameTrace> want;
  } cases[] = {
      {"modbus: sending 01 03 00 64 00 02 85 d4\n", FrameTrace{"-->", "01 03 00 64 00 02 85 d4\n"}},
      {"modbus: received 01 03 04 00 01 00 02 2a 32\n",
       FrameTrace{"<--", "01 03 04 00 01 00 02 2a 32\n"}},
      {"modbus: closing connection due to idle timeout: 1m0s\n",
       FrameTrace{"?-?", "closing connection due to idle timeout: 1m0s\n"}},
      // An empty second word (two blanks) is neither direction.
      {"modbus:  x y\n", FrameTrace{"?-?", " x y\n"}},
      {"modbus: sending\n", std::nullopt},
      {"serial: opened /dev/ttyUSB0\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFrameLine(c.line), c.want) << c.line;
}

TEST(BusLoggerTest, FrameLinesReachTheForwarderWithTheBusText) {
  RecordingForwarder forwarder;
  BusLogger logger(7, "main", forwarder);
  // Two lines are written but one record is expected: the second line lacks the "modbus" prefix.
  logger.Write("modbus: sending 01 03\n");
  logger.Write("not a frame\n");
  EXPECT_EQ(forwarder.Records(),
            (std::vector<RecordingForwarder::Record>{{"modbusRTU", "-->", "7 (main)", "01 03\n"}}));
}

}  // namespace
}  // namespace zorian::rs485
