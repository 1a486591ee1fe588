#pragma once
// OutsideAccess: the windows in which someone outside the core can reach the
// relational store directly (a support tunnel forwards its port to the
// maker's staff), so that rows may change without the core writing them.
// Whoever opens such a window calls Begin before it opens and End once it is
// closed; readers that keep rows in memory compare the epoch, which moves at
// every Begin and End, and keep nothing while a window is open.
//
// Thread-safe; Get never blocks on anything but a short lock.

#include <cstdint>
#include <mutex>

namespace zorian::storage {

class OutsideAccess {
 public:
  struct State {
    bool open = false;
    uint64_t epoch = 0;
  };

  void Begin() {
    std::lock_guard lock(mu_);
    ++open_;
    ++epoch_;
  }
  void End() {
    std::lock_guard lock(mu_);
    if (open_ > 0) --open_;
    ++epoch_;
  }
  State Get() const {
    std::lock_guard lock(mu_);
    return {open_ > 0, epoch_};
  }

 private:
  mutable std::mutex mu_;
  int open_ = 0;        // guarded by mu_
  uint64_t epoch_ = 0;  // guarded by mu_
};

}  // namespace zorian::storage
