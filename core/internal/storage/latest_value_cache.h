#pragma once
// LatestValueCache: the newest stored value of each instance variable, kept
// in memory so that the reads the state triggers, the recent variables and
// the panel values make cost no store request while nothing else changes
// the store. The core is the only writer of its series, so what it read
// once and what it wrote since is what the store would answer.
//
// A slot holds the answer of one read (the empty Variable for "nothing
// stored"). It is filled from the store, replaced by each acknowledged write
// that is newer and already in the past, and dropped by a write whose time
// equals the slot's (which of two points at one time the store returns is
// its own affair) or lies in the future (reads stop at the present moment,
// so such a point becomes the answer only later). Clear empties every slot:
// the owner calls it on any write failure and when the database is created
// or dropped.
//
// A read races the writes: a Ticket taken before the store read fills the
// slot only if no write of that variable and no Clear came in between, so a
// slow answer never overwrites a newer value.
//
// Thread-safe; mu_ guards the slots and the clear count and is never held
// across a store request (the cache makes none).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/internal/model/variable.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::storage {

class LatestValueCache {
 public:
  struct Ticket {
    uint64_t clears = 0;
    uint64_t writes = 0;
  };
  struct Lookup {
    std::optional<model::Variable> cached;
    Ticket ticket;  // for Fill when nothing is cached
  };

  Lookup Find(int64_t instanceId, const std::string& variableName);
  // Stores what the store answered, unless the ticket is stale.
  void Fill(int64_t instanceId, const std::string& variableName, const Ticket& ticket,
            const model::Variable& latest);
  // The store acknowledged a write of `stored` (the record as a read would
  // return it) at `now`.
  void Written(int64_t instanceId, const std::string& variableName, const model::Variable& stored,
               Time now);
  // A write of the variable whose result a read cannot be told in advance.
  void Drop(int64_t instanceId, const std::string& variableName);
  void Clear();

 private:
  struct Slot {
    bool filled = false;
    model::Variable latest;
    uint64_t writes = 0;
  };
  using Key = std::pair<int64_t, std::string>;

  std::mutex mu_;
  std::map<Key, Slot> slots_;
  uint64_t clears_ = 0;
};

}  // namespace zorian::storage
