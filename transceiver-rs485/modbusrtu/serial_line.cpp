#include "transceiver-rs485/modbusrtu/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zorian::rs485 {
namespace {

using Clock = std::chrono::steady_clock;

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A duration as the frame log writes it: "1m0s", "45s", "1.5s", "250ms".
std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  if (ms >= 3600000) {
    out += fmt::format("{}h", ms / 3600000);
    ms %= 3600000;
  }
  if (!out.empty() || ms >= 60000) {
    out += fmt::format("{}m", ms / 60000);
    ms %= 60000;
  }
  std::string seconds = fmt::format("{}", ms / 1000);
  if (ms % 1000) {
    std::string fraction = fmt::format("{:03}", ms % 1000);
    while (fraction.back() == '0') fraction.pop_back();
    seconds += "." + fraction;
  }
  return out + seconds + "s";
}

}  // namespace

std::string HexBytes(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size * 3);
  for (size_t i = 0; i < size; ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", data[i]);
  }
  return out;
}

SerialLine::SerialLine(std::string path, SerialLineOptions options)
    : path_(std::move(path)),
      options_(std::move(options)),
      idleTimer_(options_.timers ? options_.timers() : std::make_unique<ThreadIdleTimer>()) {}

SerialLine::~SerialLine() {
  // The timer's thread may be about to take the lock; stop it first.
  idleTimer_.reset();
  close();
}

bool SerialLine::IsOpen() {
  std::lock_guard lock(lineLock_);
  return fd_ >= 0;
}

Status SerialLine::open(const SerialSettings& settings) {
  if (fd_ < 0) {
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failf("serial: could not open {}: {}", path_, std::strerror(errno));
    fd_ = fd;
    applied_.reset();
  }
  if (applied_ == settings) return ok();
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    auto err = errorf("serial: {}: {}", path_, std::strerror(errno));
    close();
    return fail(err);
  }
  ApplyToTermios(settings, tio);
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
    auto err = errorf("serial: {}: {}", path_, std::strerror(errno));
    close();
    return fail(err);
  }
  applied_ = settings;
  return ok();
}

void SerialLine::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  applied_.reset();
}

// Whatever a slave sent after an earlier exchange ended (a late answer, an
// echo, noise) is dropped, and the request waits until the line has been
// quiet for one frame silence, so it is never heard as part of that answer.
Status SerialLine::awaitSilence(std::chrono::microseconds silence) {
  ::tcflush(fd_, TCIFLUSH);
  auto deadline = Clock::now() + silence + options_.readTimeout;
  // To the microsecond: whole milliseconds would stretch the 1.75 ms
  // silence of the fast rates to 2 ms, a twentieth of every transaction.
  const timespec wait{static_cast<time_t>(silence.count() / 1'000'000),
                      static_cast<long>(silence.count() % 1'000'000) * 1000};
  uint8_t sink[256];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::ppoll(&p, 1, &wait, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failf("serial: {}: {}", path_, std::strerror(errno));
    if (n == 0) return ok();
    if (p.revents & (POLLERR | POLLNVAL)) return failf("serial: {}: line error", path_);
    ssize_t got = ::read(fd_, sink, sizeof sink);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      // The device is gone (an adapter unplugged): the next exchange opens
      // it afresh.
      auto err = errorf("serial: {}: {}", path_, got < 0 ? std::strerror(errno) : "line closed");
      close();
      return fail(err);
    }
    if (Clock::now() >= deadline) return failf("modbus: bus {} never fell silent", path_);
  }
}

Status SerialLine::writeAll(const std::vector<uint8_t>& frame) {
  size_t done = 0;
  auto deadline = Clock::now() + options_.readTimeout;
  while (done < frame.size()) {
    ssize_t n = ::write(fd_, frame.data() + done, frame.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      auto err = errorf("serial: {}: {}", path_, std::strerror(errno));
      close();
      return fail(err);
    }
    if (Clock::now() >= deadline) return failf("modbus: write timeout on {}", path_);
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, millisUntil(deadline));
  }
  ::tcdrain(fd_);
  return ok();
}

Result<std::vector<uint8_t>> SerialLine::readAnswer(AnswerShape answer, const FrameLog& log) {
  std::vector<uint8_t> frame;
  size_t want = answer.frameLength;
  auto deadline = Clock::now() + options_.readTimeout;
  auto logReceived = [&] {
    if (!frame.empty() && log) {
      log(fmt::format("modbus: received {}\n", HexBytes(frame.data(), frame.size())));
    }
  };
  while (frame.size() < want) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, millisUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failf("serial: {}: {}", path_, std::strerror(errno));
    if (n == 0) {
      logReceived();
      return failf("modbus: response timeout after {}: received {} of {} bytes",
                   durationText(options_.readTimeout), frame.size(), want);
    }
    uint8_t buf[256];
    // Never more than the frame still needs: what follows belongs to no
    // request of ours and is flushed before the next one. The first two
    // bytes come alone, as they tell an exception answer, which is shorter.
    size_t room = frame.size() < 2 ? 2 - frame.size() : want - frame.size();
    ssize_t got = ::read(fd_, buf, std::min(sizeof buf, room));
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      auto err = errorf("serial: {}: {}", path_, got < 0 ? std::strerror(errno) : "line closed");
      logReceived();
      close();
      return fail(err);
    }
    frame.insert(frame.end(), buf, buf + got);
    if (frame.size() >= 2 && frame[1] == (answer.function | 0x80)) want = 5;
  }
  logReceived();
  return frame;
}

Result<std::vector<uint8_t>> SerialLine::Exchange(const SerialSettings& settings,
                                                  const std::vector<uint8_t>& request,
                                                  AnswerShape answer, const FrameLog& log) {
  std::lock_guard lock(lineLock_);
  idleLog_ = log;
  uint64_t generation = ++generation_;
  auto armIdle = [&] {
    idleTimer_->Arm(options_.idleClose, [this, generation] { onIdle(generation); });
  };
  if (auto opened = open(settings); !opened) {
    armIdle();
    return fail(opened.error());
  }
  auto result = [&]() -> Result<std::vector<uint8_t>> {
    auto silence = FrameSilence(settings);
    if (unsettled_) {
      silence = std::max<std::chrono::microseconds>(silence, options_.settleAfterFailure);
    }
    TRY(awaitSilence(silence));
    unsettled_ = false;
    if (log) log(fmt::format("modbus: sending {}\n", HexBytes(request.data(), request.size())));
    TRY(writeAll(request));
    auto read = readAnswer(answer, log);
    if (!read) unsettled_ = true;
    return read;
  }();
  armIdle();
  return result;
}

void SerialLine::onIdle(uint64_t generation) {
  std::lock_guard lock(lineLock_);
  // An exchange since the timer was armed has armed it again.
  if (generation != generation_ || fd_ < 0) return;
  if (idleLog_) {
    idleLog_(fmt::format("modbus: closing connection due to idle timeout: {}\n",
                         durationText(options_.idleClose)));
  }
  close();
}

SerialLines::SerialLines(SerialLineOptions options) : options_(std::move(options)) {}

std::shared_ptr<SerialLine> SerialLines::Get(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto line = lines_[path].lock()) return line;
  auto line = std::make_shared<SerialLine>(path, options_);
  lines_[path] = line;
  // Forget lines nobody holds any more.
  for (auto it = lines_.begin(); it != lines_.end();) {
    it = it->second.expired() ? lines_.erase(it) : std::next(it);
  }
  return line;
}

}  // namespace zorian::rs485
