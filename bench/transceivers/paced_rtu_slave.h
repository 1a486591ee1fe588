#pragma once
// PacedRTUSlave: a Modbus RTU slave on a pseudo-terminal that answers as
// fast as a real RS485 line would let it, and no faster.
//
// A pty moves bytes at once, whatever the baud rate, so the line is
// modelled: a read request (function 3 or 4) is answered only after the
// request's own wire time, the 3.5-character silence that ends it, and the
// answer's wire time. What the master adds on top of that is what the
// benchmark measures.
//
// Threads: one of its own reading the pty's master side; counters are
// atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/pkg/errors/error.h"

namespace zorian::bench {

// One character on the wire: start bit, 8 data bits, parity, stop bit.
inline constexpr int kBitsPerCharacter = 11;

std::chrono::nanoseconds CharacterTime(int baud);
// 3.5 characters, and 1.75 ms above 19,200 baud.
std::chrono::nanoseconds FrameSilenceAt(int baud);
// Request and answer of a read of `registers` registers, each on the wire,
// and the two silences around them: the fastest one transaction can be.
std::chrono::nanoseconds TheoreticalTransaction(int baud, int registers);

class PacedRTUSlave {
 public:
  static Result<std::unique_ptr<PacedRTUSlave>> Start(int baud, std::set<uint8_t> slaveIDs);
  ~PacedRTUSlave();
  PacedRTUSlave(const PacedRTUSlave&) = delete;
  PacedRTUSlave& operator=(const PacedRTUSlave&) = delete;

  // The serial device the master opens.
  const std::string& DevicePath() const { return path_; }
  uint64_t Answered() const { return answered_.load(); }
  // From now on requests are heard but never answered.
  void Mute() { muted_ = true; }

 private:
  PacedRTUSlave() = default;
  void run();

  int baud_ = 0;
  std::set<uint8_t> slaveIDs_;
  int masterFd_ = -1;
  int slaveFd_ = -1;  // kept open so the pty lives while the master reopens it
  std::string path_;
  std::atomic<uint64_t> answered_{0};
  std::atomic<bool> muted_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A Modbus RTU read request frame with its CRC.
std::string ReadRequest(uint8_t slave, uint8_t function, uint16_t address, uint16_t count);

}  // namespace zorian::bench
