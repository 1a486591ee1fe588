#pragma once
// StoreHealth: whether the relational store can be trusted to answer as it
// did, for readers that could answer from memory instead of asking it. A
// reader that finds the store unusable asks it anyway, so that it sees the
// store's own failure; one that finds the failure count moved forgets what
// it kept from before.

#include <cstdint>

namespace zorian::storage {

class StoreHealth {
 public:
  struct State {
    bool usable = false;
    uint64_t failures = 0;  // grows each time the store begins to fail
  };

  virtual ~StoreHealth() = default;
  virtual State Health() = 0;
};

}  // namespace zorian::storage
