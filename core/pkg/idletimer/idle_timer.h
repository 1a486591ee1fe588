#pragma once
// A one-shot timer that a connection's owner (a serial line, a Modbus TCP
// client) re-arms after every transaction, so an idle connection is closed.
// Injectable: tests fire it by hand instead of waiting a
// minute.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zorian {

class IdleTimer {
 public:
  virtual ~IdleTimer() = default;
  // Calls `fire` once, `after` from now, unless Arm or Disarm comes first.
  // `fire` runs on the timer's own thread, without any of its locks held.
  virtual void Arm(std::chrono::milliseconds after, std::function<void()> fire) = 0;
  virtual void Disarm() = 0;
};

using IdleTimerFactory = std::function<std::unique_ptr<IdleTimer>()>;

// Owns one thread that sleeps until the armed time; mu_ guards deadline_,
// fire_ and stop_. The destructor waits for a running `fire` to return.
class ThreadIdleTimer final : public IdleTimer {
 public:
  ThreadIdleTimer();
  ~ThreadIdleTimer() override;

  void Arm(std::chrono::milliseconds after, std::function<void()> fire) override;
  void Disarm() override;

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<void()> fire_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zorian
