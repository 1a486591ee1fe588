/*
 * Plays a Modbus RTU slave on a pseudo-terminal and holds each answer back until a real line could
 * have delivered it. Start opens the terminal and launches a thread in run, which gathers bytes,
 * picks out valid read requests, sleeps until the computed moment and writes the answer. The
 * timing helpers serve both run and the theoretical rate, so the two rest on the same model.
 */
#include "bench/transceivers/paced_rtu_slave.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zorian::bench {
namespace {

// The Modbus CRC, worked bit by bit from the low end, with 0xA001 as the reflected polynomial.
uint16_t crc16(const uint8_t* data, size_t size) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// The low byte goes first, the reverse of the other 16-bit fields; run reads the request's CRC in
// the same order.
void appendCRC(std::vector<uint8_t>& frame) {
  uint16_t crc = crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// The time is absolute, so a sleep resumed after a signal still ends at the same moment, and one
// already past returns at once.
void sleepUntil(const timespec& at) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Carries whole seconds so that tv_nsec stays below one second: 900,000,000 plus 200,000,000 ns
// gives one more second and 100,000,000 ns.
timespec addNanos(timespec t, std::chrono::nanoseconds d) {
  long long ns = t.tv_nsec + d.count();
  t.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return t;
}

}  // namespace

// Rounded down to whole nanoseconds: 1,145,833 at 9,600 baud and 95,486 at 115,200. The baud rate
// must not be 0.
std::chrono::nanoseconds CharacterTime(int baud) {
  return std::chrono::nanoseconds(1'000'000'000LL * kBitsPerCharacter / baud);
}

std::chrono::nanoseconds FrameSilenceAt(int baud) {
  if (baud > 19200) return std::chrono::microseconds(1750);
  return CharacterTime(baud) * 7 / 2;
}

// For 2 registers at 115,200 baud this is 17 characters and two silences of 1.75 ms, about 5.12 ms
// or 195 transactions a second.
std::chrono::nanoseconds TheoreticalTransaction(int baud, int registers) {
  const int request = 8;                  // slave, function, address, count, CRC
  const int answer = 5 + 2 * registers;   // slave, function, byte count, data, CRC
  return CharacterTime(baud) * (request + answer) + 2 * FrameSilenceAt(baud);
}

std::string ReadRequest(uint8_t slave, uint8_t function, uint16_t address, uint16_t count) {
  std::vector<uint8_t> frame{slave,
                             function,
                             static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address & 0xFF),
                             static_cast<uint8_t>(count >> 8),
                             static_cast<uint8_t>(count & 0xFF)};
  appendCRC(frame);
  return std::string(frame.begin(), frame.end());
}

Result<std::unique_ptr<PacedRTUSlave>> PacedRTUSlave::Start(int baud, std::set<uint8_t> slaveIDs) {
  std::unique_ptr<PacedRTUSlave> slave(new PacedRTUSlave());
  slave->baud_ = baud;
  slave->slaveIDs_ = std::move(slaveIDs);
  char name[128] = {};
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&slave->masterFd_, &slave->slaveFd_, name, &raw, nullptr) != 0) {
    return failf("openpty: {}", std::strerror(errno));
  }
  slave->path_ = name;
  // Started last, because run reads the baud rate, IDs and descriptor without a lock. The raw
  // pointer stays valid as the unique_ptr moves, and the destructor joins the thread.
  slave->thread_ = std::thread([s = slave.get()] { s->run(); });
  return slave;
}

PacedRTUSlave::~PacedRTUSlave() {
  // The thread must end before the descriptors it uses are closed. Its poll waits at most 50 ms,
  // so an idle thread sees the flag soon.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (masterFd_ >= 0) ::close(masterFd_);
  if (slaveFd_ >= 0) ::close(slaveFd_);
}

void PacedRTUSlave::run() {
  const auto character = CharacterTime(baud_);
  const auto silence = FrameSilenceAt(baud_);
  std::vector<uint8_t> pending;
  uint8_t buffer[512];
  while (!stop_) {
    pollfd p{masterFd_, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (n <= 0) continue;
    timespec heard{};
    clock_gettime(CLOCK_MONOTONIC, &heard);
    ssize_t got = ::read(masterFd_, buffer, sizeof buffer);
    if (got <= 0) continue;
    // A request may arrive in pieces, so leftover bytes wait here for the next read.
    pending.insert(pending.end(), buffer, buffer + got);
    // Requests are 8 bytes; anything that does not parse as one is noise
    // and dropped byte by byte.
    while (pending.size() >= 8) {
      const uint8_t slave = pending[0];
      const uint8_t function = pending[1];
      const uint16_t crc = static_cast<uint16_t>(pending[6] | (pending[7] << 8));
      if (!slaveIDs_.count(slave) || (function != 3 && function != 4) ||
          crc16(pending.data(), 6) != crc) {
        pending.erase(pending.begin());
        continue;
      }
      const uint16_t count = static_cast<uint16_t>((pending[4] << 8) | pending[5]);
      pending.erase(pending.begin(), pending.begin() + 8);
      // The request has already been removed, so it is dropped without an answer. At the limit of
      // 125 registers the byte count is 250, which still fits its single byte.
      if (muted_ || count == 0 || count > 125) continue;
      std::vector<uint8_t> answer{slave, function, static_cast<uint8_t>(2 * count)};
      // Each register holds its offset in the answer, whatever address was asked for: two
      // registers read as 0 and 1.
      for (uint16_t i = 0; i < count; ++i) {
        answer.push_back(static_cast<uint8_t>(i >> 8));
        answer.push_back(static_cast<uint8_t>(i & 0xFF));
      }
      // Added before the wait is computed, since the answer's full size counts: 9 bytes for 2
      // registers, due about 3.37 ms after the request was heard at 115,200 baud.
      appendCRC(answer);
      // The request was written into the pty at once; on a line its last
      // byte arrives one request's wire time later, the slave may answer
      // after the silence, and the answer's last byte arrives after its
      // own wire time.
      sleepUntil(addNanos(heard, character * 8 + silence +
                                     character * static_cast<long>(answer.size())));
      size_t done = 0;
      while (done < answer.size()) {
        ssize_t w = ::write(masterFd_, answer.data() + done, answer.size() - done);
        if (w > 0) done += static_cast<size_t>(w);
        else if (errno != EAGAIN && errno != EINTR) break;
      }
      ++answered_;
    }
  }
}

}  // namespace zorian::bench
