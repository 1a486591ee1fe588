#pragma once
// RecordingSleeper: the transceivers' waits without the waiting. Records
// each duration asked for and returns at once (false when the token is
// cancelled), so the back-off of the core client and the shell's waits are
// checked on an injected clock. `realPause` gives other threads a little
// real time per wait, for tests whose threads must move on meanwhile.

#include <chrono>
#include <mutex>
#include <vector>

#include "transceiver-common/lifecycle/cancel_token.h"

namespace zorian::testing {

class RecordingSleeper : public transceiver::Sleeper {
 public:
  explicit RecordingSleeper(std::chrono::milliseconds realPause = std::chrono::milliseconds(0))
      : realPause_(realPause) {}
  bool Sleep(std::chrono::milliseconds duration, const transceiver::CancelToken& cancel) override;
  std::vector<std::chrono::milliseconds> Waits() const;
  std::chrono::milliseconds Total() const;

 private:
  std::chrono::milliseconds realPause_;
  mutable std::mutex mutex_;  // guards waits_
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace zorian::testing
