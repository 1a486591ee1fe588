#pragma once
// TemplateCache: decoded device templates keyed by the exact JSON text they
// were decoded from. Every instance read carries the instance's frozen
// template copy, and decoding those few kilobytes of JSON costs far more than
// the read itself; the same text always decodes to the same template, so a
// changed row is simply a different key and nothing ever needs invalidating.
//
// Bounded to `capacity` entries, least recently used dropped first; a
// capacity of 0 decodes every time. Failed decodes are not kept, so an
// error reads the same on every call.
//
// Locking: one mutex guards the entries and the counts. Hashing, decoding
// and copying the template out happen outside it; entries are shared
// immutable templates, so a reader's copy never races an eviction.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/pkg/errors/error.h"
#include "core/pkg/sharedtypes/device_template.h"

namespace zorian::storage {

class TemplateCache {
 public:
  using Decoder = std::function<Result<DeviceTemplate>(std::string_view text)>;

  struct Stats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    size_t entries = 0;
  };

  explicit TemplateCache(size_t capacity, Decoder decode = DecodeDeviceTemplate)
      : capacity_(capacity), decode_(std::move(decode)) {}

  TemplateCache(const TemplateCache&) = delete;
  TemplateCache& operator=(const TemplateCache&) = delete;

  // The template `text` decodes to, as the caller's own copy; the decoder's
  // error unchanged when it does not decode.
  Result<DeviceTemplate> Decode(std::string_view text) {
    if (capacity_ == 0) {
      count(&Stats::misses);
      return decode_(text);
    }
    const size_t hash = std::hash<std::string_view>{}(text);
    if (auto found = lookup(hash, text)) return DeviceTemplate(*found);

    auto decoded = decode_(text);
    if (!decoded) return decoded;
    auto shared = std::make_shared<const DeviceTemplate>(std::move(*decoded));
    insert(hash, text, shared);
    return DeviceTemplate(*shared);
  }

  Stats GetStats() const {
    std::lock_guard lock(mu_);
    Stats s = stats_;
    s.entries = order_.size();
    return s;
  }

 private:
  struct Entry {
    size_t hash;
    std::string text;
    std::shared_ptr<const DeviceTemplate> decoded;
  };
  using Order = std::list<Entry>;  // most recently used first

  void count(uint64_t Stats::*counter) {
    std::lock_guard lock(mu_);
    ++(stats_.*counter);
  }

  Order::iterator find(size_t hash, std::string_view text) {
    auto [first, last] = index_.equal_range(hash);
    for (auto it = first; it != last; ++it)
      if (it->second->text == text) return it->second;
    return order_.end();
  }

  std::shared_ptr<const DeviceTemplate> lookup(size_t hash, std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = find(hash, text);
    if (it == order_.end()) {
      ++stats_.misses;
      return nullptr;
    }
    ++stats_.hits;
    order_.splice(order_.begin(), order_, it);
    return it->decoded;
  }

  void insert(size_t hash, std::string_view text, std::shared_ptr<const DeviceTemplate> decoded) {
    // The evicted entry's text and template are freed after the lock is let go.
    Order evicted;
    std::string key(text);
    std::lock_guard lock(mu_);
    if (auto it = find(hash, text); it != order_.end()) {
      // Another reader decoded the same text meanwhile.
      order_.splice(order_.begin(), order_, it);
      return;
    }
    order_.push_front(Entry{hash, std::move(key), std::move(decoded)});
    index_.emplace(hash, order_.begin());
    while (order_.size() > capacity_) {
      auto last = std::prev(order_.end());
      auto [first, end] = index_.equal_range(last->hash);
      for (auto it = first; it != end; ++it) {
        if (it->second == last) {
          index_.erase(it);
          break;
        }
      }
      evicted.splice(evicted.begin(), order_, last);
    }
  }

  const size_t capacity_;
  const Decoder decode_;
  mutable std::mutex mu_;
  Order order_;                                             // guarded by mu_
  std::unordered_multimap<size_t, Order::iterator> index_;  // guarded by mu_
  Stats stats_;                                             // guarded by mu_
};

}  // namespace zorian::storage
