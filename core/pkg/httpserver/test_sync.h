#pragma once
// Synchronisation helpers of the server tests: a gate that holds handler
// threads until the test opens it, and the request log's lines as the
// server's threads write them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorian::http::testing {

// Blocks handler threads until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Whether `n` threads came to wait within 5 s.
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// The request logger's lines. Shared with the router, which may outlive a
// test's fixture when a request was abandoned.
struct LogLines {
  void Add(std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    changed.notify_all();
  }
  // Whether `n` lines came within 5 s.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return lines.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;  // guarded by mutex
};

}  // namespace zorian::http::testing
