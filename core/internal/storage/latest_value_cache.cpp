#include "core/internal/storage/latest_value_cache.h"

namespace zorian::storage {

LatestValueCache::Lookup LatestValueCache::Find(int64_t instanceId,
                                                const std::string& variableName) {
  std::lock_guard lock(mu_);
  // The slot is made before the store read, so a write during the read finds
  // it and makes the ticket stale.
  Slot& slot = slots_[Key(instanceId, variableName)];
  Lookup out;
  if (slot.filled) out.cached = slot.latest;
  out.ticket = {clears_, slot.writes};
  return out;
}

void LatestValueCache::Fill(int64_t instanceId, const std::string& variableName,
                            const Ticket& ticket, const model::Variable& latest) {
  std::lock_guard lock(mu_);
  if (ticket.clears != clears_) return;
  auto it = slots_.find(Key(instanceId, variableName));
  if (it == slots_.end() || it->second.writes != ticket.writes) return;
  it->second.filled = true;
  it->second.latest = latest;
}

void LatestValueCache::Written(int64_t instanceId, const std::string& variableName,
                               const model::Variable& stored, Time now) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(Key(instanceId, variableName));
  if (it == slots_.end()) return;  // no read yet and none under way
  Slot& slot = it->second;
  ++slot.writes;
  if (!slot.filled) return;
  const Time when = stored.Date;
  // Reads look back to the start of 1970 only: an earlier point never shows.
  if (when.UnixMillis() < 0) return;
  const bool nothingStored = slot.latest.Date.IsZero();
  if (when >= now || (!nothingStored && when == slot.latest.Date)) {
    slot.filled = false;
  } else if (nothingStored || when > slot.latest.Date) {
    slot.latest = stored;
  }
}

void LatestValueCache::Drop(int64_t instanceId, const std::string& variableName) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(Key(instanceId, variableName));
  if (it == slots_.end()) return;
  ++it->second.writes;
  it->second.filled = false;
}

void LatestValueCache::Clear() {
  std::lock_guard lock(mu_);
  ++clears_;
  slots_.clear();
}

}  // namespace zorian::storage
