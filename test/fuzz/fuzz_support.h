#pragma once
// Shared by the fuzz targets. Each input is handled on a thread of the HTTP
// server's worker pool, so it gets the stack a request handler gets in the
// daemon: a recursion that would overflow a worker overflows here too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string_view>

#include "core/pkg/httpserver/worker_pool.h"
#include "core/pkg/logger/logger.h"

namespace zorian::fuzz {

// The text log stays quiet: a line per input would slow fuzzing down and
// bury a finding.
inline const bool kQuietLog = [] {
  log::Options options;
  options.console = false;
  log::Setup(options);
  return true;
}();

template <typename F>
void OnWorkerStack(F&& run) {
  // Never destroyed: workers of the pool stay for the next input.
  static http::WorkerPool* pool = new http::WorkerPool(std::chrono::minutes(10));
  std::promise<void> done;
  if (!pool->Submit([&] {
        run();
        done.set_value();
      }))
    std::abort();
  done.get_future().wait();
}

// Reads the input front to back: a few bytes that steer the target, then
// the rest as text.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() {
    if (pos_ >= size_) return 0;
    return data_[pos_++];
  }
  std::string_view Rest() {
    std::string_view rest(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return rest;
  }
  // Up to the next NUL byte (consumed), or the rest.
  std::string_view Part() {
    std::string_view rest(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
    size_t end = rest.find('\0');
    if (end == std::string_view::npos) return Rest();
    pos_ += end + 1;
    return rest.substr(0, end);
  }
  bool Empty() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace zorian::fuzz
