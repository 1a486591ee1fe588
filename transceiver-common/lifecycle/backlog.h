#pragma once
// Backlog: a bounded queue between a producer that must never wait (a bus
// transaction, a calculation) and the one task that consumes it (an
// instance task, the dispatcher's sender). When the backlog is full the
// oldest entry goes, and Push says how many went so the producer can warn.
// After Close every Push is dropped and Pop returns nothing once the queue
// is empty, so results for a stopped consumer never block anyone.
//
// Threads: any number of producers and consumers; one mutex guards all.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace zorian::transceiver {

template <typename T>
class Backlog {
 public:
  explicit Backlog(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Returns the number of old entries dropped to make room (0 normally);
  // a push to a closed backlog is dropped and returns 0.
  size_t Push(T value) {
    size_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return 0;
      while (queue_.size() >= capacity_) {
        queue_.pop_front();
        ++dropped;
      }
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return dropped;
  }

  // Waits for the next entry; nothing once the backlog is closed and empty
  // or after `timeout`.
  std::optional<T> Pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
    return takeLocked();
  }

  // Waits for the next entry; nothing once the backlog is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return takeLocked();
  }

  // Idempotent. Entries already queued stay poppable.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> takeLocked() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mutex_;  // guards queue_ and closed_
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace zorian::transceiver
