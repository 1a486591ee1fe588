/*
 * Runs a callback after a delay on one worker thread. Arm and Disarm change the shared deadline
 * under mu_ and wake run(), which looks at the state afresh after each wake-up, so a re-armed
 * deadline replaces the one being waited for.
 */
#include "core/pkg/idletimer/idle_timer.h"

namespace zorian {

ThreadIdleTimer::ThreadIdleTimer() : thread_([this] { run(); }) {}

ThreadIdleTimer::~ThreadIdleTimer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ThreadIdleTimer::Arm(std::chrono::milliseconds after, std::function<void()> fire) {
  {
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + after;
    fire_ = std::move(fire);
  }
  cv_.notify_all();
}

void ThreadIdleTimer::Disarm() {
  {
    std::lock_guard lock(mu_);
    deadline_.reset();
    fire_ = nullptr;
  }
  cv_.notify_all();
}

void ThreadIdleTimer::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *deadline_) {
      cv_.wait_until(lock, *deadline_);
      continue;
    }
    // Emptied before unlocking, so an Arm made from inside fire is kept.
    auto fire = std::move(fire_);
    fire_ = nullptr;
    deadline_.reset();
    lock.unlock();
    if (fire) fire();
    lock.lock();
  }
}

}  // namespace zorian
