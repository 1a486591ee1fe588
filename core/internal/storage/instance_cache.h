#pragma once
// InstanceCache: the store with its instances kept in memory. The core is the
// only writer of its tables, so what the pipeline and the instance list read
// can be answered from memory without a caller seeing a difference: each
// instance by id and the list of all instances, shared read-only (readers
// that only look never copy a template), the controller links of each
// instance (which the value pipeline reads for every value), and the
// listings of the local templates. Every other operation, and the filtered
// lists, go to the store unchanged. KnownSharedInstance and
// KnownControllerInstanceXrefs answer from memory only, for readers that
// must not wait for the store.
//
// What is kept is dropped:
//  - for the instance and the list, before and after every instance write
//    (add, configuration, state, delete), also when the write fails;
//  - an instance's links before and after every write of its links and
//    when it is deleted; every instance's links around a controller's
//    delete (its links go with it);
//  - the template listings before and after every template write (add,
//    update, template, publication state, delete), also when it fails;
//  - all of it around InitializeDatabase, ResetDatabase and CloseDatabase;
//  - all of it when the store's failure count moves (a failed statement or a
//    broken idle connection) or when an outside access window begins or ends.
// Nothing is kept or served while the store is unusable (StoreHealth) or an
// outside access window is open: reads then go to the store, so an outage or
// a change made from outside answers exactly as the store does.
//
// A generation counter moves at every drop; a read that missed fills only
// when the generation did not move while it read the store, so a read that
// raced a write never fills with the old row. One read at a time fills each
// entry (an id, the list); readers that miss meanwhile wait for it and then
// look again.
//
// Locking: mu_ guards the entries, the generation, what is being filled and
// the last health and access states seen; the store is never asked while it
// is held.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/internal/storage/forwarding_accessor.h"
#include "core/internal/storage/outside_access.h"
#include "core/internal/storage/store_health.h"

namespace zorian::storage {

class InstanceCache final : public ForwardingAccessor {
 public:
  // Every argument must outlive the cache; `outside` may be absent when
  // nothing ever opens the store to the outside.
  InstanceCache(Accessor& store, StoreHealth& health, const OutsideAccess* outside);

  Status InitializeDatabase() override;
  Status ResetDatabase() override;
  Status CloseDatabase() override;

  Result<std::vector<model::Instance>> GetInstances(std::optional<int32_t> busId,
                                                    const ConnectorType& connector) override;
  Result<model::Instance> GetInstanceByID(int32_t id) override;
  Result<model::SharedInstance> GetSharedInstanceByID(int32_t id) override;
  Result<model::SharedInstanceList> GetInstanceList(std::optional<int32_t> busId,
                                                    const ConnectorType& connector) override;
  std::optional<model::SharedInstance> KnownSharedInstance(int32_t id) override;
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefsByInstanceID(
      int32_t instanceId) override;
  std::optional<std::vector<model::ControllerInstanceXref>> KnownControllerInstanceXrefs(
      int32_t instanceId) override;
  Status UpsertControllerInstanceXref(const model::ControllerInstanceXref& xref) override;
  Status DeleteControllerInstanceXref(int32_t controllerId, int32_t instanceId) override;
  Status DeleteController(int32_t id) override;
  Result<model::Instance> AddInstance(const model::Instance& instance) override;
  Status UpdateInstanceConfiguration(int32_t id, const InstanceConfiguration& config) override;
  Status UpdateInstanceState(int32_t id, int32_t state) override;
  Status DeleteInstanceByID(int32_t id) override;

  Result<model::SharedDeviceList> GetLocalDeviceListings() override;
  Result<model::Device> AddDevice(const model::Device& device) override;
  Status DeleteDevice(int32_t id) override;
  Status UpdateDevice(int32_t id, const model::Device& device) override;
  Result<model::Device> UpdateDeviceTemplate(int32_t id, const DeviceTemplate& tmpl) override;
  Status SetTemplateVimbrelState(const std::string& uuid,
                                 const model::DeviceVimbrelStatus& status) override;

 private:
  using Listings = model::SharedDeviceList;

  // Whether what is kept may be served and filled now; drops everything
  // first when the store failed or an outside window began or ended since
  // the last look.
  bool admit();
  // The list of every instance, from memory or filled from the store.
  Result<model::SharedInstanceList> allInstances();
  // Drops the instance (every one when nullopt) and the list; the template
  // listings too when every instance is dropped.
  void drop(std::optional<int32_t> id);
  void dropListings();
  // Drops the links of one instance, or of every one.
  void dropLinks(std::optional<int32_t> instanceId);

  StoreHealth& health_;
  const OutsideAccess* outside_;

  std::mutex mu_;
  std::condition_variable filled_;  // a fill ended
  uint64_t generation_ = 0;
  std::unordered_map<int32_t, model::SharedInstance> byId_;
  model::SharedInstanceList list_;  // null: not kept
  Listings listings_;               // null: not kept
  std::unordered_map<int32_t, std::vector<model::ControllerInstanceXref>> links_;
  bool fillingListings_ = false;
  std::unordered_set<int32_t> fillingIds_;
  bool fillingList_ = false;
  uint64_t seenFailures_ = 0;
  uint64_t seenEpoch_ = 0;
};

}  // namespace zorian::storage
