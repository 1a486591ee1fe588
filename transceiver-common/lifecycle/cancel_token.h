#pragma once
// The daemon's stop, as seen by everything that waits: the health wait, the
// settling pause, the back-off between retries of the core client and the
// requests in flight. A stop signal cancels the one token the shell hands
// to all of them, so none of them holds the daemon up for minutes.
//
// Waits go through a Sleeper, so tests replace real time with a recording
// one and never wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zorian::transceiver {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Idempotent. Runs every subscribed callback once, on the calling thread.
  void Cancel();
  bool Cancelled() const;

  // Waits up to `duration`; false when cancelled (also before the wait).
  bool WaitFor(std::chrono::milliseconds duration) const;

  // Calls `onCancel` when the token is cancelled, at once when it already
  // is. Unsubscribe before whatever the callback touches goes away; after
  // Unsubscribe returns the callback is not running and will not run.
  using Subscription = uint64_t;
  Subscription Subscribe(std::function<void()> onCancel);
  void Unsubscribe(Subscription id);

 private:
  mutable std::mutex mutex_;  // guards every field
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // The callbacks run under this lock, so Unsubscribe waits for a running one.
  std::mutex callbackMutex_;
};

// How the daemon waits: real time in production, recorded in tests.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `duration` unless `cancel` is cancelled first; false then.
  virtual bool Sleep(std::chrono::milliseconds duration, const CancelToken& cancel) = 0;
};

class RealSleeper : public Sleeper {
 public:
  bool Sleep(std::chrono::milliseconds duration, const CancelToken& cancel) override {
    return cancel.WaitFor(duration);
  }
};

}  // namespace zorian::transceiver
