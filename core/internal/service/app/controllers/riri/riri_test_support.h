#pragma once
// ManualRIRIClock: the reporting workers' clocks for tests. Time stands
// still until Advance(); a worker waiting for its interval looks at the
// clock again within a millisecond of real time, so an advance reaches it
// without a notice. WaitForSleeper() and WaitForDeadline() tell a test that a
// worker has seen the latest time and gone back to waiting, and for which
// deadline.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/internal/service/app/controllers/riri/riri_controller.h"

namespace zorian::service::riri::testsupport {

class ManualRIRIClock : public RIRIClock {
 public:
  explicit ManualRIRIClock(Time wallStart = Time::FromUnix(1704189600))
      : start_(std::chrono::steady_clock::now()), now_(start_), wallStart_(wallStart) {}

  TimePoint Start() const { return start_; }

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Time WallNow() const override {
    std::lock_guard lock(mu_);
    return wallStart_.Add(now_ - start_);
  }
  void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override {
    {
      std::lock_guard own(mu_);
      if (now_ >= deadline) return;
      sleeperGeneration_ = generation_;
      sleeperDeadline_ = deadline;
    }
    slept_.notify_all();
    changed.wait_for(lock, std::chrono::milliseconds(1));
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    ++generation_;
  }

  // The deadline of a worker that went back to waiting after the latest
  // Advance; nullopt when none did within ten seconds.
  std::optional<TimePoint> WaitForSleeper() const {
    std::unique_lock lock(mu_);
    bool slept = slept_.wait_for(lock, std::chrono::seconds(10), [this] {
      return sleeperGeneration_ == generation_ && sleeperDeadline_.has_value();
    });
    if (!slept) return std::nullopt;
    return sleeperDeadline_;
  }

  // Waits until a worker that has seen the latest time waits for `deadline`
  // (ten seconds at most).
  bool WaitForDeadline(TimePoint deadline) const {
    std::unique_lock lock(mu_);
    return slept_.wait_for(lock, std::chrono::seconds(10), [&] {
      return sleeperGeneration_ == generation_ && sleeperDeadline_ == deadline;
    });
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable slept_;
  const TimePoint start_;
  TimePoint now_;
  Time wallStart_;
  uint64_t generation_ = 0;
  mutable uint64_t sleeperGeneration_ = 0;
  mutable std::optional<TimePoint> sleeperDeadline_;
};

}  // namespace zorian::service::riri::testsupport
