/*
 * Runs one-shot timers on a single worker thread. AfterFunc puts an entry into a map shared with
 * the worker, which sleeps until the earliest deadline, takes that entry out and runs its action
 * with the mutex released. A handle reaches its entry by id through a weak pointer, so it finds
 * nothing once the action was taken or the queue is gone. Adding, restarting and dropping a timer
 * notify the worker, which then searches for the earliest deadline again.
 */
#include "core/internal/service/app/instances/timer_queue.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zorian::service {

using Clock = std::chrono::steady_clock;

struct TimerQueue::Shared {
  struct Entry {
    Clock::time_point due;
    std::chrono::milliseconds delay;
    std::function<void()> action;
  };

  std::mutex mu;  // guards pending, nextId, stopping
  std::condition_variable changed;
  std::map<uint64_t, Entry> pending;  // removed when the action is taken
  uint64_t nextId = 1;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      auto next = pending.end();
      // Ids rise with creation and the comparison is strict, so of two equal deadlines the timer
      // created first runs first.
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (next == pending.end() || it->second.due < next->second.due) next = it;
      if (next == pending.end()) {
        changed.wait(lock);
        continue;
      }
      if (Clock::now() < next->second.due) {
        // A copy: the wait reads the deadline again when it wakes, and by
        // then the entry may be gone (its handle dropped meanwhile).
        const Clock::time_point due = next->second.due;
        changed.wait_until(lock, due);
        continue;
      }
      // Once the entry is erased, Restart returns false and dropping the handle no longer stops
      // the action.
      auto action = std::move(next->second.action);
      pending.erase(next);
      // The action may itself add, restart or drop timers, which lock this mutex.
      lock.unlock();
      action();
      lock.lock();
    }
  }
};

namespace {

class QueuedTimer final : public OneShotTimer {
 public:
  QueuedTimer(std::weak_ptr<TimerQueue::Shared> shared, uint64_t id)
      : shared_(std::move(shared)), id_(id) {}
  // A dropped handle cancels its pending action.
  ~QueuedTimer() override {
    auto shared = shared_.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mu);
    shared->pending.erase(id_);
    shared->changed.notify_all();
  }

  bool Restart() override {
    auto shared = shared_.lock();
    if (!shared) return false;
    std::lock_guard lock(shared->mu);
    auto it = shared->pending.find(id_);
    if (it == shared->pending.end()) return false;
    it->second.due = Clock::now() + it->second.delay;
    shared->changed.notify_all();
    return true;
  }

 private:
  std::weak_ptr<TimerQueue::Shared> shared_;
  uint64_t id_;
};

}  // namespace

TimerQueue::TimerQueue() : shared_(std::make_shared<Shared>()) {
  // The raw pointer stays valid because the destructor joins the thread before shared_ is
  // released.
  shared_->thread = std::thread([s = shared_.get()] { s->run(); });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    shared_->pending.clear();
  }
  shared_->changed.notify_all();
  shared_->thread.join();
}

std::unique_ptr<OneShotTimer> TimerQueue::AfterFunc(std::chrono::milliseconds delay,
                                                    std::function<void()> action) {
  std::lock_guard lock(shared_->mu);
  const uint64_t id = shared_->nextId++;
  shared_->pending.emplace(id, Shared::Entry{Clock::now() + delay, delay, std::move(action)});
  shared_->changed.notify_all();
  return std::make_unique<QueuedTimer>(shared_, id);
}

}  // namespace zorian::service
