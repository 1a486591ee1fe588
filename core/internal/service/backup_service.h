#pragma once
// BackupService: the whole gateway state as a backup and back. Backups are
// made from the other services' reads, kept as local backup files
// ("<uuid>.zob", a gzip stream of a `BackupFile` message) in the backup
// directory, and restored onto a factory-reset gateway. Every operation runs
// in the caller's task; creation holds no state between calls, and one
// restore runs at a time.
//
// Secrets: a backup carries controller passwords, the RIRI password and the
// Wi-Fi passphrase in clear (the cloud encrypts it as a whole); local files
// are readable by their owner only, and nothing here logs them.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/utils/files.h"
#include "shared/pkg/protomodel/backup_entry.h"

namespace zorian::service {

using protomodel::BackupBase;
using protomodel::BackupEntry;

// A local backup file open for reading; closed when the object goes away.
class LocalBackupFile {
 public:
  LocalBackupFile() = default;
  LocalBackupFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  bool IsOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  Result<struct stat> Stat() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return failf("stat {}: {}", path_, std::strerror(errno));
    return st;
  }
  // The rest of the file; larger than `maxBytes` is an error.
  Result<std::string> ReadAll(size_t maxBytes) {
    auto text = utils::ReadAll(fd_.get(), maxBytes);
    if (!text) return failf("read {}: {}", path_, text.error());
    return text;
  }
  void Close() { fd_.reset(); }

 private:
  utils::UniqueFd fd_;
  std::string path_;
};

// A restore was asked for while another one runs; nothing was done.
inline const Error ErrBackupRestoreRunning{"a backup restore is already running"};

class BackupService {
 public:
  virtual ~BackupService() = default;

  // CreateFullBackup, then StoreLocalBackup; nothing is stored when the
  // creation fails.
  virtual Status CreateAndStoreLocalBackup(const std::string& name) = 0;
  // Holds only the catalogue entries the gateway made itself.
  virtual Result<BackupEntry> CreateCloudBackup(const std::string& name) = 0;
  // Holds the whole catalogue.
  virtual Result<BackupEntry> CreateFullBackup(const std::string& name) = 0;
  // The file of a local backup; the caller reads and closes it.
  virtual Result<LocalBackupFile> GetLocalBackupFile(const std::string& uuid) = 0;
  // Summaries of every readable local backup, by ascending identifier.
  virtual Result<std::vector<BackupBase>> ListLocalBackups() = 0;
  virtual Result<BackupEntry> OpenLocalBackup(const std::string& uuid) = 0;
  virtual Status RemoveLocalBackup(const std::string& uuid) = 0;
  // Factory reset, then every module of the backup; "cannot perform reset:
  // ..." when the reset fails, "failed modules: [a b]" when modules fail.
  virtual Status RestoreBackup(const BackupEntry& entry) = 0;
  virtual Status RestoreLocalBackup(const std::string& uuid) = 0;
  // `file` holds a local backup file (an upload); a parse failure returns
  // before anything is reset.
  virtual Status RestoreLocalBackupFromFile(std::istream& file) = 0;
  // Writes the entry as a new local backup file under a fresh identifier.
  virtual Status StoreLocalBackup(const BackupEntry& entry) = 0;
};

}  // namespace zorian::service
