#pragma once
// KnownUserCache: the user names that the account store recently confirmed,
// so that the token check of every guarded request does not read the user
// table each time. Only confirmations are kept; an unknown user or a store
// failure is asked again on the next request.
//
// An entry counts for `lifetime` after the read that confirmed it (a clock
// that went backwards ends it). Bounded to `capacity` entries: when full, the
// expired ones go first, then the oldest; a capacity of 0 keeps nothing.
//
// ForgetAll drops every entry at once and also refuses to keep a
// confirmation whose read began before it: a token check that read the row
// just before the account was deleted cannot put it back afterwards. It drops
// everything rather than one name because the store compares user names
// without regard to letter case, so one account may stand behind several
// cached names.
//
// Locking: one mutex guards the entries and the generation; the store read
// happens outside it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zorian::service::auth {

class KnownUserCache {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  KnownUserCache(size_t capacity, std::chrono::seconds lifetime);

  KnownUserCache(const KnownUserCache&) = delete;
  KnownUserCache& operator=(const KnownUserCache&) = delete;

  // Whether `username` was confirmed less than the lifetime before `now`.
  bool Contains(const std::string& username, TimePoint now);
  // To be read before the store read whose outcome goes to Remember.
  uint64_t Generation();
  // Keeps the confirmation of `username` read at `now`, unless ForgetAll ran
  // since `generation` was read.
  void Remember(const std::string& username, TimePoint now, uint64_t generation);
  void ForgetAll();

  size_t Size();

 private:
  bool fresh(TimePoint confirmed, TimePoint now) const;

  const size_t capacity_;
  const std::chrono::seconds lifetime_;
  std::mutex mutex_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, TimePoint> confirmed_;
};

}  // namespace zorian::service::auth
