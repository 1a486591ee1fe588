#pragma once
// One ordered list of what the recording doubles saw. Several doubles share
// one list, so a test can check the order in which one action reaches the
// stores, the transceivers and the neighbours. Safe to add from any thread.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zorian::testing {

// Where a recording double writes its events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Add(std::string event) = 0;
};

class EventRecorder : public EventSink {
 public:
  void Add(std::string event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace zorian::testing
