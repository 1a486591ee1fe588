/*
 * Runs submitted calls on short-lived worker threads, with one mutex and one condition variable
 * for the whole state. Submit edits the queue and may start a worker; a worker repeatedly takes
 * the first call whose target is free, runs it unlocked, and ends when it finds none. Since a
 * thread cannot join itself, an ending worker leaves its handle in exited_ for a later Submit or
 * Stop to join outside the lock.
 */
#include "core/internal/service/app/controllers/notification/controller_executor.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/pkg/logger/logger.h"

namespace zorian::service::notification {

namespace {

// An executor without a worker or a place in its queue would never run a call.
ControllerExecutorLimits AtLeastOne(ControllerExecutorLimits limits) {
  limits.workers = std::max<size_t>(limits.workers, 1);
  limits.capacity = std::max<size_t>(limits.capacity, 1);
  return limits;
}

}  // namespace

ControllerExecutor::ControllerExecutor(std::string name, ControllerExecutorLimits limits)
    : name_(std::move(name)), limits_(AtLeastOne(limits)) {}

ControllerExecutor::~ControllerExecutor() { Stop(); }

void ControllerExecutor::Submit(const std::string& target, std::function<void()> call) {
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    reapLocked(exited);
    auto same = std::find_if(waiting_.begin(), waiting_.end(),
                             [&](const Call& c) { return c.target == target; });
    if (same != waiting_.end()) {
      // The older value has not been sent yet: send only the newer one, in
      // the older one's place in the queue.
      same->run = std::move(call);
    } else {
      // Reached only when the target has no waiting call, so replacing a call never costs another
      // target its place.
      if (waiting_.size() >= limits_.capacity) {
        ++dropped_;
        log::Warningf("{}: {} calls waiting, dropped the oldest one ({}); {} dropped so far", name_,
                      waiting_.size(), waiting_.front().target, dropped_);
        waiting_.pop_front();
      }
      waiting_.push_back(Call{target, std::move(call)});
    }
    // A busy target needs no new worker: the one running it searches the queue again before it
    // ends. A worker finds the queue without work and leaves workers_ under one hold of mu_, so a
    // call left to existing workers is not stranded.
    if (workers_.size() < limits_.workers && !running_.contains(target)) {
      // The list node comes first so that the thread can be given its own iterator. The new thread
      // blocks on mu_ until Submit releases it, by which time the handle is stored.
      workers_.emplace_back();
      auto self = std::prev(workers_.end());
      *self = std::thread([this, self] { work(self); });
    } else {
      changed_.notify_all();
    }
  }
  for (auto& t : exited) t.join();
}

std::deque<ControllerExecutor::Call>::iterator ControllerExecutor::nextRunnable() {
  return std::find_if(waiting_.begin(), waiting_.end(),
                      [&](const Call& c) { return !running_.contains(c.target); });
}

void ControllerExecutor::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto next = stopped_ ? waiting_.end() : nextRunnable();
    if (next == waiting_.end()) break;
    Call call = std::move(*next);
    waiting_.erase(next);
    // Marked before the lock is released, or another worker could start a second call of this
    // target.
    running_.insert(call.target);
    lock.unlock();
    // An exception leaving a thread's function ends the process; one derived from std::exception
    // is logged and the worker carries on.
    try {
      call.run();
    } catch (const std::exception& e) {
      log::Errorf("{}: call for {} failed: {}", name_, call.target, e.what());
    }
    call.run = nullptr;  // what the call holds is released outside the lock
    lock.lock();
    running_.erase(call.target);
    changed_.notify_all();
  }
  // The handle must move out before the node is erased: destroying a joinable std::thread
  // terminates the process.
  exited_.push_back(std::move(*self));
  workers_.erase(self);
  changed_.notify_all();
}

void ControllerExecutor::reapLocked(std::vector<std::thread>& out) {
  for (auto& t : exited_) out.push_back(std::move(t));
  exited_.clear();
}

// Must not be called from a running call, because the wait for workers_ to empty needs that call
// to return. A second Stop finds no workers and returns.
void ControllerExecutor::Stop() {
  std::vector<std::thread> exited;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    waiting_.clear();
    changed_.notify_all();
    changed_.wait(lock, [this] { return workers_.empty(); });
    reapLocked(exited);
  }
  for (auto& t : exited) t.join();
}

bool ControllerExecutor::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Idle refers to calls, not threads: a worker may still be on its way out when this returns
  // true.
  return changed_.wait_for(lock, timeout, [this] { return waiting_.empty() && running_.empty(); });
}

size_t ControllerExecutor::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

size_t ControllerExecutor::Running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

uint64_t ControllerExecutor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace zorian::service::notification
