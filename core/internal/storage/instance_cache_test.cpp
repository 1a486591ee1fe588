/*
 * Checks InstanceCache against a store in memory by counting how many reads get past the cache. A
 * typical test reads twice to fill the cache and prove a hit, changes something, then reads again
 * and compares both the read count and the content with the store. Changes arrive through the
 * cache, through the store's health state or through an outside window, and a hook lets a test
 * place a write in the middle of a read. Instances, local device listings and controller links are
 * covered in that order, each with its own read counter in the store.
 */
#include "core/internal/storage/instance_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "core/internal/storage/mariadb_accessor.h"

namespace zorian::storage {
namespace {

using model::Instance;

// The instance rows of a store in memory; every other operation reaches a
// store that was never opened. Counts the reads that reach it, can fail
// writes after applying them (the answer lost, the row changed) and can run
// a hook in the middle of a read.
class FakeStore final : public ForwardingAccessor {
 public:
  FakeStore() : ForwardingAccessor(closed_) {
    rows[1] = {.ID = 1, .StateID = 1};
    rows[2] = {.ID = 2, .StateID = 2};
    devices[1] = {.ID = 1, .UUID = "d-1", .IsLocal = true, .VimbrelStatus = "none"};
    devices[2] = {.ID = 2, .UUID = "d-2", .IsLocal = false, .VimbrelStatus = "none"};
  }

  std::map<int32_t, Instance> rows;
  std::map<int32_t, model::Device> devices;
  // Instance reads by id and instance lists share this counter, while the device listings and the
  // links have counters of their own.
  int reads = 0;
  int listingReads = 0;
  bool failWrites = false;
  bool failReads = false;
  // Runs once, after a read took its rows and before it answers.
  std::function<void()> duringRead;

  Result<std::vector<Instance>> GetInstances(std::optional<int32_t> busId,
                                             const ConnectorType&) override {
    // Counted before the failure check, so a read that fails still shows up as having reached the
    // store.
    ++reads;
    if (failReads) return fail(ErrStoreDown);
    std::vector<Instance> out;
    for (const auto& [id, row] : rows)
      if (!busId || row.HardwareBusID == busId) out.push_back(row);
    // The rows are already copied into the answer, so a write made by the hook changes the store
    // but not what this read returns.
    hook();
    return out;
  }
  Result<Instance> GetInstanceByID(int32_t id) override {
    ++reads;
    if (failReads) return fail(ErrStoreDown);
    auto it = rows.find(id);
    if (it == rows.end()) return fail(ErrNoRows);
    // Copied before the hook runs, because the hook may change or erase the row that the iterator
    // points to.
    Instance out = it->second;
    hook();
    return out;
  }
  // The shared reads as the Accessor makes them, from the reads above.
  Result<model::SharedInstance> GetSharedInstanceByID(int32_t id) override {
    return Accessor::GetSharedInstanceByID(id);
  }
  // Without these two overrides the forwarding base would send the shared reads to the closed
  // store. The Accessor versions come back to the overridden reads here, so they are counted once
  // and can be failed or hooked.
  Result<model::SharedInstanceList> GetInstanceList(std::optional<int32_t> busId,
                                                    const ConnectorType& connector) override {
    return Accessor::GetInstanceList(busId, connector);
  }

  Result<Instance> AddInstance(const Instance& instance) override {
    Instance row = instance;
    // The highest key plus one, which gives 3 while only the two initial rows exist.
    row.ID = rows.rbegin()->first + 1;
    rows[row.ID] = row;
    // The row is already in the map at this point, so a failed add still leaves the store one row
    // larger, as when only the acknowledgement is lost.
    if (failWrites) return fail(ErrStoreDown);
    return row;
  }
  Status UpdateInstanceConfiguration(int32_t id, const InstanceConfiguration& config) override {
    rows[id].Configuration = config;
    return written();
  }
  Status UpdateInstanceState(int32_t id, int32_t state) override {
    rows[id].StateID = state;
    return written();
  }
  Status DeleteInstanceByID(int32_t id) override {
    rows.erase(id);
    return written();
  }
  Result<model::SharedDeviceList> GetLocalDeviceListings() override {
    ++listingReads;
    if (failReads) return fail(ErrStoreDown);
    auto out = std::make_shared<std::vector<model::Device>>();
    for (const auto& [id, device] : devices)
      if (device.IsLocal) out->push_back(device);
    // As in the instance reads, the listing is complete before the hook runs, so a racing template
    // write leaves this answer with the old values.
    hook();
    return out;
  }
  Result<model::Device> AddDevice(const model::Device& device) override {
    model::Device row = device;
    // Unlike the instances, an empty map is handled here and numbering starts at 1; with the two
    // initial devices the next id is 3.
    row.ID = devices.empty() ? 1 : devices.rbegin()->first + 1;
    devices[row.ID] = row;
    if (failWrites) return fail(ErrStoreDown);
    return row;
  }
  Status DeleteDevice(int32_t id) override {
    devices.erase(id);
    return written();
  }
  Status UpdateDevice(int32_t id, const model::Device& device) override {
    devices[id] = device;
    // The caller's record need not carry an id, so the key is written back into it.
    // UpdateDevice(1, archived) passes a device without an ID and the stored one still has ID 1.
    devices[id].ID = id;
    return written();
  }
  Result<model::Device> UpdateDeviceTemplate(int32_t id, const DeviceTemplate& tmpl) override {
    devices[id].Template = tmpl;
    if (failWrites) return fail(ErrStoreDown);
    return devices[id];
  }
  Status SetTemplateVimbrelState(const std::string& uuid,
                                 const model::DeviceVimbrelStatus& status) override {
    // Looks through all devices because the map is keyed by id and not by UUID. A UUID that
    // matches nothing changes nothing and still counts as a successful write.
    for (auto& [id, device] : devices)
      if (device.UUID == uuid) device.VimbrelStatus = status;
    return written();
  }

  std::map<int32_t, std::vector<model::ControllerInstanceXref>> links;
  int linkReads = 0;
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefsByInstanceID(
      int32_t instanceId) override {
    ++linkReads;
    if (failReads) return fail(ErrStoreDown);
    // An instance without links answers with an empty list, not with ErrNoRows, so an empty list
    // is a real answer that the cache can keep.
    auto out = links[instanceId];
    hook();
    return out;
  }
  Status UpsertControllerInstanceXref(const model::ControllerInstanceXref& xref) override {
    // Appends without looking for an existing pair; each test links a given pair once.
    links[xref.InstanceID].push_back(xref);
    return written();
  }
  Status DeleteControllerInstanceXref(int32_t controllerId, int32_t instanceId) override {
    std::erase_if(links[instanceId], [&](const auto& x) { return x.ControllerID == controllerId; });
    return written();
  }
  Status DeleteController(int32_t id) override {
    // The call names only the controller, so links of several instances may change at once. This
    // is why the cache is expected to drop the links of both instances afterwards.
    for (auto& [instance, list] : links)
      std::erase_if(list, [&](const auto& x) { return x.ControllerID == id; });
    return written();
  }

  Status InitializeDatabase() override { return written(); }
  // Leaves the store empty without putting the initial rows back, so a later read of instance 1
  // answers ErrNoRows.
  Status ResetDatabase() override {
    rows.clear();
    devices.clear();
    links.clear();
    return written();
  }
  // Keeps the rows and ignores failWrites, so reads after a close still answer and can be counted.
  Status CloseDatabase() override { return ok(); }

  static inline const Error ErrStoreDown{"Lost connection to server during query"};

 private:
  // The hook is taken out of the member before it is called, because it may enter the store again
  // and must not start itself a second time. The member is set to nullptr explicitly since a
  // moved-from std::function has no specified state, and tests check that it is empty to know the
  // hook ran.
  void hook() {
    if (!duringRead) return;
    auto once = std::move(duringRead);
    duringRead = nullptr;
    once();
  }
  // Shared ending of the writes that return a Status. They call it after changing the maps, so a
  // failure reported here never undoes the change.
  Status written() {
    if (failWrites) return fail(ErrStoreDown);
    return ok();
  }
  // Never initialised, so it has no pool and operations that need one end with ErrDatabaseClosed.
  MySQLAccessor closed_{MySQLAccessorOptions{}};
};

// Health that a test sets by hand. The two fields act separately: usable decides whether the cache
// may answer at all, and a changed failures count alone makes it drop what it kept.
class FakeHealth final : public StoreHealth {
 public:
  State state{.usable = true, .failures = 0};
  State Health() override { return state; }
};

// Reads instance 1 and the list through the cache; how many reads reached
// the store.
int readBothOf(InstanceCache& cache, FakeStore& store) {
  // Works on the difference, so the helper can be called repeatedly on one store. It gives 2 when
  // neither answer is kept, 1 when only one of them is, and 0 when both come from memory; failed
  // reads count too.
  const int before = store.reads;
  (void)cache.GetSharedInstanceByID(1);
  (void)cache.GetInstanceList(std::nullopt, "");
  return store.reads - before;
}

class InstanceCacheTest : public ::testing::Test {
 protected:
  int readBoth() { return readBothOf(cache, store); }

  FakeStore store;
  FakeHealth health;
  OutsideAccess outside;
  // Declared last because it is built from the three members above, and it is therefore destroyed
  // before them.
  InstanceCache cache{store, health, &outside};
};

TEST_F(InstanceCacheTest, ReadsAreServedFromMemoryAsOneSharedRecord) {
  auto first = cache.GetSharedInstanceByID(1);
  auto again = cache.GetSharedInstanceByID(1);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());  // the same record, no copy
  // Only the first call reached the store; the second was answered with the record kept from it.
  EXPECT_EQ(store.reads, 1);

  auto list = cache.GetInstanceList(std::nullopt, "");
  auto listAgain = cache.GetInstanceList(std::nullopt, "");
  ASSERT_TRUE(list && listAgain);
  EXPECT_EQ(list->get(), listAgain->get());
  ASSERT_EQ((*list)->size(), 2u);
  // One more read, for the list: holding instance 1 alone does not answer a request for all
  // instances.
  EXPECT_EQ(store.reads, 2);

  // The list's records serve the reads by id: one copy of each instance.
  auto second = cache.GetSharedInstanceByID(2);
  ASSERT_TRUE(second);
  // The store's map is ordered by id, so index 1 of the list is instance 2. Equal pointers show
  // that the list filled the reads by id as well.
  EXPECT_EQ(second->get(), (**list)[1].get());
  auto copy = cache.GetInstanceByID(2);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, **second);
  auto all = cache.GetInstances(std::nullopt, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // Still 2: instance 2 by id, its copy and the copied list all came from what the list read had
  // kept.
  EXPECT_EQ(store.reads, 2);
}

TEST_F(InstanceCacheTest, FilteredListsAndMissingRowsGoToTheStore) {
  // Set directly in the store, which is fine here because the cache has not read anything yet.
  store.rows[2].HardwareBusID = 5;
  for (int i = 0; i < 2; ++i) {
    auto onBus = cache.GetInstanceList(5, "");
    ASSERT_TRUE(onBus);
    ASSERT_EQ((*onBus)->size(), 1u);
    EXPECT_EQ((**onBus)[0]->ID, 2);
    EXPECT_TRUE(cache.GetInstances(std::nullopt, "dali"));
    EXPECT_TRUE(is(cache.GetSharedInstanceByID(99).error(), ErrNoRows));
  }
  // Three reads in each of two rounds: the list for bus 5, the list for a connector and the
  // missing id 99. The second round costs as much as the first, so none of these answers is kept,
  // not even the absence of a row.
  EXPECT_EQ(store.reads, 6);
}

// Every write path drops what the cache keeps, also when the write fails
// after the row changed; a write to another instance keeps instance 1.
TEST_F(InstanceCacheTest, EachWritePathDropsTheInstanceAndTheList) {
  // The write gets the cache, the store, the window and the health state, so that a case can also
  // stand for a change the cache is not told about directly.
  struct Case {
    const char* name;
    bool failWrites;
    std::function<void(InstanceCache&, FakeStore&, OutsideAccess&, FakeHealth&)> write;
    int readsAfter;  // reads of instance 1 and the list that reach the store
  };
  InstanceConfiguration renamed;
  renamed.Name = "renamed";
  // A count of 2 means that instance 1 and the list were both dropped, which is expected even for
  // an add. Only the write to instance 2 gives 1: the list contains that instance and must be read
  // again, while the record of instance 1 stays. After a delete or reset the lookup of instance 1
  // finds nothing but still counts as a read.
  const Case cases[] = {
      {"add", false, [](auto& c, auto&, auto&, auto&) { (void)c.AddInstance({.StateID = 7}); }, 2},
      {"configuration", false,
       [&](auto& c, auto&, auto&, auto&) { (void)c.UpdateInstanceConfiguration(1, renamed); }, 2},
      {"state", false, [](auto& c, auto&, auto&, auto&) { (void)c.UpdateInstanceState(1, 4); }, 2},
      {"delete", false, [](auto& c, auto&, auto&, auto&) { (void)c.DeleteInstanceByID(1); }, 2},
      {"failed add", true,
       [](auto& c, auto&, auto&, auto&) { (void)c.AddInstance({.StateID = 7}); }, 2},
      {"failed configuration", true,
       [&](auto& c, auto&, auto&, auto&) { (void)c.UpdateInstanceConfiguration(1, renamed); }, 2},
      {"failed state", true,
       [](auto& c, auto&, auto&, auto&) { (void)c.UpdateInstanceState(1, 4); }, 2},
      {"failed delete", true, [](auto& c, auto&, auto&, auto&) { (void)c.DeleteInstanceByID(1); },
       2},
      {"reset", false, [](auto& c, auto&, auto&, auto&) { (void)c.ResetDatabase(); }, 2},
      {"failed reset", true, [](auto& c, auto&, auto&, auto&) { (void)c.ResetDatabase(); }, 2},
      {"initialise", false, [](auto& c, auto&, auto&, auto&) { (void)c.InitializeDatabase(); }, 2},
      {"close", false, [](auto& c, auto&, auto&, auto&) { (void)c.CloseDatabase(); }, 2},
      {"state of another instance", false,
       [](auto& c, auto&, auto&, auto&) { (void)c.UpdateInstanceState(2, 4); }, 1},
      {"a failed statement elsewhere", false,
       [](auto&, auto&, auto&, auto& h) { ++h.state.failures; }, 2},
      {"an outside window that opened and closed", false,
       [](auto&, auto& s, auto& o, auto&) {
         // The row is changed behind the cache's back, so the opening and closing of the window
         // are the only sign that the kept answers are out of date.
         o.Begin();
         s.rows[1].StateID = 9;  // changed from outside
         o.End();
       },
       2},
  };
  // Each case gets its own store, health state, window and cache, so that counts and changed rows
  // do not carry over to the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    FakeHealth health;
    OutsideAccess outside;
    InstanceCache cache(store, health, &outside);
    ASSERT_EQ(readBothOf(cache, store), 2);
    // Proves that both answers were kept before the write. Without this, reads reaching the store
    // afterwards would say nothing about the write.
    ASSERT_EQ(readBothOf(cache, store), 0);
    store.failWrites = c.failWrites;
    c.write(cache, store, outside, health);
    store.failWrites = false;
    EXPECT_EQ(readBothOf(cache, store), c.readsAfter);
    // What is read now is what the store holds.
    auto one = cache.GetSharedInstanceByID(1);
    auto row = store.rows.find(1);
    // After a delete or reset the row is gone, so the cache must report an error instead of the
    // instance it held before.
    ASSERT_EQ(one.has_value(), row != store.rows.end());
    if (one) EXPECT_EQ(**one, row->second);
    auto list = cache.GetInstanceList(std::nullopt, "");
    ASSERT_TRUE(list);
    // The size follows the store even when the write reported failure: 3 after either add, 1 after
    // either delete and 0 after either reset.
    EXPECT_EQ((*list)->size(), store.rows.size());
  }
}

// A read that took the old row before a write finished never keeps it.
TEST(InstanceCacheRaceTest, AReadRacingAWriteDoesNotFill) {
  // The four reads differ in whether they return one instance or the list, and a shared record or
  // a copy; each of them could fill the cache with the old row.
  struct Case {
    const char* name;
    std::function<void(InstanceCache&)> read;
  };
  const Case cases[] = {
      {"by id", [](InstanceCache& c) { (void)c.GetSharedInstanceByID(1); }},
      {"list", [](InstanceCache& c) { (void)c.GetInstanceList(std::nullopt, ""); }},
      {"copy by id", [](InstanceCache& c) { (void)c.GetInstanceByID(1); }},
      {"copied list", [](InstanceCache& c) { (void)c.GetInstances(std::nullopt, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    FakeHealth health;
    // Passing nullptr in place of the window object means the cache runs without outside access to
    // watch.
    InstanceCache cache(store, health, nullptr);
    // The write runs to its end on the same thread while the read is still inside the store. The
    // cache therefore cannot hold a lock across its store read that the write also needs, or this
    // test would hang.
    store.duringRead = [&] { ASSERT_TRUE(cache.UpdateInstanceState(1, 12)); };
    c.read(cache);  // answers the row it took, from before the write
    // An empty hook shows that the read did reach the store and that the write took place during
    // it.
    ASSERT_FALSE(store.duringRead);
    auto now = cache.GetSharedInstanceByID(1);
    ASSERT_TRUE(now);
    // The racing read took the row with StateID 1. Seeing 12 here means that the old row was not
    // kept when that read returned.
    EXPECT_EQ((*now)->StateID, 12);
    auto list = cache.GetInstanceList(std::nullopt, "");
    ASSERT_TRUE(list);
    // Checked for the list as well, since a stale fill by id could reach the list or the other way
    // round.
    EXPECT_EQ((**list)[0]->StateID, 12);
  }
}

TEST_F(InstanceCacheTest, OneReadFillsWhileTheOthersWait) {
  std::promise<void> entered;
  std::promise<void> release;
  // The future is shared so that the hook can hold it by reference and wait without consuming it.
  auto released = release.get_future().share();
  // Holds the first read inside the store until the test releases it, which keeps the fill
  // unfinished for as long as the test needs. The hook runs once, so the promise is not set twice.
  store.duringRead = [&] {
    entered.set_value();
    released.wait();
  };
  // std::launch::async is needed: a deferred call would not start before get(), and the wait on
  // the next line would never end.
  auto first = std::async(std::launch::async, [&] { return cache.GetSharedInstanceByID(1); });
  // From here on the first read is known to be inside the store, so the other threads arrive while
  // its fill is under way.
  entered.get_future().wait();
  std::atomic<int> done{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] {
      auto got = cache.GetSharedInstanceByID(1);
      EXPECT_TRUE(got);
      ++done;
    });
  }
  // Gives the four threads time to reach the cache. One that starts late does no harm, because it
  // then finds the record already kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done.load(), 0);  // waiting for the fill, not reading the store
  // Has to come before the joins, since the first read and the threads waiting for it cannot
  // finish until the hook returns.
  release.set_value();
  for (auto& t : others) t.join();
  ASSERT_TRUE(first.get());
  // The counter is a plain int, so it is compared only after the threads were joined and the first
  // result was taken.
  EXPECT_EQ(store.reads, 1);
}

// While the store is unusable every read goes to it and answers as it does;
// once a statement succeeded the cache fills again.
TEST_F(InstanceCacheTest, AnUnusableStoreIsAskedEveryTime) {
  // Fills the cache first, so the failures below show that kept answers are held back and not
  // merely absent.
  ASSERT_EQ(readBoth(), 2);
  health.state = {.usable = false, .failures = 1};
  store.failReads = true;
  for (int i = 0; i < 3; ++i) {
    auto one = cache.GetSharedInstanceByID(1);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), FakeStore::ErrStoreDown.message());
    auto copy = cache.GetInstanceByID(1);
    ASSERT_FALSE(copy);
    auto list = cache.GetInstanceList(std::nullopt, "");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), FakeStore::ErrStoreDown.message());
    EXPECT_FALSE(cache.GetInstances(std::nullopt, ""));
  }
  // The 2 reads that filled the cache plus 3 rounds of 4 failing reads: no round was answered from
  // memory, and no failure was kept.
  EXPECT_EQ(store.reads, 2 + 12);

  // Unusable but answering (a statement is about to succeed): still asked.
  store.failReads = false;
  EXPECT_EQ(readBoth(), 2);
  // The second pass costs 2 again, so answers that succeed while the store counts as unusable are
  // not kept either.
  EXPECT_EQ(readBoth(), 2);
  health.state.usable = true;
  // What was kept before the outage is not used again. The failures count has moved from 0 to 1
  // since then, so both answers are read once more and the next pass costs 0.
  EXPECT_EQ(readBoth(), 2);
  EXPECT_EQ(readBoth(), 0);
}

// While an outside window is open nothing is kept or served; rows changed
// through it are read after it closed.
TEST_F(InstanceCacheTest, AnOpenOutsideWindowBypassesTheCache) {
  ASSERT_EQ(readBoth(), 2);
  outside.Begin();
  // Both answers were in memory a moment ago, so these 2 reads show that opening the window alone
  // stops them from being served.
  EXPECT_EQ(readBoth(), 2);
  store.rows[1].StateID = 42;
  EXPECT_EQ(readBoth(), 2);
  auto during = cache.GetSharedInstanceByID(1);
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)->StateID, 42);
  // Changed once more after the last read in the window, so a record kept from that read would
  // show 42 below instead of 43.
  store.rows[1].StateID = 43;
  outside.End();
  auto after = cache.GetSharedInstanceByID(1);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->StateID, 43);
  EXPECT_EQ(readBoth(), 1);  // the list; instance 1 was kept by the read above
  EXPECT_EQ(readBoth(), 0);
}

// A fill that read while a window opened keeps nothing.
TEST_F(InstanceCacheTest, AWindowOpeningDuringAFillKeepsNothing) {
  // The window is closed when the read starts and open when it returns, so checking only at the
  // start of the read would not notice it.
  store.duringRead = [&] { outside.Begin(); };
  ASSERT_TRUE(cache.GetSharedInstanceByID(1));
  outside.End();
  // Instance 1 is read again together with the list. A count of 1 would mean that the interrupted
  // fill had been kept.
  EXPECT_EQ(readBoth(), 2);
}

// The local template listings: kept after one read, dropped by every
// template write (also a failed one) and by everything that drops the
// instances; instance writes leave them kept. What is read afterwards is what
// the store holds.
TEST(InstanceCacheListingsTest, EachTemplateWritePathDropsTheListings) {
  struct Case {
    const char* name;
    bool failWrites;
    std::function<void(InstanceCache&, FakeStore&, OutsideAccess&, FakeHealth&)> write;
    int readsAfter;  // listing reads that reach the store
  };
  DeviceTemplate renamed;
  renamed.DeviceName = "renamed";
  // Has no ID because the store assigns one. It is local, so it must appear in the listing after
  // the add, next to d-1.
  const model::Device local{.UUID = "d-3", .IsLocal = true, .VimbrelStatus = "none"};
  // Archived but still local, so the store keeps it in the listing. The update shows as a changed
  // entry and not as a missing one.
  const model::Device archived{
      .UUID = "d-1", .IsLocal = true, .IsArchived = true, .VimbrelStatus = "none"};
  // The listing is one shared answer, so a case costs 1 read or none. Only the instance write
  // expects 0, because it changes nothing that the listing shows.
  const Case cases[] = {
      {"add", false, [&](auto& c, auto&, auto&, auto&) { (void)c.AddDevice(local); }, 1},
      {"update", false, [&](auto& c, auto&, auto&, auto&) { (void)c.UpdateDevice(1, archived); },
       1},
      {"template", false,
       [&](auto& c, auto&, auto&, auto&) { (void)c.UpdateDeviceTemplate(1, renamed); }, 1},
      {"publication state", false,
       [](auto& c, auto&, auto&, auto&) { (void)c.SetTemplateVimbrelState("d-1", "published"); },
       1},
      {"delete", false, [](auto& c, auto&, auto&, auto&) { (void)c.DeleteDevice(1); }, 1},
      {"failed add", true, [&](auto& c, auto&, auto&, auto&) { (void)c.AddDevice(local); }, 1},
      {"failed update", true,
       [&](auto& c, auto&, auto&, auto&) { (void)c.UpdateDevice(1, archived); }, 1},
      {"failed template", true,
       [&](auto& c, auto&, auto&, auto&) { (void)c.UpdateDeviceTemplate(1, renamed); }, 1},
      {"failed publication state", true,
       [](auto& c, auto&, auto&, auto&) { (void)c.SetTemplateVimbrelState("d-1", "published"); },
       1},
      {"failed delete", true, [](auto& c, auto&, auto&, auto&) { (void)c.DeleteDevice(1); }, 1},
      {"reset", false, [](auto& c, auto&, auto&, auto&) { (void)c.ResetDatabase(); }, 1},
      {"initialise", false, [](auto& c, auto&, auto&, auto&) { (void)c.InitializeDatabase(); }, 1},
      {"close", false, [](auto& c, auto&, auto&, auto&) { (void)c.CloseDatabase(); }, 1},
      {"a failed statement elsewhere", false,
       [](auto&, auto&, auto&, auto& h) { ++h.state.failures; }, 1},
      {"an outside window that opened and closed", false,
       [](auto&, auto& s, auto& o, auto&) {
         o.Begin();
         s.devices[1].VimbrelStatus = "changed";  // changed from outside
         o.End();
       },
       1},
      {"an instance write", false,
       [](auto& c, auto&, auto&, auto&) { (void)c.UpdateInstanceState(1, 4); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    FakeHealth health;
    OutsideAccess outside;
    InstanceCache cache(store, health, &outside);
    auto first = cache.GetLocalDeviceListings();
    auto again = cache.GetLocalDeviceListings();
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get());  // one shared list, no copy
    // Two calls and one store read, so the listing is known to be in memory before the write is
    // tried.
    ASSERT_EQ(store.listingReads, 1);
    store.failWrites = c.failWrites;
    c.write(cache, store, outside, health);
    store.failWrites = false;
    auto after = cache.GetLocalDeviceListings();
    ASSERT_TRUE(after);
    EXPECT_EQ(store.listingReads, 1 + c.readsAfter);
    // The expected listing is built from the store's devices with the same filter and order. An
    // add gives d-1 and d-3, while a delete of device 1 or a reset gives an empty list; a failed
    // write gives the same as the successful one.
    std::vector<model::Device> held;
    for (const auto& [id, device] : store.devices)
      if (device.IsLocal) held.push_back(device);
    EXPECT_EQ(**after, held);
  }
}

// A listing read racing a template write keeps nothing; while the store is
// unusable or an outside window is open every read goes to the store.
TEST(InstanceCacheListingsTest, RacesOutagesAndWindowsReadTheStore) {
  FakeStore store;
  FakeHealth health;
  OutsideAccess outside;
  InstanceCache cache(store, health, &outside);
  store.duringRead = [&] { ASSERT_TRUE(cache.SetTemplateVimbrelState("d-1", "published")); };
  auto raced = cache.GetLocalDeviceListings();
  ASSERT_TRUE(raced);
  // The listing was copied before the hook published the template, so the caller gets the older
  // status, while the next call must show the new one.
  EXPECT_EQ((**raced)[0].VimbrelStatus, "none");  // the row it took
  auto now = cache.GetLocalDeviceListings();
  ASSERT_TRUE(now);
  EXPECT_EQ((**now)[0].VimbrelStatus, "published");
  EXPECT_EQ(store.listingReads, 2);

  health.state = {.usable = false, .failures = 1};
  store.failReads = true;
  for (int i = 0; i < 2; ++i) {
    auto down = cache.GetLocalDeviceListings();
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), FakeStore::ErrStoreDown.message());
  }
  store.failReads = false;
  health.state.usable = true;
  ASSERT_TRUE(cache.GetLocalDeviceListings());
  ASSERT_TRUE(cache.GetLocalDeviceListings());
  // Two reads before the outage, two failed ones during it and one that filled the cache after it.
  // The last call came from memory.
  EXPECT_EQ(store.listingReads, 5);

  outside.Begin();
  store.devices[1].IsArchived = true;
  auto during = cache.GetLocalDeviceListings();
  ASSERT_TRUE(during);
  EXPECT_TRUE((**during)[0].IsArchived);
  outside.End();
  ASSERT_TRUE(cache.GetLocalDeviceListings());
  ASSERT_TRUE(cache.GetLocalDeviceListings());
  // One read inside the window makes 6 and the first one after it makes 7. The final call is
  // served from memory again.
  EXPECT_EQ(store.listingReads, 7);
}

// The links of instances 1 and 2 through the cache: how many reads reached
// the store.
int readLinksOf(InstanceCache& cache, FakeStore& store) {
  // Counts only link reads, for which each instance has its own kept answer: 2 means both were
  // dropped and 1 means only one of them.
  const int before = store.linkReads;
  (void)cache.GetControllerInstanceXrefsByInstanceID(1);
  (void)cache.GetControllerInstanceXrefsByInstanceID(2);
  return store.linkReads - before;
}

TEST(InstanceCacheLinksTest, EachLinkWriteDropsWhatItChanges) {
  struct Case {
    const char* name;
    bool failWrites;
    std::function<void(InstanceCache&, FakeStore&, FakeHealth&)> write;
    int readsAfter;  // reads of the links of instances 1 and 2 that reach the store
  };
  // Writes that name an instance drop only its links and give 1. Deleting a controller names none
  // and gives 2, as do a reset and a failure elsewhere. A state change leaves the links alone and
  // gives 0.
  const Case cases[] = {
      {"link instance 1", false,
       [](auto& c, auto&, auto&) {
         (void)c.UpsertControllerInstanceXref({.ControllerID = 8, .InstanceID = 1});
       },
       1},
      {"failed link", true,
       [](auto& c, auto&, auto&) {
         (void)c.UpsertControllerInstanceXref({.ControllerID = 8, .InstanceID = 1});
       },
       1},
      {"unlink instance 2", false,
       [](auto& c, auto&, auto&) { (void)c.DeleteControllerInstanceXref(7, 2); }, 1},
      {"delete a controller", false, [](auto& c, auto&, auto&) { (void)c.DeleteController(7); }, 2},
      {"failed controller delete", true, [](auto& c, auto&, auto&) { (void)c.DeleteController(7); },
       2},
      {"delete instance 1", false, [](auto& c, auto&, auto&) { (void)c.DeleteInstanceByID(1); }, 1},
      {"reset", false, [](auto& c, auto&, auto&) { (void)c.ResetDatabase(); }, 2},
      {"a failed statement elsewhere", false, [](auto&, auto&, auto& h) { ++h.state.failures; }, 2},
      {"a state change", false, [](auto& c, auto&, auto&) { (void)c.UpdateInstanceState(1, 4); },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    FakeHealth health;
    InstanceCache cache(store, health, nullptr);
    // Placed directly in the store before the first read. Instance 1 stays without links, so both
    // an empty and a non-empty answer go through each case.
    store.links[2] = {{.ControllerID = 7, .InstanceID = 2}};
    ASSERT_EQ(readLinksOf(cache, store), 2);
    // Zero although instance 1 has no links, so an empty list is kept like any other answer.
    ASSERT_EQ(readLinksOf(cache, store), 0);
    store.failWrites = c.failWrites;
    c.write(cache, store, health);
    store.failWrites = false;
    EXPECT_EQ(readLinksOf(cache, store), c.readsAfter);
    // What is read now is what the store holds.
    for (int32_t id : {1, 2}) {
      auto read = cache.GetControllerInstanceXrefsByInstanceID(id);
      ASSERT_TRUE(read);
      // For an instance without an entry the store's map yields an empty list, which is also what
      // the cache must answer after a reset.
      EXPECT_EQ(*read, store.links[id]);
      auto known = cache.KnownControllerInstanceXrefs(id);
      ASSERT_TRUE(known);
      EXPECT_EQ(*known, store.links[id]);
    }
  }
}

TEST(InstanceCacheLinksTest, WhatIsKnownComesFromMemoryOnly) {
  FakeStore store;
  FakeHealth health;
  OutsideAccess outside;
  InstanceCache cache(store, health, &outside);
  // Nothing read yet: nothing known, and asking reads nothing.
  EXPECT_FALSE(cache.KnownSharedInstance(1));
  EXPECT_FALSE(cache.KnownControllerInstanceXrefs(1));
  // Asking what is known must not start a read, whether or not there is an answer.
  EXPECT_EQ(store.reads + store.linkReads, 0);

  auto read = cache.GetSharedInstanceByID(1);
  ASSERT_TRUE(read);
  ASSERT_TRUE(cache.GetControllerInstanceXrefsByInstanceID(1));
  auto known = cache.KnownSharedInstance(1);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->get(), read->get());  // the same shared record
  // Known to have no links is different from not known: this is an optional holding an empty list,
  // whereas the same call returned no value before the links were read.
  EXPECT_EQ(cache.KnownControllerInstanceXrefs(1),
            std::optional<std::vector<model::ControllerInstanceXref>>(
                std::vector<model::ControllerInstanceXref>{}));
  // Reading instance 1 by id says nothing about instance 2, which has not been read.
  EXPECT_FALSE(cache.KnownSharedInstance(2));

  // Not while the store is unusable or open to the outside: a reader must
  // then ask the store and see what it answers.
  health.state.usable = false;
  EXPECT_FALSE(cache.KnownSharedInstance(1));
  EXPECT_FALSE(cache.KnownControllerInstanceXrefs(1));
  health.state.usable = true;
  outside.Begin();
  EXPECT_FALSE(cache.KnownSharedInstance(1));
  EXPECT_FALSE(cache.KnownControllerInstanceXrefs(1));
  outside.End();
  // The window dropped what was kept.
  EXPECT_FALSE(cache.KnownSharedInstance(1));
  // Still the single read made at the start: none of the questions about known values went to the
  // store, even when they could not be answered.
  EXPECT_EQ(store.reads, 1);
  EXPECT_EQ(store.linkReads, 1);
}

// A links read that raced a write of them keeps nothing.
TEST(InstanceCacheLinksTest, AReadRacingALinkWriteDoesNotFill) {
  FakeStore store;
  FakeHealth health;
  InstanceCache cache(store, health, nullptr);
  // The link is added after the read copied the empty list and before the cache gets that answer.
  store.duringRead = [&] {
    (void)cache.UpsertControllerInstanceXref({.ControllerID = 3, .InstanceID = 1});
  };
  auto stale = cache.GetControllerInstanceXrefsByInstanceID(1);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());
  // The empty list was returned to its caller but must not be remembered, or the new link would
  // stay hidden from later reads.
  EXPECT_FALSE(cache.KnownControllerInstanceXrefs(1));
  auto fresh = cache.GetControllerInstanceXrefsByInstanceID(1);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 1u);
}

}  // namespace
}  // namespace zorian::storage
