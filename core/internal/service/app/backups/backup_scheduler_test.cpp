// The backup scheduler against the real cloud client and the fake cloud:
// which cycles upload and store, the checksum file, retries and stop.

#include "core/internal/service/app/backups/backup_scheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/internal/identity/emulated_auth_device.h"
#include "core/internal/service/app/cloud/vimbrel_client_impl.h"
#include "core/pkg/crypto/hex.h"
#include "core/pkg/utils/files.h"
#include "test/fakes/cloud/fake_cloud.h"
#include "test/support/captured_log.h"

namespace zorian::service::backups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorian::testing::CloudAnswer;
using zorian::testing::FakeCloud;

// The fake cloud's options and the client's signing device are both read from this one chip file,
// so the two sides agree on the device.
const std::string kChipFile =
    std::string(ZORIAN_SOURCE_ROOT) + "/test/fixtures/secure-element/simulated-chip.json";

// The gateway's state as the backup service would read it: rooms, and
// templates made on the gateway or taken from the cloud's catalogue (only
// the full backup holds the latter).
class GatewayBackups final : public BackupService {
 public:
  std::mutex mutex;  // guards everything below
  std::vector<std::string> rooms{"Kitchen"};
  std::vector<std::string> ownTemplates{"own-1"};
  std::vector<std::string> cloudTemplates;
  int creationFailures = 0;         // the next creations fail
  int storeFailures = 0;            // the next stores fail
  std::vector<std::string> stored;  // the JSON texts of stored backups
  // While set, CreateFullBackup waits until it is cleared.
  bool holdFullBackup = false;
  bool fullBackupHeld = false;
  std::condition_variable changed;

  // Builds both kinds from the same state. They differ only by the cloud templates, so while
  // cloudTemplates is empty the cloud and the full backup hold equal messages and give equal
  // hashes. The mutex is held from start to end except during the wait below.
  Result<BackupEntry> make(const std::string& name, bool full) {
    std::unique_lock lock(mutex);
    if (creationFailures > 0) {
      --creationFailures;
      return fail("store unreachable");
    }
    BackupEntry entry;
    entry.Name = name;
    // The time changes with every backup; the hash must not.
    entry.Timestamp = Time::Now();
    entry.FirmwareVersion = "2.4.1";
    entry.BackupSchema = "v1.0";
    entry.Backup = std::make_unique<proto::Backup>();
    entry.Backup->set_schema_version("v1.0");
    for (size_t i = 0; i < rooms.size(); ++i) {
      auto* room = entry.Backup->add_rooms();
      room->set_id(static_cast<uint32_t>(i + 1));
      room->set_name(rooms[i]);
    }
    for (const auto& uuid : ownTemplates) {
      auto* t = entry.Backup->add_local_templates();
      t->set_uuid(uuid);
      t->set_is_local(true);
    }
    if (full) {
      for (const auto& uuid : cloudTemplates) entry.Backup->add_local_templates()->set_uuid(uuid);
      if (holdFullBackup) {
        fullBackupHeld = true;
        changed.notify_all();
        // Waiting gives up the mutex, which the test needs in order to clear holdFullBackup. The
        // condition is checked again after each wake, so a notification alone does not let the
        // backup go on.
        changed.wait(lock, [this] { return !holdFullBackup; });
      }
    }
    return entry;
  }

  Result<BackupEntry> CreateCloudBackup(const std::string& name) override {
    return make(name, false);
  }
  Result<BackupEntry> CreateFullBackup(const std::string& name) override {
    return make(name, true);
  }
  Status StoreLocalBackup(const BackupEntry& entry) override {
    std::lock_guard lock(mutex);
    if (storeFailures > 0) {
      --storeFailures;
      return fail("disk full");
    }
    stored.push_back(entry.Backup->DebugString());
    return ok();
  }
  size_t Stored() {
    std::lock_guard lock(mutex);
    return stored.size();
  }

  Status CreateAndStoreLocalBackup(const std::string&) override { return fail("not used"); }
  Result<LocalBackupFile> GetLocalBackupFile(const std::string&) override {
    return fail("not used");
  }
  Result<std::vector<BackupBase>> ListLocalBackups() override { return fail("not used"); }
  Result<BackupEntry> OpenLocalBackup(const std::string&) override { return fail("not used"); }
  Status RemoveLocalBackup(const std::string&) override { return fail("not used"); }
  Status RestoreBackup(const BackupEntry&) override { return fail("not used"); }
  Status RestoreLocalBackup(const std::string&) override { return fail("not used"); }
  Status RestoreLocalBackupFromFile(std::istream&) override { return fail("not used"); }
};

// A ticker the test fires by hand; it counts how often the task waited,
// which is how often a cycle ended.
class ManualTicker final : public Ticker {
 public:
  // waits_ goes up before the block, so it counts how often the task came back for another tick.
  // As the first cycle runs at Start without a tick, the count is 1 when that cycle has ended, and
  // 2 after one Fire and its cycle.
  bool Wait() override {
    std::unique_lock lock(mutex_);
    ++waits_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return stopped_ || pending_; });
    // Stop wins over a tick that is also pending, and stopped_ is never cleared, so every later
    // Wait returns false at once, as Ticker asks.
    if (stopped_) return false;
    pending_ = false;
    return true;
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // pending_ is a flag and not a count: two calls before the task waits again give one tick.
  void Fire() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    changed_.notify_all();
  }
  // Waits until `count` cycles have ended.
  bool WaitForCycles(int count) {
    // waits_ is a total since the ticker was made, so callers pass 1, then 2, and so on. The 30
    // seconds bound a hang: on timeout the result is false and the caller's assertion fails.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return waits_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
  bool pending_ = false;
  bool stopped_ = false;
};

// Schedulers are locals of the test bodies and so are destroyed before the members here, which
// keeps the gateway and the client alive for as long as a scheduler refers to them.
class BackupSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = zorian::testing::DeviceOfChipFile(kChipFile);
    ASSERT_TRUE(options) << options.error().message();
    cloud_ = std::make_unique<FakeCloud>(*options);
    ASSERT_TRUE(cloud_->Start());
    // The process id and the test name keep test processes that run at the same time apart. A
    // leftover directory of that name is removed first, so a test starts without a checksum file.
    dir_ = ::testing::TempDir() + "/backup_scheduler_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    http_ = httpclient::NewClient(cloud::VimbrelClientImpl::HttpOptions());
    auto device = zorian::testing::SigningDeviceOfChipFile(kChipFile);
    ASSERT_TRUE(device) << device.error().message();
    device_ = std::make_unique<hardwareauth::EmulatedAuthDevice>(std::move(*device));
    client_ = std::make_unique<cloud::VimbrelClientImpl>(
        *http_, *device_,
        cloud::VimbrelClientImpl::Options{.vimbrelURL = cloud_->BaseURL(),
                                          .serialNumber = options->serialNumber});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string checksumPath() const { return dir_ + "/checksum"; }

  // A scheduler whose ticker and retry waits the test holds.
  std::unique_ptr<BackupScheduler> scheduler(std::chrono::milliseconds interval = 60min) {
    auto ticker = std::make_unique<ManualTicker>();
    ticker_ = ticker.get();
    // A std::function must be copyable, and a lambda that owned the unique_ptr would not be, so
    // the lambda shares a holder instead. The first call moves the ticker out to the scheduler and
    // a second would yield null, which is enough because a scheduler makes its ticker once, at
    // Start.
    auto holder = std::make_shared<std::unique_ptr<Ticker>>(std::move(ticker));
    BackupScheduler::Options options{
        .newTicker = [holder](std::chrono::milliseconds) { return std::move(*holder); },
        .wait =
            [this](std::chrono::milliseconds d) {
              // Called on the scheduler's task while the test may read the list. Nothing sleeps,
              // so four failed attempts cost no real waiting time.
              std::lock_guard lock(waitsMutex_);
              waits_.push_back(d);
            },
    };
    return NewBackupScheduler(checksumPath(), interval, gateway_, *client_, options);
  }
  size_t Uploads() const { return cloud_->Requests("POST", "/backup").size(); }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(waitsMutex_);
    return waits_;
  }

  GatewayBackups gateway_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<httpclient::Client> http_;
  std::unique_ptr<hardwareauth::EmulatedAuthDevice> device_;
  std::unique_ptr<cloud::VimbrelClientImpl> client_;
  // Not owned: it points at the ticker of the scheduler made last, so a test that makes a second
  // one fires and counts on the new one. It must not be used once that scheduler is gone.
  ManualTicker* ticker_ = nullptr;
  std::mutex waitsMutex_;
  std::vector<std::chrono::milliseconds> waits_;
  std::string dir_;
};

std::vector<int> bytesOf(const BackupScheduler::Hash& hash) {
  return std::vector<int>(hash.begin(), hash.end());
}

TEST_F(BackupSchedulerTest, FirstStartUploadsStoresAndWritesTheChecksums) {
  zorian::testing::CapturedLog log;
  auto s = scheduler();
  s->Start();
  ASSERT_TRUE(ticker_->WaitForCycles(1));
  EXPECT_EQ(1, log.Count("cannot restore cached backup checksums"));
  EXPECT_EQ(1u, Uploads());
  EXPECT_EQ(1u, cloud_->Backups().size());
  EXPECT_EQ("Automatic backup", cloud_->Backups()[0].name);
  EXPECT_EQ(1u, gateway_.Stored());

  // Made again from unchanged state, these two differ from the scheduler's own backups in name and
  // time only, neither of which enters the hash.
  auto cloudEntry = gateway_.CreateCloudBackup("x");
  auto fullEntry = gateway_.CreateFullBackup("x");
  auto text = utils::ReadFile(checksumPath());
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->ends_with("}\n"));
  EXPECT_EQ(1, std::count(text->begin(), text->end(), '\n'));
  EXPECT_EQ(0u, text->find("{\"localBackupHash\":["));
  auto cache = nlohmann::json::parse(*text);
  EXPECT_EQ(bytesOf(*BackupHash(*fullEntry)), cache["localBackupHash"].get<std::vector<int>>());
  EXPECT_EQ(bytesOf(*BackupHash(*cloudEntry)), cache["cloudBackupHash"].get<std::vector<int>>());
  struct stat st {};
  ASSERT_EQ(0, ::stat(checksumPath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(1, log.Count("creating automatic backup"));
  EXPECT_EQ(1, log.Count("Automatic cloud backup SHA256: " +
                         crypto::HexEncode(std::string(
                             reinterpret_cast<const char*>(BackupHash(*cloudEntry)->data()), 32))));
  EXPECT_EQ(1, log.Count("Automatic local backup SHA256: "));
  EXPECT_EQ(2, log.Count(", old: " + std::string(64, '0')));
  s->Stop();
}

TEST_F(BackupSchedulerTest, ARestartWithoutChangeUploadsAndStoresNothing) {
  {
    auto first = scheduler();
    first->Start();
    ASSERT_TRUE(ticker_->WaitForCycles(1));
    first->Stop();
  }
  auto before = utils::ReadFile(checksumPath());
  ASSERT_TRUE(before);
  // Sets the time back to the file clock's epoch, so that a rewrite shows in the last check
  // although the content is the same, even if it falls within one step of the file system's clock.
  fs::last_write_time(checksumPath(), fs::file_time_type());
  zorian::testing::CapturedLog log;
  auto second = scheduler();
  second->Start();
  ASSERT_TRUE(ticker_->WaitForCycles(1));
  second->Stop();
  EXPECT_EQ(0, log.Count("cannot restore cached backup checksums"));
  EXPECT_EQ(1u, Uploads());
  EXPECT_EQ(1u, gateway_.Stored());
  // Written anew, with the same content.
  EXPECT_EQ(*before, *utils::ReadFile(checksumPath()));
  EXPECT_NE(fs::file_time_type(), fs::last_write_time(checksumPath()));
}

// One scheduler goes through the cases in order and the changes add up, so each case is judged
// against what the previous one left. A catalogue template enters the full backup alone, hence 0
// uploads and 1 store; a gateway template enters both. The last case shows that the hashes of the
// case before were taken over.
TEST_F(BackupSchedulerTest, ChangesBetweenCycles) {
  struct Case {
    const char* name;
    std::function<void(GatewayBackups&)> change;
    size_t uploads;  // added by the next cycle
    size_t stored;
  } cases[] = {
      {"nothing", [](GatewayBackups&) {}, 0, 0},
      {"a room renamed", [](GatewayBackups& g) { g.rooms[0] = "Kitchen (old)"; }, 1, 1},
      {"a template from the cloud's catalogue",
       [](GatewayBackups& g) { g.cloudTemplates.push_back("cloud-1"); }, 0, 1},
      {"a template made on the gateway",
       [](GatewayBackups& g) { g.ownTemplates.push_back("own-2"); }, 1, 1},
      {"the same again", [](GatewayBackups&) {}, 0, 0},
  };
  auto s = scheduler();
  s->Start();
  ASSERT_TRUE(ticker_->WaitForCycles(1));
  // The cycle at Start is the first, so the five cases wait for counts 2 to 6.
  int cycles = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t uploads = Uploads(), stored = gateway_.Stored();
    {
      std::lock_guard lock(gateway_.mutex);
      c.change(gateway_);
    }
    ticker_->Fire();
    ASSERT_TRUE(ticker_->WaitForCycles(++cycles));
    EXPECT_EQ(uploads + c.uploads, Uploads());
    EXPECT_EQ(stored + c.stored, gateway_.Stored());
  }
  s->Stop();
}

// Each case checks a cycle with scripted failures and then a second cycle with a cloud that
// answers 200. Three failures leave the fourth attempt to succeed, with 3 waits; four failures use
// up the attempts with 4 waits, since a wait follows the last failure too.
TEST_F(BackupSchedulerTest, FailedUploadsAreRetriedWithASecondBetween) {
  struct Case {
    const char* name;
    std::vector<CloudAnswer> answers;
    std::vector<std::string> lines;  // the upload errors, in order
    size_t waits;
    bool uploaded;
  } cases[] = {
      {"three failures, then success",
       {{500, "a"}, {502, "b"}, {503, "c"}, {200, "{}"}},
       {"(0/4): not OK response: 500", "(1/4): not OK response: 502",
        "(2/4): not OK response: 503"},
       3,
       true},
      {"four failures", {{500, "a"}}, {"(0/4)", "(1/4)", "(2/4)", "(3/4)"}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would read the hash that the first case saved, find the content
    // unchanged and upload nothing.
    fs::remove(checksumPath());
    {
      std::lock_guard lock(waitsMutex_);
      waits_.clear();
    }
    cloud_->Script("POST", "/backup", c.answers);
    zorian::testing::CapturedLog log;
    auto s = scheduler();
    s->Start();
    ASSERT_TRUE(ticker_->WaitForCycles(1));
    auto lines = log.Lines("cannot upload cloud backup");
    ASSERT_EQ(c.lines.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(std::string::npos, lines[i].find(c.lines[i])) << lines[i];
    }
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(c.waits, 1s), Waits());
    // A failed upload keeps the old hash, so the next cycle tries again.
    EXPECT_EQ(c.uploaded, s->LastCloudBackupHash() != BackupScheduler::Hash{});
    cloud_->Script("POST", "/backup", {{200, "{}"}});
    size_t before = Uploads();
    ticker_->Fire();
    ASSERT_TRUE(ticker_->WaitForCycles(2));
    EXPECT_EQ(before + (c.uploaded ? 0 : 1), Uploads());
    s->Stop();
  }
}

// The gateway's state does not change between the two cycles, so the store in the second one comes
// from the kept zero hash alone.
TEST_F(BackupSchedulerTest, AFailedStoreIsTriedAgainNextCycle) {
  gateway_.storeFailures = 1;
  zorian::testing::CapturedLog log;
  auto s = scheduler();
  s->Start();
  ASSERT_TRUE(ticker_->WaitForCycles(1));
  EXPECT_EQ(1, log.Count("cannot store local backup: disk full"));
  EXPECT_EQ(0u, gateway_.Stored());
  // The task is blocked in the ticker by now, so the test thread can read the hash without a race.
  EXPECT_EQ(BackupScheduler::Hash{}, s->LastLocalBackupHash());
  ticker_->Fire();
  ASSERT_TRUE(ticker_->WaitForCycles(2));
  EXPECT_EQ(1u, gateway_.Stored());
  s->Stop();
}

TEST_F(BackupSchedulerTest, ACreationFailureSkipsThatKindForTheCycle) {
  gateway_.creationFailures = 1;  // the cloud backup, made first
  zorian::testing::CapturedLog log;
  auto s = scheduler();
  s->Start();
  ASSERT_TRUE(ticker_->WaitForCycles(1));
  EXPECT_EQ(1, log.Count("cannot create backup: store unreachable"));
  EXPECT_EQ(0u, Uploads());
  EXPECT_EQ(1u, gateway_.Stored());
  s->Stop();
}

// Holds the cycle inside CreateFullBackup, past the cloud step and before the checksum file, and
// calls Stop meanwhile. No tick is fired, as the cycle at Start is enough.
TEST_F(BackupSchedulerTest, StopWaitsForTheRunningCycleToWriteItsChecksums) {
  {
    std::lock_guard lock(gateway_.mutex);
    gateway_.holdFullBackup = true;
  }
  auto s = scheduler();
  s->Start();
  {
    std::unique_lock lock(gateway_.mutex);
    ASSERT_TRUE(gateway_.changed.wait_for(lock, 30s, [&] { return gateway_.fullBackupHeld; }));
  }
  // Stop blocks until the cycle ends, so it needs a thread of its own; this one has to release the
  // cycle afterwards.
  auto stopped = std::async(std::launch::async, [&] { s->Stop(); });
  EXPECT_EQ(std::future_status::timeout, stopped.wait_for(200ms));
  EXPECT_FALSE(fs::exists(checksumPath()));
  {
    std::lock_guard lock(gateway_.mutex);
    gateway_.holdFullBackup = false;
  }
  gateway_.changed.notify_all();
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(30s));
  EXPECT_TRUE(fs::exists(checksumPath()));
  EXPECT_EQ(1u, gateway_.Stored());
}

TEST_F(BackupSchedulerTest, ABadChecksumFileIsWarnedAndBothHashesStartAtZero) {
  // Becomes 32 sevens with commas between them, the body of a valid hash array, so that the cases
  // built from it are wrong only in the way they name. In the out-of-range case substr(1) drops
  // the first 7 and 256 takes its place: still 32 numbers, but 256 is one more than a byte holds.
  std::string zeros;
  for (int i = 0; i < 32; ++i) zeros += (i ? ",7" : "7");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{not json"},
      {"no object", "[1,2]"},
      {"one hash missing", R"({"localBackupHash":[)" + zeros + "]}"},
      {"short array", R"({"localBackupHash":[1,2],"cloudBackupHash":[)" + zeros + "]}"},
      {"byte out of range",
       R"({"localBackupHash":[)" + zeros + R"(],"cloudBackupHash":[256)" + zeros.substr(1) + "]}"},
      {"hex text", R"({"localBackupHash":"0707","cloudBackupHash":"0707"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(utils::WriteFileAtomic(checksumPath(), c.text, 0600));
    zorian::testing::CapturedLog log;
    auto s = scheduler();
    s->Start();
    ASSERT_TRUE(ticker_->WaitForCycles(1));
    s->Stop();
    // A file with one readable hash counts as bad as a whole, and neither hash is taken from it.
    EXPECT_EQ(1, log.Count("cannot restore cached backup checksums"));
    // Both made again from zero.
    EXPECT_EQ(2, log.Count(", old: " + std::string(64, '0')));
  }
}

TEST_F(BackupSchedulerTest, AnUnwritableChecksumFileIsLoggedAndTriedAgain) {
  fs::remove_all(dir_);  // no directory to write into
  zorian::testing::CapturedLog log;
  auto s = scheduler();
  s->Start();
  ASSERT_TRUE(ticker_->WaitForCycles(1));
  EXPECT_EQ(1, log.Count("cannot store cached backup checksums"));
  fs::create_directories(dir_);
  ticker_->Fire();
  ASSERT_TRUE(ticker_->WaitForCycles(2));
  s->Stop();
  EXPECT_TRUE(fs::exists(checksumPath()));
  // The hashes stayed in memory: nothing went out a second time.
  EXPECT_EQ(1u, Uploads());
  EXPECT_EQ(1u, gateway_.Stored());
}

// No task runs, so there is no cycle to wait for, and Stop must return all the same. The totals
// after the loop cover both intervals.
TEST_F(BackupSchedulerTest, AnIntervalOfZeroOrLessDisablesAutomaticBackups) {
  for (auto interval : {0ms, -5ms}) {
    zorian::testing::CapturedLog log;
    auto s = scheduler(interval);
    s->Start();
    s->Stop();
    EXPECT_EQ(1, log.Count("automatic backups disabled"));
  }
  EXPECT_EQ(0u, Uploads());
  EXPECT_EQ(0u, gateway_.Stored());
  EXPECT_FALSE(fs::exists(checksumPath()));
}

// b holds a copy of a's message, so at the first comparison the two differ only in the summary
// fields. Then one trailing space in a room name is enough to give another hash.
TEST(BackupHash, TheSummaryAndTheTimeDoNotChangeIt) {
  BackupEntry a, b;
  a.Backup = std::make_unique<proto::Backup>();
  a.Backup->add_rooms()->set_name("Hall");
  b.Backup = std::make_unique<proto::Backup>(*a.Backup);
  b.Name = "other";
  b.Timestamp = Time::FromUnix(5);
  b.FirmwareVersion = "9";
  EXPECT_EQ(*BackupHash(a), *BackupHash(b));
  b.Backup->mutable_rooms(0)->set_name("Hall ");
  EXPECT_NE(*BackupHash(a), *BackupHash(b));
}

// With ticks at about 20, 40, 60, 80 and 100 ms, the pause lasts from 20 to 90. One tick is kept,
// so the second Wait returns at once, and the third waits some 10 ms for the tick at 100. Had the
// missed ticks been queued, the third would return at once too and fail the 1 ms check.
TEST(SystemTicker, TicksUntilStopped) {
  auto ticker = NewTicker(20ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ticker->Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);
  // A long pause: one tick is pending at once, the missed ones are not.
  std::this_thread::sleep_for(70ms);
  EXPECT_TRUE(ticker->Wait());
  auto beforeNext = std::chrono::steady_clock::now();
  EXPECT_TRUE(ticker->Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - beforeNext, 1ms);
  ticker->Stop();
  EXPECT_FALSE(ticker->Wait());
}

}  // namespace
}  // namespace zorian::service::backups
