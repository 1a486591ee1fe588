#pragma once
// Timers for the instance service's tests: they run only when the test
// fires them, so no test waits for a delay.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/internal/service/app/instances/timer_queue.h"

namespace zorian::service::testing {

class ManualTimers final : public TimerFactory {
 public:
  struct State {
    std::function<void()> action;
    std::chrono::milliseconds delay{0};
    int restarts = 0;
    bool fired = false;
    bool cancelled = false;
  };

  std::unique_ptr<OneShotTimer> AfterFunc(std::chrono::milliseconds delay,
                                          std::function<void()> action) override {
    auto state = std::make_shared<State>();
    state->action = std::move(action);
    state->delay = delay;
    {
      std::lock_guard lock(mu_);
      timers_.push_back(state);
    }
    return std::make_unique<Handle>(state);
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  std::shared_ptr<State> At(size_t i) {
    std::lock_guard lock(mu_);
    return timers_.at(i);
  }
  // Runs the action as the timer thread would when the delay is over.
  void Fire(size_t i) {
    auto state = At(i);
    if (state->fired || state->cancelled) return;
    state->fired = true;
    state->action();
  }

 private:
  class Handle final : public OneShotTimer {
   public:
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Handle() override { state_->cancelled = !state_->fired; }
    bool Restart() override {
      if (state_->fired) return false;
      ++state_->restarts;
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<State>> timers_;
};

}  // namespace zorian::service::testing
