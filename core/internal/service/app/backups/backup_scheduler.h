#pragma once
// BackupScheduler: automatic backups. At start and then once per interval
// one cycle makes a cloud backup and a full backup; the cloud backup is
// uploaded (up to four attempts, a second's wait after each failure) and the
// full one stored as a local backup file only when its SHA-256 differs from
// the last automatic one of its kind. The hash is taken over the backup
// message's JSON text (backup_json.h), so equal content gives an equal hash
// whatever the time of creation. A failed upload or store keeps the old
// hash, so the next cycle tries again.
//
// The two last hashes survive restarts in the file "checksum" of the backup
// directory: {"localBackupHash":[32 numbers],"cloudBackupHash":[32 numbers]}
// and a newline, mode 0600, replaced atomically after every cycle.
//
// Threads: one task runs every cycle and alone touches the hashes. Between
// cycles it waits on the ticker, whose Stop ends the wait; Stop of the
// scheduler stops the ticker and joins the task, so it returns only after a
// running cycle has written the checksum file. An interval of zero or less
// disables automatic backups: Start warns and starts nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/internal/service/backup_service.h"
#include "core/internal/service/vimbrel_client.h"
#include "core/pkg/errors/error.h"

namespace zorian::service::backups {

// The periodic timer between cycles. A tick that comes while nobody waits
// is kept (one at most), so a long cycle is followed by the next one at
// once and missed ticks are not made up.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until Stop (false, at once and on
  // every later call).
  virtual bool Wait() = 0;
  virtual void Stop() = 0;
};

// The system clock's ticker; `interval` must be positive.
std::unique_ptr<Ticker> NewTicker(std::chrono::milliseconds interval);

class BackupScheduler {
 public:
  using Hash = std::array<uint8_t, 32>;
  static constexpr const char* kAutomaticBackupName = "Automatic backup";
  static constexpr int kUploadAttempts = 4;
  static constexpr std::chrono::seconds kUploadRetryWait{1};

  struct Options {
    // Makes the ticker at Start; empty: NewTicker.
    std::function<std::unique_ptr<Ticker>(std::chrono::milliseconds)> newTicker;
    // The wait after a failed upload; empty: sleep.
    std::function<void(std::chrono::milliseconds)> wait;
  };

  // `backupService` and `vimbrelClient` must outlive the scheduler.
  BackupScheduler(std::string hashCacheFilePath, std::chrono::milliseconds interval,
                  BackupService& backupService, VimbrelClient& vimbrelClient, Options options = {});
  // Stops a running scheduler.
  ~BackupScheduler();
  BackupScheduler(const BackupScheduler&) = delete;
  BackupScheduler& operator=(const BackupScheduler&) = delete;

  // Reads the checksum file (a failure is warned and leaves the hashes
  // zero), makes the ticker and starts the task, which runs the first cycle
  // at once. Returns without waiting for it. A second call does nothing.
  void Start();
  // Waits for a running cycle, then ends the task. Idempotent.
  void Stop();

  // One cycle: the cloud step, the local step, the checksum file.
  void RunCycle();

  Hash LastCloudBackupHash() const { return lastCloudBackupHash_; }
  Hash LastLocalBackupHash() const { return lastLocalBackupHash_; }

 private:
  void cloudStep();
  void localStep();
  Status readHashCache();
  Status writeHashCache();
  void task();

  const std::string hashCacheFilePath_;
  const std::chrono::milliseconds interval_;
  BackupService& backupService_;
  VimbrelClient& vimbrelClient_;
  Options options_;

  Hash lastLocalBackupHash_{};
  Hash lastCloudBackupHash_{};
  std::unique_ptr<Ticker> ticker_;
  std::thread thread_;
};

// `NewBackupScheduler` of the daemon: the scheduler in the stopped state
// with both hashes zero.
std::unique_ptr<BackupScheduler> NewBackupScheduler(std::string hashCacheFilePath,
                                                    std::chrono::milliseconds interval,
                                                    BackupService& backupService,
                                                    VimbrelClient& vimbrelClient,
                                                    BackupScheduler::Options options = {});

// SHA-256 of the backup message's JSON text (an empty message when absent).
Result<BackupScheduler::Hash> BackupHash(const BackupEntry& entry);

}  // namespace zorian::service::backups
