/*
 * Implements a one-way stop signal with timed waits and callbacks. One mutex covers the flag and
 * the callback map; a second is held for as long as callbacks run, which lets Unsubscribe wait for
 * them without blocking Cancelled or WaitFor.
 */
#include "transceiver-common/lifecycle/cancel_token.h"

#include <utility>
#include <vector>

namespace zorian::transceiver {

void CancelToken::Cancel() {
  std::lock_guard running(callbackMutex_);
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks = std::move(callbacks_);
    callbacks_.clear();
  }
  cv_.notify_all();
  // Runs without mutex_, so a callback may call Cancelled or Subscribe. It must not call Cancel or
  // Unsubscribe on this token, since this thread already holds callbackMutex_.
  for (auto& [id, callback] : callbacks) callback();
}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool CancelToken::WaitFor(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, duration, [this] { return cancelled_; });
}

CancelToken::Subscription CancelToken::Subscribe(std::function<void()> onCancel) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      uint64_t id = next_++;
      callbacks_.emplace(id, std::move(onCancel));
      return id;
    }
  }
  onCancel();
  // Ids start at 1, so 0 matches no entry when it is later passed to Unsubscribe.
  return 0;
}

void CancelToken::Unsubscribe(Subscription id) {
  {
    std::lock_guard lock(mutex_);
    if (callbacks_.erase(id) > 0) return;
  }
  // Cancel may be running it right now: wait until it has finished.
  std::lock_guard running(callbackMutex_);
}

}  // namespace zorian::transceiver
