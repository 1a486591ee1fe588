/*
 * Finds GPIO lines by name through libgpiod and reads or drives them. Each lookup yields a
 * GpiodLine that claims nothing until its first read or write. It remembers the direction it last
 * requested, so further calls in that direction reuse the request, and a change of direction
 * releases the line and requests it again.
 */
#include <gpiod.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/pkg/gpio/gpio_lines.h"

namespace zorian {

const Error ErrGpioLineNotFound{"gpio line not found"};

namespace {

// One found line; closing it releases the line and its chip.
class GpiodLine : public GpioLine {
 public:
  GpiodLine(gpiod_line* line, std::string name, std::string consumer)
      : line_(line), name_(std::move(name)), consumer_(std::move(consumer)) {}
  ~GpiodLine() override { gpiod_line_close_chip(line_); }

  const std::string& Name() const override { return name_; }

  Status SetOutput(int level) override {
    std::lock_guard lock(mutex_);
    if (direction_ != Direction::Output) {
      release();
      // The request itself carries the level, so the line takes the wanted value as it becomes an
      // output and no set call has to follow.
      if (gpiod_line_request_output(line_, consumer_.c_str(), level) != 0) {
        return failf("request {} as output: {}", name_, std::strerror(errno));
      }
      direction_ = Direction::Output;
      return ok();
    }
    if (gpiod_line_set_value(line_, level) != 0) {
      return failf("set {}: {}", name_, std::strerror(errno));
    }
    return ok();
  }

  Result<int> ReadInput() override { return read(Direction::Input, 0); }
  Result<int> ReadPulledUpInput() override {
    return read(Direction::PulledUpInput, GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP);
  }

 private:
  // PulledUpInput is separate from Input because the bias flag belongs to the request: going from
  // one to the other needs a new request.
  enum class Direction { None, Input, PulledUpInput, Output };
  Result<int> read(Direction direction, int flags) {
    std::lock_guard lock(mutex_);
    if (direction_ != direction) {
      release();
      if (gpiod_line_request_input_flags(line_, consumer_.c_str(), flags) != 0) {
        return failf("request {} as input: {}", name_, std::strerror(errno));
      }
      direction_ = direction;
    }
    int v = gpiod_line_get_value(line_);
    if (v < 0) return failf("read {}: {}", name_, std::strerror(errno));
    return v;
  }
  // Call with mutex_ held. direction_ ends as None, so after a failed request the next call
  // requests again instead of using a line that is not held.
  void release() {
    if (direction_ != Direction::None) gpiod_line_release(line_);
    direction_ = Direction::None;
  }

  std::mutex mutex_;  // guards the request state of the line
  gpiod_line* line_;
  std::string name_;
  std::string consumer_;
  Direction direction_ = Direction::None;
};

class GpiodLines : public GpioLines {
 public:
  explicit GpiodLines(std::string consumer) : consumer_(std::move(consumer)) {}

  Result<std::shared_ptr<GpioLine>> FindLine(const std::string& name) override {
    // Cleared because a null result is judged by errno: a stale value from an earlier call would
    // turn a plain miss into a lookup error.
    errno = 0;
    gpiod_line* line = gpiod_line_find(name.c_str());
    if (!line) {
      if (errno != 0 && errno != ENOENT)
        return failf("looking up gpio line {}: {}", name, std::strerror(errno));
      return fail(wrap(ErrGpioLineNotFound, name));
    }
    return std::shared_ptr<GpioLine>(std::make_shared<GpiodLine>(line, name, consumer_));
  }

 private:
  std::string consumer_;
};

}  // namespace

std::unique_ptr<GpioLines> NewGpiodLines(std::string consumer) {
  return std::make_unique<GpiodLines>(std::move(consumer));
}

}  // namespace zorian
