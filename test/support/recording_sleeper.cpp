/*
 * Logs each requested wait under a mutex and skips the waiting itself, so other threads can read
 * the log meanwhile.
 */
#include "test/support/recording_sleeper.h"

namespace zorian::testing {

bool RecordingSleeper::Sleep(std::chrono::milliseconds duration,
                             const transceiver::CancelToken& cancel) {
  {
    // Released before the pause below, so Waits and Total are not held up by a pausing thread.
    std::lock_guard lock(mutex_);
    waits_.push_back(duration);
  }
  if (realPause_.count() > 0) return cancel.WaitFor(realPause_);
  return !cancel.Cancelled();
}

std::vector<std::chrono::milliseconds> RecordingSleeper::Waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

std::chrono::milliseconds RecordingSleeper::Total() const {
  std::chrono::milliseconds total{0};
  for (auto w : Waits()) total += w;
  return total;
}

}  // namespace zorian::testing
