/*
 * Answers instance, link and template reads from memory and falls back to the wrapped store. A
 * read first passes admit(), then looks under mu_; on a miss it notes the generation, releases the
 * lock and asks the store. The result is kept only if neither the generation nor the outside epoch
 * has moved since, but the caller receives it either way. Writes go through to the store between
 * two drops, and each drop advances the one generation that all kinds of entries share.
 */
#include "core/internal/storage/instance_cache.h"

#include <functional>
#include <utility>

namespace zorian::storage {

InstanceCache::InstanceCache(Accessor& store, StoreHealth& health, const OutsideAccess* outside)
    : ForwardingAccessor(store), health_(health), outside_(outside) {}

// ---- life cycle ---------------------------------------------------------------------------

Status InstanceCache::InitializeDatabase() {
  // Passing nullopt clears records, list, links and listings together, since these calls can
  // change the whole store.
  drop(std::nullopt);
  auto done = store_.InitializeDatabase();
  drop(std::nullopt);
  return done;
}

Status InstanceCache::ResetDatabase() {
  drop(std::nullopt);
  auto done = store_.ResetDatabase();
  drop(std::nullopt);
  return done;
}

Status InstanceCache::CloseDatabase() {
  drop(std::nullopt);
  auto done = store_.CloseDatabase();
  drop(std::nullopt);
  return done;
}

// ---- reads ------------------------------------------------------------------------------------

bool InstanceCache::admit() {
  // Both states are read before mu_ is taken, so no foreign call runs under the lock.
  const StoreHealth::State health = health_.Health();
  const OutsideAccess::State outside = outside_ ? outside_->Get() : OutsideAccess::State{};
  // The old contents are swapped into these locals and freed after the lock is released, so
  // readers do not wait while large records are destroyed.
  model::SharedInstanceList list;
  std::unordered_map<int32_t, model::SharedInstance> all;
  Listings listings;
  {
    std::lock_guard lock(mu_);
    // Tests for any difference, so several failures or window changes since the last look cause
    // one drop. The drop happens even when the answer below is false.
    if (health.failures != seenFailures_ || outside.epoch != seenEpoch_) {
      seenFailures_ = health.failures;
      seenEpoch_ = outside.epoch;
      ++generation_;
      list.swap(list_);
      all.swap(byId_);
      listings.swap(listings_);
      links_.clear();
    }
  }
  return health.usable && !outside.open;
}

namespace {

// Marks one fill as running for its lifetime and wakes the waiters when it
// ends, however the read went.
class FillMark {
 public:
  FillMark(std::mutex& mu, std::condition_variable& filled, std::function<void()> clear)
      : mu_(mu), filled_(filled), clear_(std::move(clear)) {}
  // Clears the mark under the lock, so a waiter cannot miss the change between its check and its
  // wait. Notifying after the unlock spares woken threads from blocking on mu_ at once.
  ~FillMark() {
    {
      std::lock_guard lock(mu_);
      clear_();
    }
    filled_.notify_all();
  }

 private:
  std::mutex& mu_;
  std::condition_variable& filled_;
  std::function<void()> clear_;
};

}  // namespace

Result<model::SharedInstance> InstanceCache::GetSharedInstanceByID(int32_t id) {
  if (!admit()) return store_.GetSharedInstanceByID(id);
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    // filled_ is shared by all kinds of fills, so a wake-up may concern another entry, and the
    // loop looks again. If the other fill failed or was not kept, one waiter finds neither entry
    // nor mark and becomes the next to read.
    for (;;) {
      if (auto it = byId_.find(id); it != byId_.end()) return it->second;
      if (!fillingIds_.contains(id)) break;
      filled_.wait(lock);
    }
    fillingIds_.insert(id);
    // Noted under the same lock as the miss, so any later drop is certain to show as a different
    // number.
    generation = generation_;
  }
  // Must be destroyed while mu_ is free, because its destructor locks it. The lock below sits in
  // an inner block for that reason.
  FillMark mark(mu_, filled_, [this, id] { fillingIds_.erase(id); });
  auto read = store_.GetSharedInstanceByID(id);
  if (read) {
    // Asks again because a window may have opened or closed during the store read, before any
    // admit() recorded it. Without outside_, the 0 must equal the epoch of the default State that
    // admit() uses, or nothing would be kept.
    const uint64_t epoch = outside_ ? outside_->Get().epoch : 0;
    std::lock_guard lock(mu_);
    if (generation == generation_ && epoch == seenEpoch_) byId_[id] = *read;
  }
  return read;
}

Result<model::SharedInstanceList> InstanceCache::allInstances() {
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (list_) return list_;
      if (!fillingList_) break;
      filled_.wait(lock);
    }
    fillingList_ = true;
    generation = generation_;
  }
  FillMark mark(mu_, filled_, [this] { fillingList_ = false; });
  // No bus and an empty connector ask for the unfiltered list, the only one that is kept.
  auto read = store_.GetInstanceList(std::nullopt, "");
  if (read) {
    const uint64_t epoch = outside_ ? outside_->Get().epoch : 0;
    std::lock_guard lock(mu_);
    if (generation == generation_ && epoch == seenEpoch_) {
      list_ = *read;
      // The list's records serve the reads by id too: one copy of each.
      for (const auto& instance : **read) byId_[instance->ID] = instance;
    }
  }
  return read;
}

Result<model::SharedInstanceList> InstanceCache::GetInstanceList(std::optional<int32_t> busId,
                                                                 const ConnectorType& connector) {
  // A filtered request is decided before admit() runs, so it neither uses nor drops anything kept.
  if (busId || !connector.empty() || !admit()) return store_.GetInstanceList(busId, connector);
  return allInstances();
}

Result<std::vector<model::Instance>> InstanceCache::GetInstances(std::optional<int32_t> busId,
                                                                 const ConnectorType& connector) {
  if (busId || !connector.empty() || !admit()) return store_.GetInstances(busId, connector);
  auto list = TRY(allInstances());
  std::vector<model::Instance> out;
  out.reserve(list->size());
  // Callers of this form own their instances, so each shared record is copied and the kept one
  // stays untouched.
  for (const auto& instance : *list) out.push_back(*instance);
  return out;
}

// Never fills. An empty answer means that the instance is not in memory or may not be served now,
// not that it does not exist.
std::optional<model::SharedInstance> InstanceCache::KnownSharedInstance(int32_t id) {
  if (!admit()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (auto it = byId_.find(id); it != byId_.end()) return it->second;
  return std::nullopt;
}

// Links are small: no reader waits for another's fill, a fill that raced a
// drop is simply not kept.
Result<std::vector<model::ControllerInstanceXref>>
InstanceCache::GetControllerInstanceXrefsByInstanceID(int32_t instanceId) {
  if (!admit()) return store_.GetControllerInstanceXrefsByInstanceID(instanceId);
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = links_.find(instanceId); it != links_.end()) return it->second;
    generation = generation_;
  }
  auto read = store_.GetControllerInstanceXrefsByInstanceID(instanceId);
  if (read) {
    const uint64_t epoch = outside_ ? outside_->Get().epoch : 0;
    std::lock_guard lock(mu_);
    if (generation == generation_ && epoch == seenEpoch_) links_[instanceId] = *read;
  }
  return read;
}

std::optional<std::vector<model::ControllerInstanceXref>>
InstanceCache::KnownControllerInstanceXrefs(int32_t instanceId) {
  if (!admit()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (auto it = links_.find(instanceId); it != links_.end()) return it->second;
  return std::nullopt;
}

Result<model::Instance> InstanceCache::GetInstanceByID(int32_t id) {
  auto shared = TRY(GetSharedInstanceByID(id));
  return model::Instance(*shared);
}

Result<model::SharedDeviceList> InstanceCache::GetLocalDeviceListings() {
  if (!admit()) return store_.GetLocalDeviceListings();
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (listings_) return listings_;
      if (!fillingListings_) break;
      filled_.wait(lock);
    }
    fillingListings_ = true;
    generation = generation_;
  }
  // The listings have a flag of their own, so this fill does not hold up readers of instances.
  FillMark mark(mu_, filled_, [this] { fillingListings_ = false; });
  auto read = store_.GetLocalDeviceListings();
  if (read) {
    const uint64_t epoch = outside_ ? outside_->Get().epoch : 0;
    std::lock_guard lock(mu_);
    if (generation == generation_ && epoch == seenEpoch_) listings_ = *read;
  }
  return read;
}

// ---- writes ------------------------------------------------------------------------------------

Result<model::Instance> InstanceCache::AddInstance(const model::Instance& instance) {
  drop(std::nullopt);
  auto added = store_.AddInstance(instance);
  drop(std::nullopt);
  return added;
}

Status InstanceCache::UpdateInstanceConfiguration(int32_t id, const InstanceConfiguration& config) {
  // The first drop sends readers to the store during the write, the second discards what they may
  // have kept meanwhile. Say the first moves the generation to 6: a reader notes 6 and reads the
  // old row, the write lands, and the second drop makes it 7. Since 6 is not 7, the old row is not
  // kept.
  drop(id);
  auto done = store_.UpdateInstanceConfiguration(id, config);
  drop(id);
  return done;
}

Status InstanceCache::UpdateInstanceState(int32_t id, int32_t state) {
  drop(id);
  auto done = store_.UpdateInstanceState(id, state);
  drop(id);
  return done;
}

Status InstanceCache::DeleteInstanceByID(int32_t id) {
  drop(id);
  // drop(id) leaves links alone when it is given an id, so they need a call of their own.
  dropLinks(id);
  auto done = store_.DeleteInstanceByID(id);
  drop(id);
  dropLinks(id);
  return done;
}

Status InstanceCache::UpsertControllerInstanceXref(const model::ControllerInstanceXref& xref) {
  dropLinks(xref.InstanceID);
  auto done = store_.UpsertControllerInstanceXref(xref);
  dropLinks(xref.InstanceID);
  return done;
}

Status InstanceCache::DeleteControllerInstanceXref(int32_t controllerId, int32_t instanceId) {
  dropLinks(instanceId);
  auto done = store_.DeleteControllerInstanceXref(controllerId, instanceId);
  dropLinks(instanceId);
  return done;
}

Status InstanceCache::DeleteController(int32_t id) {
  // Links are kept by instance, and only the controller's id is known here, so all of them go.
  dropLinks(std::nullopt);
  auto done = store_.DeleteController(id);
  dropLinks(std::nullopt);
  return done;
}

Result<model::Device> InstanceCache::AddDevice(const model::Device& device) {
  dropListings();
  auto added = store_.AddDevice(device);
  dropListings();
  return added;
}

Status InstanceCache::DeleteDevice(int32_t id) {
  dropListings();
  auto done = store_.DeleteDevice(id);
  dropListings();
  return done;
}

Status InstanceCache::UpdateDevice(int32_t id, const model::Device& device) {
  dropListings();
  auto done = store_.UpdateDevice(id, device);
  dropListings();
  return done;
}

Result<model::Device> InstanceCache::UpdateDeviceTemplate(int32_t id, const DeviceTemplate& tmpl) {
  dropListings();
  auto updated = store_.UpdateDeviceTemplate(id, tmpl);
  dropListings();
  return updated;
}

Status InstanceCache::SetTemplateVimbrelState(const std::string& uuid,
                                              const model::DeviceVimbrelStatus& status) {
  dropListings();
  auto done = store_.SetTemplateVimbrelState(uuid, status);
  dropListings();
  return done;
}

void InstanceCache::dropListings() {
  // Declared before the lock guard: locals are destroyed in reverse order, so the listings are
  // released after mu_.
  Listings listings;
  std::lock_guard lock(mu_);
  ++generation_;
  listings.swap(listings_);
}

void InstanceCache::dropLinks(std::optional<int32_t> instanceId) {
  std::lock_guard lock(mu_);
  // Moves even if no links were kept, because a read of them may be under way. It also stops fills
  // of other kinds, which costs them no more than another read later.
  ++generation_;
  if (instanceId)
    links_.erase(*instanceId);
  else
    links_.clear();
}

void InstanceCache::drop(std::optional<int32_t> id) {
  // Records are let go after the lock: the last holder frees a template.
  model::SharedInstanceList list;
  model::SharedInstance one;
  std::unordered_map<int32_t, model::SharedInstance> all;
  Listings listings;
  std::lock_guard lock(mu_);
  ++generation_;
  // The list goes even when a single id is dropped, because it holds that instance's record too.
  // The records of other ids stay.
  list.swap(list_);
  if (!id) {
    all.swap(byId_);
    listings.swap(listings_);
    links_.clear();
  } else if (auto it = byId_.find(*id); it != byId_.end()) {
    one = std::move(it->second);
    byId_.erase(it);
  }
}

}  // namespace zorian::storage
