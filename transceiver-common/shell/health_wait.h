#pragma once
// The wait for the core daemon (waitForApi): one task asks the core's
// health route at once and again 5 s after each unhealthy answer or
// failure, with no limit, until the first healthy answer. A failure is
// logged at debug level as "error api health endpoint: <error>".
//
// The task ends after the first healthy answer, or at once when the token
// is cancelled (a stop while waiting). The destructor waits for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "transceiver-common/coreclient/zorian_service.h"
#include "transceiver-common/lifecycle/cancel_token.h"

namespace zorian::transceiver {

class HealthWait {
 public:
  HealthWait(ZorianService& core, Sleeper& sleeper, CancelToken& cancel,
             std::chrono::milliseconds interval = std::chrono::seconds(5));
  ~HealthWait();
  HealthWait(const HealthWait&) = delete;
  HealthWait& operator=(const HealthWait&) = delete;

  // True once the core answered healthy; waits at most `timeout` for it.
  bool WaitReady(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;  // guards ready_
  std::condition_variable cv_;
  bool ready_ = false;
  std::thread task_;
};

}  // namespace zorian::transceiver
