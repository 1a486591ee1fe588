/*
 * Polls the core on a thread of its own and lets callers block, up to a time limit, until that
 * thread has seen a healthy answer.
 */
#include "transceiver-common/shell/health_wait.h"

#include "core/pkg/logger/logger.h"

namespace zorian::transceiver {

HealthWait::HealthWait(ZorianService& core, Sleeper& sleeper, CancelToken& cancel,
                       std::chrono::milliseconds interval) {
  // Core, sleeper and token are captured by reference, so they must outlive this object.
  task_ = std::thread([this, &core, &sleeper, &cancel, interval] {
    while (!cancel.Cancelled()) {
      auto healthy = core.GetHealth();
      if (!healthy) log::Debugf("error api health endpoint: {}", healthy.error().message());
      if (healthy && *healthy) {
        {
          std::lock_guard lock(mutex_);
          ready_ = true;
        }
        cv_.notify_all();
        return;
      }
      if (!sleeper.Sleep(interval, cancel)) return;
    }
  });
}

HealthWait::~HealthWait() {
  if (task_.joinable()) task_.join();
}

bool HealthWait::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers an answer that came before this call, and spurious wake-ups.
  return cv_.wait_for(lock, timeout, [this] { return ready_; });
}

}  // namespace zorian::transceiver
