#pragma once
// BusLogger: turns the frame lines of one bus ("modbus: sending 01 03 ...")
// into bus-traffic records for the core. Each line is logged at trace level
// and handed to the trace forwarder, which queues it and posts it from its
// own thread: the bus lock, under which the lines are written, is never
// held across a request to the core.

#include <string>
#include <string_view>

#include "transceiver-common/coreclient/zorian_logger.h"

namespace zorian::rs485 {

// Direction ("-->", "<--" or "?-?") and data of one frame line; nothing
// for a line that is not a frame line.
struct FrameTrace {
  std::string direction;
  std::string data;
  bool operator==(const FrameTrace&) const = default;
};
std::optional<FrameTrace> ParseFrameLine(std::string_view line);

class BusLogger {
 public:
  // `forwarder` must outlive every line written (the shell builds it first
  // and tears it down last).
  BusLogger(int busID, std::string busName, transceiver::ZorianLogger& forwarder);

  // Accepts every line; nothing here fails a transaction.
  void Write(std::string_view line);

 private:
  const int busID_;
  const std::string busName_;
  transceiver::ZorianLogger& forwarder_;
};

}  // namespace zorian::rs485
