#pragma once
// One-shot timers behind an interface, so that the one-hour state timers can
// be driven by tests without waiting.
//
// TimerQueue owns one thread that runs the actions of all its timers, one
// after another, when they are due; a mutex guards the pending entries. A
// timer handle may outlive the queue: it then neither fires nor restarts.

#include <chrono>
#include <functional>
#include <memory>

namespace zorian::service {

// Destroying a handle cancels an action that has not started.
class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  // Restarts the full delay when the action has not run yet and returns
  // true; returns false and does nothing once it has run.
  virtual bool Restart() = 0;
};

class TimerFactory {
 public:
  virtual ~TimerFactory() = default;
  // Starts a timer that runs `action` once, `delay` from now.
  virtual std::unique_ptr<OneShotTimer> AfterFunc(std::chrono::milliseconds delay,
                                                  std::function<void()> action) = 0;
};

class TimerQueue final : public TimerFactory {
 public:
  TimerQueue();
  // Stops the thread; pending actions are dropped.
  ~TimerQueue() override;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  std::unique_ptr<OneShotTimer> AfterFunc(std::chrono::milliseconds delay,
                                          std::function<void()> action) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zorian::service
