/*
 * Runs automatic backups on a background thread: each cycle makes a cloud and a local backup,
 * hashes each one, and uploads or stores it only when its SHA-256 differs from the last one that
 * succeeded. Start restores those hashes from a cache file and launches the thread, which runs a
 * cycle at once and then one per tick until Stop ends the wait. The two steps are independent, so
 * a failed upload does not hold back the local copy. Each cycle ends by writing both hashes back,
 * which lets a restart skip unchanged backups.
 */
#include "core/internal/service/app/backups/backup_scheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/crypto/hex.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/files.h"
#include "shared/pkg/protomodel/backup_json.h"

namespace zorian::service::backups {

namespace {

using nlohmann::ordered_json;

// Ample for the cache: at three digits and a comma per number, a hash takes about 128 characters,
// and the file holds two.
constexpr size_t kMaxHashCacheBytes = 64 * 1024;

void logLine(log::Level level, std::string_view message, std::string_view error = {}) {
  if (!log::Enabled(level)) return;
  if (error.empty()) {
    log::Write(level, message, {{"module", "backup-scheduler"}});
  } else {
    log::Write(level, message, {{"module", "backup-scheduler"}, {"error", error}});
  }
}

std::string hexOf(const BackupScheduler::Hash& hash) {
  return crypto::HexEncode({reinterpret_cast<const char*>(hash.data()), hash.size()});
}

ordered_json hashJson(const BackupScheduler::Hash& hash) {
  ordered_json list = ordered_json::array();
  for (uint8_t b : hash) list.push_back(b);
  return list;
}

// Strict inverse of hashJson: a missing key, a wrong length or one bad element fails the whole
// hash.
Result<BackupScheduler::Hash> hashOfJson(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->size() != 32) {
    return failf("{}: an array of 32 numbers expected", key);
  }
  BackupScheduler::Hash hash{};
  for (size_t i = 0; i < 32; ++i) {
    const ordered_json& b = (*it)[i];
    // The range is checked on the 64-bit value, before narrowing; after the cast 256 would pass as
    // 0. Negative and fractional numbers fail the unsigned test.
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
      return failf("{}: element {} is not a number from 0 to 255", key, i);
    }
    hash[i] = static_cast<uint8_t>(b.get<uint64_t>());
  }
  return hash;
}

// The interval must be positive, or the catch-up loop in Wait would never end; Start refuses other
// values before it makes a ticker.
class SystemTicker final : public Ticker {
 public:
  explicit SystemTicker(std::chrono::milliseconds interval)
      : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

  bool Wait() override {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the deadline, so a stop requested during a cycle wins even if
    // a tick is already due. With a 10 s interval, a tick due at 100 s and a cycle ending at 125
    // s, Wait returns at once and moves the next tick to 130 s.
    if (!changed_.wait_until(lock, next_, [this] { return stopped_; })) {
      // Ticks missed during a long cycle are not made up: the next one
      // follows on the period after now.
      auto now = std::chrono::steady_clock::now();
      while (next_ <= now) next_ += interval_;
      return true;
    }
    return false;
  }

  void Stop() override {
    {
      // Setting the flag under the mutex keeps Wait from missing the notification between its
      // check and its sleep.
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;  // guards the two below
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point next_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::milliseconds interval) {
  return std::make_unique<SystemTicker>(interval);
}

// Hashes the JSON text of the message, so equal hashes depend on that text being the same for
// equal content. An entry without a backup hashes like an empty message.
Result<BackupScheduler::Hash> BackupHash(const BackupEntry& entry) {
  std::string text = entry.Backup ? TRY(protomodel::MessageJsonText(*entry.Backup))
                                  : TRY(protomodel::MessageJsonText(proto::Backup()));
  crypto::Sha256Digest digest =
      crypto::Sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  BackupScheduler::Hash hash;
  std::copy(digest.begin(), digest.end(), hash.begin());
  return hash;
}

BackupScheduler::BackupScheduler(std::string hashCacheFilePath, std::chrono::milliseconds interval,
                                 BackupService& backupService, VimbrelClient& vimbrelClient,
                                 Options options)
    : hashCacheFilePath_(std::move(hashCacheFilePath)),
      interval_(interval),
      backupService_(backupService),
      vimbrelClient_(vimbrelClient),
      options_(std::move(options)) {
  if (!options_.newTicker) options_.newTicker = NewTicker;
  if (!options_.wait)
    options_.wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

BackupScheduler::~BackupScheduler() { Stop(); }

std::unique_ptr<BackupScheduler> NewBackupScheduler(std::string hashCacheFilePath,
                                                    std::chrono::milliseconds interval,
                                                    BackupService& backupService,
                                                    VimbrelClient& vimbrelClient,
                                                    BackupScheduler::Options options) {
  return std::make_unique<BackupScheduler>(std::move(hashCacheFilePath), interval, backupService,
                                           vimbrelClient, std::move(options));
}

void BackupScheduler::Start() {
  // Stop leaves ticker_ set, so this also makes a start after a stop do nothing.
  if (ticker_) return;
  if (interval_.count() <= 0) {
    logLine(log::Level::Warning,
            fmt::format("automatic backups disabled: interval {} ms", interval_.count()));
    return;
  }
  // Done before the thread exists, so the hashes need no lock here. A failure is only logged: the
  // cycle then compares with the hashes as they stand.
  if (auto restored = readHashCache(); !restored) {
    logLine(log::Level::Warning, "cannot restore cached backup checksums",
            restored.error().message());
  }
  ticker_ = options_.newTicker(interval_);
  thread_ = std::thread([this] { task(); });
}

// Blocks until a running cycle has finished, including its upload retries and the waits between
// them. Repeated calls are harmless, as the thread is joined once.
void BackupScheduler::Stop() {
  if (!ticker_) return;
  ticker_->Stop();
  if (thread_.joinable()) thread_.join();
}

void BackupScheduler::task() {
  do {
    RunCycle();
  } while (ticker_->Wait());
}

void BackupScheduler::RunCycle() {
  logLine(log::Level::Debug, "creating automatic backup");
  cloudStep();
  localStep();
  if (auto written = writeHashCache(); !written) {
    logLine(log::Level::Error, "cannot store cached backup checksums", written.error().message());
  }
}

namespace {

// The backup's hash when it differs from `last`; nothing (logged) when the
// backup or its hash could not be made, or nothing changed.
std::optional<BackupScheduler::Hash> changedHash(const Result<BackupEntry>& entry,
                                                 std::string_view kind,
                                                 const BackupScheduler::Hash& last) {
  if (!entry) {
    logLine(log::Level::Error, fmt::format("cannot create backup: {}", entry.error().message()));
    return std::nullopt;
  }
  auto hash = BackupHash(*entry);
  if (!hash) {
    logLine(log::Level::Error, fmt::format("cannot create backup: {}", hash.error().message()));
    return std::nullopt;
  }
  logLine(log::Level::Debug,
          fmt::format("Automatic {} backup SHA256: {}, old: {}", kind, hexOf(*hash), hexOf(last)));
  // An unchanged backup ends the step here, before any upload or store.
  if (*hash == last) return std::nullopt;
  return *hash;
}

}  // namespace

void BackupScheduler::cloudStep() {
  auto entry = backupService_.CreateCloudBackup(kAutomaticBackupName);
  auto hash = changedHash(entry, "cloud", lastCloudBackupHash_);
  if (!hash) return;
  for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
    auto uploaded = vimbrelClient_.UploadBackup(*entry);
    if (uploaded) {
      // Recorded only after a successful upload, since this hash is what makes later cycles skip
      // the same content.
      lastCloudBackupHash_ = *hash;
      return;
    }
    logLine(log::Level::Error, fmt::format("cannot upload cloud backup ({}/{}): {}", attempt,
                                           kUploadAttempts, uploaded.error().message()));
    options_.wait(kUploadRetryWait);
  }
  // The old hash stays, so the next cycle uploads again.
}

void BackupScheduler::localStep() {
  auto entry = backupService_.CreateFullBackup(kAutomaticBackupName);
  auto hash = changedHash(entry, "local", lastLocalBackupHash_);
  if (!hash) return;
  if (auto stored = backupService_.StoreLocalBackup(*entry); !stored) {
    // The old hash stays, so the next cycle stores again.
    logLine(log::Level::Error,
            fmt::format("cannot store local backup: {}", stored.error().message()));
    return;
  }
  lastLocalBackupHash_ = *hash;
}

// An error return leaves both members untouched, because they are assigned only after both arrays
// have parsed.
Status BackupScheduler::readHashCache() {
  std::string text = TRY(utils::ReadFile(hashCacheFilePath_, kMaxHashCacheBytes));
  ordered_json cache = TRY(json::Parse(text));
  if (!cache.is_object()) return fail("the checksum file holds no JSON object");
  // Both or neither: a half-good file leaves the hashes as they were.
  Hash local = TRY(hashOfJson(cache, "localBackupHash"));
  Hash cloud = TRY(hashOfJson(cache, "cloudBackupHash"));
  lastLocalBackupHash_ = local;
  lastCloudBackupHash_ = cloud;
  return ok();
}

// Runs after every cycle, even a failed one; a failed step's old hash is what gets saved, so the
// retry survives a restart.
Status BackupScheduler::writeHashCache() {
  ordered_json cache;
  cache["localBackupHash"] = hashJson(lastLocalBackupHash_);
  cache["cloudBackupHash"] = hashJson(lastCloudBackupHash_);
  std::string text = TRY(json::Write(cache)) + "\n";
  // Mode 0600 gives read and write access to the file's owner alone.
  return utils::WriteFileAtomic(hashCacheFilePath_, text, 0600);
}

}  // namespace zorian::service::backups
