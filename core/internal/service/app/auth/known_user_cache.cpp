/*
 * Keeps user names with the time of their confirmation, and a generation counter, behind one
 * mutex. On a miss in Contains a caller takes Generation, reads the store and passes both the time
 * and that generation to Remember, which drops the confirmation if ForgetAll has raised the
 * counter meanwhile.
 */
#include "core/internal/service/app/auth/known_user_cache.h"

#include <algorithm>

namespace zorian::service::auth {

KnownUserCache::KnownUserCache(size_t capacity, std::chrono::seconds lifetime)
    : capacity_(capacity), lifetime_(lifetime) {}

bool KnownUserCache::fresh(TimePoint confirmed, TimePoint now) const {
  return confirmed <= now && now - confirmed < lifetime_;
}

bool KnownUserCache::Contains(const std::string& username, TimePoint now) {
  std::lock_guard lock(mutex_);
  auto it = confirmed_.find(username);
  if (it == confirmed_.end()) return false;
  if (fresh(it->second, now)) return true;
  confirmed_.erase(it);
  return false;
}

uint64_t KnownUserCache::Generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

void KnownUserCache::Remember(const std::string& username, TimePoint now, uint64_t generation) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  // A name already present only gets a new time and does not grow the map, so nothing is evicted
  // for it.
  if (confirmed_.size() >= capacity_ && !confirmed_.contains(username)) {
    std::erase_if(confirmed_, [&](const auto& entry) { return !fresh(entry.second, now); });
    if (confirmed_.size() >= capacity_) {
      // The capacity is at least 1 here, so the map is not empty and the erase gets a valid entry.
      auto oldest =
          std::min_element(confirmed_.begin(), confirmed_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      confirmed_.erase(oldest);
    }
  }
  confirmed_[username] = now;
}

void KnownUserCache::ForgetAll() {
  std::lock_guard lock(mutex_);
  ++generation_;
  confirmed_.clear();
}

size_t KnownUserCache::Size() {
  std::lock_guard lock(mutex_);
  return confirmed_.size();
}

}  // namespace zorian::service::auth
