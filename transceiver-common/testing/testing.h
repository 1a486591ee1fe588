#pragma once
// Test helpers shared by the transceiver suites.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/logger/logger.h"
#include "transceiver-common/lifecycle/cancel_token.h"

namespace zorian::transceiver::testing {

// Waits without waiting: records each duration asked for and returns at
// once (false when the token is cancelled). `realPause` lets a test that
// needs other threads to move on give them a little real time per wait.
class RecordingSleeper : public Sleeper {
 public:
  explicit RecordingSleeper(std::chrono::milliseconds realPause = std::chrono::milliseconds(0))
      : realPause_(realPause) {}
  bool Sleep(std::chrono::milliseconds duration, const CancelToken& cancel) override;
  std::vector<std::chrono::milliseconds> Waits() const;
  std::chrono::milliseconds Total() const;

 private:
  std::chrono::milliseconds realPause_;
  mutable std::mutex mutex_;  // guards waits_
  std::vector<std::chrono::milliseconds> waits_;
};

// Sends the process log into a temporary file for the life of the object
// (level trace, no colours) and reads it back.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Text() const;
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  // Waits until the log holds `text`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The options that keep logging into this capture (for code that calls
  // log::Setup itself).
  log::Options Options() const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace zorian::transceiver::testing
