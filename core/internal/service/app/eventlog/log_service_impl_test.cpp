// LogServiceImpl over a migrated MariaDB database of its own: subscribers
// and the store, recent entries, searches, subscription ids, and the traffic
// files through the service.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/internal/service/app/eventlog/log_service_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/utils/files.h"

namespace zorian::service::eventlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what a subscriber is called with.
class Collector {
 public:
  // The closure keeps a bare pointer to this Collector, so the Collector must stay alive for as
  // long as the service can still call it.
  NewLogCallbackFunc Callback() {
    return [this](const model::Log& entry) {
      std::lock_guard lock(mutex_);
      entries_.push_back(entry);
      changed_.notify_all();
    };
  }
  // Waits up to 10 s for at least n entries.
  std::vector<model::Log> WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    // The result of the wait is ignored on purpose of the callers' size checks: after 10 s the
    // entries that did arrive are returned, so a missing notification fails an expectation instead
    // of hanging the test.
    changed_.wait_for(lock, 10s, [&] { return entries_.size() >= n; });
    return entries_;
  }
  // Does not wait, so it gives a final answer only once the service has been reset and nothing
  // more can arrive.
  std::vector<model::Log> Now() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<model::Log> entries_;
};

// Timestamp and parameters are the same for every entry, so Entry("x") can supply the expected
// parameters for an entry with another key. The time carries 123 ms, which makes a loss of the
// millisecond part visible in a comparison.
model::Log Entry(std::string key, model::LogSeverity severity = model::log_severity::Info,
                 std::string category = "rs485") {
  model::Log e;
  e.Timestamp = Time::FromUnixMillis(1'700'000'000'123);
  e.LogType = std::move(category);
  e.Severity = severity;
  e.MessageKey = std::move(key);
  e.Params = model::LogParams(
      std::map<std::string, Dynamic>{{"id", Dynamic(3.0)}, {"name", Dynamic("Bus")}});
  return e;
}

class LogServiceTest : public storage::testsupport::AccessorTest {
 protected:
  // The base set-up runs first because the traffic directory is named after the fixture's dbName_.
  // Removing the directory clears leftovers of an earlier run; remove_all accepts a path that does
  // not exist.
  void SetUp() override {
    AccessorTest::SetUp();
    logDir_ = fs::temp_directory_path() / ("eventlog_" + dbName_);
    fs::remove_all(logDir_);
  }
  void TearDown() override {
    fs::remove_all(logDir_);
    AccessorTest::TearDown();
  }
  // Each call makes a new service over the same db_ and logDir_, so entries stored through one
  // service are visible through the next within a test.
  std::unique_ptr<LogServiceImpl> Service(LogServiceOptions options = {}) {
    return std::make_unique<LogServiceImpl>(logDir_.string(), *db_, std::move(options));
  }

  fs::path logDir_;
};

TEST_F(LogServiceTest, AnEntryWithoutSubscribersIsOnlyStored) {
  auto service = Service();
  ASSERT_TRUE(service->AddLog(Entry("interfaceCreated")));
  auto stored = service->GetRecentLogs(10);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 1u);
  // The store numbers the row: a positive ID shows that the entry was read back from the table and
  // is not the one handed in.
  EXPECT_GT((*stored)[0].ID, 0);
  EXPECT_EQ((*stored)[0].MessageKey, "interfaceCreated");
  EXPECT_EQ((*stored)[0].LogType, "rs485");
  EXPECT_EQ((*stored)[0].Severity, model::log_severity::Info);
  EXPECT_EQ((*stored)[0].Params, Entry("x").Params);
}

// The stream's snapshot is built from the recent entries: an entry without
// parameters comes back without them, not with an empty set.
TEST_F(LogServiceTest, RecentEntryWithoutParamsReadsBackNull) {
  auto service = Service();
  model::Log entry = Entry("interfaceDeleted");
  entry.Params = model::LogParams();
  ASSERT_TRUE(entry.Params.IsNull());
  ASSERT_TRUE(service->AddLog(entry));
  auto stored = service->GetRecentLogs(10);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_TRUE((*stored)[0].Params.IsNull());
}

TEST_F(LogServiceTest, TwoSubscribersReceiveEveryEntryAsHandedIn) {
  auto service = Service();
  Collector a, b;
  service->RegisterNewLogCallback(a.Callback());
  service->RegisterNewLogCallback(b.Callback());
  const model::Log entries[] = {Entry("one"), Entry("two", 1, "dali"), Entry("three", 5)};
  for (const auto& e : entries) ASSERT_TRUE(service->AddLog(e));
  for (Collector* c : {&a, &b}) {
    auto got = c->WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    // Keys are compared as a set, so the test asks for all three entries but says nothing about
    // the order of delivery.
    std::set<std::string> keys;
    for (const auto& e : got) {
      // Subscribers get the entry as the poster built it, with ID 0, and not the numbered row that
      // GetRecentLogs returns.
      EXPECT_EQ(e.ID, 0);
      EXPECT_EQ(e.Timestamp, entries[0].Timestamp);
      keys.insert(e.MessageKey);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"one", "two", "three"}));
  }
}

TEST_F(LogServiceTest, AFailedInsertStillReachesEverySubscriber) {
  auto service = Service();
  Collector a, b;
  service->RegisterNewLogCallback(a.Callback());
  service->RegisterNewLogCallback(b.Callback());
  // Without the table the insert must fail, so AddLog returns an error, yet both subscribers still
  // have to be told of the entry.
  Sql("DROP TABLE log");
  auto added = service->AddLog(Entry("lost"));
  EXPECT_FALSE(added);
  for (Collector* c : {&a, &b}) {
    auto got = c->WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, 0);
    EXPECT_EQ(got[0].MessageKey, "lost");
  }
}

TEST_F(LogServiceTest, RecentEntriesTable) {
  struct Case {
    int stored;
    int64_t asked;
    int wantFirst, wantCount;  // entries are numbered 1..stored
  };
  // With 25 stored and 10 asked, the newest ten are e16 to e25, and they come back oldest first:
  // index 0 is e16 and index 9 is e25. Asking for more than there is gives everything, and an
  // empty table gives an empty list, not an error.
  const Case cases[] = {{3, 10, 1, 3}, {25, 10, 16, 10}, {0, 10, 0, 0}, {5, 1, 5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stored << " stored, " << c.asked << " asked");
    // All cases share the test's one database, so the rows of the case before have to go first.
    Sql("DELETE FROM log");
    auto service = Service();
    for (int i = 1; i <= c.stored; ++i)
      ASSERT_TRUE(service->AddLog(Entry("e" + std::to_string(i))));
    auto got = service->GetRecentLogs(c.asked);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), static_cast<size_t>(c.wantCount));
    for (int i = 0; i < c.wantCount; ++i)
      EXPECT_EQ((*got)[i].MessageKey, "e" + std::to_string(c.wantFirst + i));
  }
}

TEST_F(LogServiceTest, SearchesArePassedThrough) {
  auto service = Service();
  ASSERT_TRUE(service->AddLog(Entry("a", 1, "rs485")));
  ASSERT_TRUE(service->AddLog(Entry("b", 3, "dali")));
  ASSERT_TRUE(service->AddLog(Entry("c", 4, "rs485")));
  LogSearchRequest request;
  // Both conditions must hold. "a" (rs485, 1) passes, "b" (dali, 3) fails on the category and "c"
  // (rs485, 4) on the severity, which leaves one item and a total of 1.
  request.Category.In = {"rs485"};
  request.Severity.LessThanEqual = 3;
  auto page = service->GetLogs(request);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].MessageKey, "a");
  EXPECT_EQ(page->TotalCount, 1);

  // With the table gone, both reads have to hand the store's error to the caller instead of an
  // empty result.
  Sql("DROP TABLE log");
  EXPECT_FALSE(service->GetLogs(request));
  EXPECT_FALSE(service->GetRecentLogs(10));
}

TEST_F(LogServiceTest, SubscriptionIdsAreRandomUuidsOrUndef) {
  bool broken = false;
  LogServiceOptions options;
  // The lambda refers to the local flag, so setting broken later makes the generator of the
  // already running service fail.
  options.uuids = [&]() -> Result<std::string> {
    if (broken) return fail("no randomness");
    return NewRandomUUID();
  };
  auto service = Service(options);
  Collector first, second, third;
  std::string a = service->RegisterNewLogCallback(first.Callback());
  std::string b = service->RegisterNewLogCallback(second.Callback());
  // In a version-4 UUID the third group starts with 4 and the fourth with 8, 9, a or b; the
  // pattern checks both, along with lower case.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_TRUE(std::regex_match(b, v4)) << b;
  EXPECT_NE(a, b);

  broken = true;
  EXPECT_EQ(service->RegisterNewLogCallback(first.Callback()), "undef");
  // A second failure replaces the "undef" subscriber.
  EXPECT_EQ(service->RegisterNewLogCallback(third.Callback()), "undef");
  // At this point three registrations remain: first and second under their UUIDs, and third under
  // "undef".
  ASSERT_TRUE(service->AddLog(Entry("x")));
  EXPECT_EQ(third.WaitFor(1).size(), 1u);
  EXPECT_EQ(second.WaitFor(1).size(), 1u);
  service.reset();                    // every notification delivered
  EXPECT_EQ(first.Now().size(), 1u);  // once: its "undef" registration was replaced
}

TEST_F(LogServiceTest, ASlowSubscriberDelaysNeitherThePosterNorTheStore) {
  auto service = Service();
  std::mutex gate;
  std::unique_lock held(gate);
  Collector after;
  // The test holds the gate, so this subscriber blocks on its first entry until the gate is opened
  // below.
  service->RegisterNewLogCallback([&](const model::Log&) { std::lock_guard wait(gate); });
  service->RegisterNewLogCallback(after.Callback());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(service->AddLog(Entry("e" + std::to_string(i))));
  // Read while the gate is still closed: finding all five rows proves that the inserts did not
  // wait for the blocked subscriber.
  auto stored = service->GetRecentLogs(10);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 5u);
  held.unlock();
  EXPECT_EQ(after.WaitFor(5).size(), 5u);
}

TEST_F(LogServiceTest, AStuckSubscriberLosesTheOldestWaitingEntriesOnly) {
  LogServiceOptions options;
  options.maxPendingNotifications = 2;
  auto service = Service(options);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  Collector seen;
  auto record = seen.Callback();
  service->RegisterNewLogCallback([&](const model::Log& e) {
    // Recorded before blocking, so the list shows each entry that reached the subscriber,
    // including the one it is stuck on.
    record(e);
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(service->AddLog(Entry("e1")));
  {
    std::unique_lock lock(m);
    // Waiting until e1 is inside the callback makes the outcome certain: e1 no longer counts as
    // waiting when the next entries are added.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside; }));
  }
  // Two entries may wait. e2 and e3 fill the places, e4 pushes out e2 and e5 pushes out e3, so e4
  // and e5 are left.
  for (const char* key : {"e2", "e3", "e4", "e5"}) ASSERT_TRUE(service->AddLog(Entry(key)));
  {
    // The flag changes under the mutex, so the subscriber cannot miss the wake-up between testing
    // the predicate and going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  service.reset();  // delivers what still waits
  std::vector<std::string> keys;
  for (const auto& e : seen.Now()) keys.push_back(e.MessageKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"e1", "e4", "e5"}));
  // The service is gone, so the database is asked directly. All five rows are there: the limit
  // drops notifications, not stored entries.
  auto stored = db_->GetRecentLogs(10);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 5u);
}

TEST_F(LogServiceTest, AThrowingSubscriberDoesNotStopTheOthers) {
  auto service = Service();
  Collector c;
  service->RegisterNewLogCallback(
      [](const model::Log&) { throw std::runtime_error("subscriber broke"); });
  service->RegisterNewLogCallback(c.Callback());
  ASSERT_TRUE(service->AddLog(Entry("a")));
  // A second entry shows that delivery goes on after the first exception, not just that the first
  // entry got through.
  ASSERT_TRUE(service->AddLog(Entry("b")));
  EXPECT_EQ(c.WaitFor(2).size(), 2u);
}

TEST_F(LogServiceTest, ConcurrentPostersAllReachStoreAndSubscriber) {
  auto service = Service();
  Collector c;
  service->RegisterNewLogCallback(c.Callback());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(service->AddLog(Entry("t" + std::to_string(t) + "-" + std::to_string(i))));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.WaitFor(40).size(), 40u);
  // Asking for 100 when 40 are expected would also reveal entries stored twice.
  auto stored = service->GetRecentLogs(100);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 40u);
}

TEST_F(LogServiceTest, TrafficLinesGoToTheBusFile) {
  auto service = Service();
  ASSERT_TRUE(service->AddHardwareLog(
      {"rs485", "modbusRTU", "-->", "1 (Default RS485)", "01 03 00 00 00 02 c4 0b"}));
  // The bus "1 (Default RS485)" gives the file name rs485-1-(Default-RS485).log: spaces turn into
  // dashes and the brackets stay. A file that cannot be read becomes empty text, which fails the
  // match below.
  const std::string text = utils::ReadFile(logDir_ / "rs485-1-(Default-RS485).log").value_or("");
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\tmodbusRTU\t-->\t01 03 00 00 00 02 c4 0b\n)")))
      << text;
  EXPECT_FALSE(service->AddHardwareLog({"rs485", "raw", "-->", "1-2021-05-25T12-03-07.123", "x"}));
}

}  // namespace
}  // namespace zorian::service::eventlog
