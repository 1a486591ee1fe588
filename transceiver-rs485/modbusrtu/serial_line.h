#pragma once
// One serial device (a device path) shared by every bus and every device
// client that names it, so that two transactions never put their frames on
// the wire at the same time.
//
// A SerialLine owns the open file, the lock that admits one exchange at a
// time, and the idle close: the port is opened by the first exchange and
// closed again when no exchange came for the idle time. Each exchange flushes
// stale input, waits until the line has been silent for 3.5 characters,
// sends the request and reads exactly the answer's expected length (or an
// exception answer's) within the read time-out. After an exchange whose
// answer did not come or was refused, the next request waits until the line
// has been quiet for the settle time, so the rest of a garbled answer or a
// late one is dropped instead of being read as the answer to that request.
// (An RTU answer carries nothing that names its request: a late answer of
// the same shape that comes after the settle time cannot be told apart.)
//
// Threads: exchanges come from any thread and are serialised by lineLock_
// (recursive, so a bus may hold it across a whole exchange and its frame
// log); the idle timer's thread takes it to close the port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/idletimer/idle_timer.h"
#include "transceiver-rs485/modbusrtu/serial_settings.h"

namespace zorian::rs485 {

// Receives the frame lines ("modbus: sending 01 03 ...\n"). The idle-close
// line may come after the bus that wrote last is gone, so a FrameLog owns
// whatever it uses.
using FrameLog = std::function<void(std::string_view line)>;

struct SerialLineOptions {
  std::chrono::milliseconds readTimeout{std::chrono::seconds(3)};
  std::chrono::milliseconds idleClose{std::chrono::seconds(60)};
  std::chrono::milliseconds settleAfterFailure{500};
  // Empty: a ThreadIdleTimer per line.
  IdleTimerFactory timers;
};

// Expected answer of one request: the RTU frame's length when the slave
// answers normally, and the function code whose exception answer (function
// + 0x80, 5 bytes) ends the frame early.
struct AnswerShape {
  uint8_t function = 0;
  size_t frameLength = 0;
};

class SerialLine {
 public:
  SerialLine(std::string path, SerialLineOptions options);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  const std::string& Path() const { return path_; }

  // The line's lock; Exchange takes it as well.
  std::recursive_mutex& Lock() { return lineLock_; }

  // Sends one whole RTU frame and returns the answer frame as read (CRC not
  // yet checked). Opens the port with `settings` when it is closed, and
  // re-applies them when the last exchange used others.
  Result<std::vector<uint8_t>> Exchange(const SerialSettings& settings,
                                        const std::vector<uint8_t>& request, AnswerShape answer,
                                        const FrameLog& log);

  // The answer of the last exchange was refused after it was read (CRC,
  // slave address, function); call with Lock() held.
  void MarkUnsettled() { unsettled_ = true; }

  bool IsOpen();

 private:
  Status open(const SerialSettings& settings);
  void close();
  Status awaitSilence(std::chrono::microseconds silence);
  Status writeAll(const std::vector<uint8_t>& frame);
  Result<std::vector<uint8_t>> readAnswer(AnswerShape answer, const FrameLog& log);
  void onIdle(uint64_t generation);

  const std::string path_;
  const SerialLineOptions options_;
  std::recursive_mutex lineLock_;
  int fd_ = -1;                            // guarded by lineLock_
  std::optional<SerialSettings> applied_;  // guarded by lineLock_
  uint64_t generation_ = 0;                // guarded by lineLock_
  bool unsettled_ = false;                 // guarded by lineLock_
  FrameLog idleLog_;                       // guarded by lineLock_
  std::unique_ptr<IdleTimer> idleTimer_;   // last member: stopped first
};

// The process's serial lines by device path: two buses (or two device
// clients) that name one path share one SerialLine. Thread-safe.
class SerialLines {
 public:
  explicit SerialLines(SerialLineOptions options = {});
  std::shared_ptr<SerialLine> Get(const std::string& path);

 private:
  const SerialLineOptions options_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<SerialLine>> lines_;
};

// "01 03 00 64" (lower-case pairs, one blank between).
std::string HexBytes(const uint8_t* data, size_t size);

}  // namespace zorian::rs485
