// Local backup files: "<uuid>.zob" in the backup directory, a gzip stream
// (no name, no comment, time 0) of one `BackupFile` message, mode 0600,
// written under a hidden temporary name and renamed into place only after a
// complete, synced write, so a failed store leaves no backup file behind.

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "core/internal/service/app/backups/backup_log.h"
#include "core/internal/service/app/backups/backup_service_impl.h"
#include "core/internal/service/app/catalogue/catalogue_uuid.h"
#include "core/internal/service/errors.h"
#include "shared/pkg/protomodel/gzip_stream.h"

namespace zorian::service {

using namespace backups;

namespace {

constexpr std::string_view kBackupFileSuffix = ".zob";
// Owner read and write only: the stored message can carry the WLAN password.
constexpr mode_t kBackupFileMode = 0600;
// A compressed upload or file is never larger than what it inflates to.
constexpr size_t kMaxBackupFile = protomodel::kMaxDecompressedBackup;

// The system's error for a file operation; a missing file is ErrNotFound.
Error fileError(const char* operation, const std::string& path, int err) {
  // The error number arrives as an argument, so the formatting here cannot change it first. For
  // ENOENT the message stays the same, but both the system error and ErrNotFound become causes, so
  // a caller can test for ErrNotFound and still show the system's text.
  Error e = errorf("{} {}: {}", operation, path, std::strerror(err));
  if (err == ENOENT) return Error::withCauses(e.message(), {e, ErrNotFound});
  return e;
}

// The encoding of a `BackupFile` around `backup`, without copying the
// backup into a second message: a message field may stand anywhere in the
// encoding, so the backup is written first and the summary after it.
Result<std::string> encodeBackupFile(const BackupEntry& entry) {
  proto::BackupFile summary;
  summary.set_name(entry.Name);
  summary.set_backup_schema(entry.BackupSchema);
  summary.set_firmware_version(entry.FirmwareVersion);
  // Counted from the message and not taken from entry.Instances: an entry that claims 99 but holds
  // 3 instances is stored with 3. Without a message the count is 0.
  summary.set_instances_count(entry.Backup ? entry.Backup->instances_size() : 0);
  std::string encoded;
  {
    // Both streams must be destroyed before `encoded` is used: the coded stream hands back unused
    // buffer space when it ends, and until then the string may be longer than the data. That is
    // why they live in a block of their own.
    google::protobuf::io::StringOutputStream stream(&encoded);
    google::protobuf::io::CodedOutputStream out(&stream);
    // Without a message the field is left out; parseLocalBackup turns the absence into an empty
    // message.
    if (entry.Backup) {
      // WriteMessage writes the size the message cached: compute it first.
      if (entry.Backup->ByteSizeLong() > static_cast<size_t>(INT32_MAX)) {
        // Protobuf keeps message sizes as int, so a size above INT32_MAX could not be written as a
        // correct length.
        return fail("backup too large to encode");
      }
      google::protobuf::internal::WireFormatLite::WriteMessage(
          proto::BackupFile::kBackupFieldNumber, *entry.Backup, &out);
    }
    // WriteMessage returns nothing, so HadError is also the check for a failure while the backup
    // itself was written.
    if (!summary.SerializeToCodedStream(&out) || out.HadError()) {
      return fail("cannot encode backup file");
    }
  }
  return encoded;
}

}  // namespace

// Every path to a single backup file is built here. The identifier is checked before it becomes
// part of a path, so "../victim" cannot name a file outside the directory. A malformed identifier
// gives ErrNotFound, the same as a well-formed one without a file.
Result<std::string> BackupServiceImpl::backupFilePath(const std::string& uuid) const {
  if (!catalogue::IsCanonicalUUID(uuid)) {
    return fail(Error::withCauses(fmt::format("backup {}: not found", uuid), {ErrNotFound}));
  }
  return (std::filesystem::path(configuration_.BackupPath) /
          (uuid + std::string(kBackupFileSuffix)))
      .string();
}

// The whole file is built in memory before the directory is touched, so a failure to get an
// identifier, encode or compress writes nothing. The generated identifier passes the same check as
// one from a caller.
Status BackupServiceImpl::StoreLocalBackup(const BackupEntry& entry) {
  auto uuid = TRY(deps_.newUUID ? deps_.newUUID() : catalogue::NewRandomUUID());
  auto path = TRY(backupFilePath(uuid));
  auto encoded = TRY(encodeBackupFile(entry));
  auto packed = TRY(protomodel::GzipCompress(encoded, protomodel::GzipHeader{}));
  encoded.clear();
  return utils::WriteFileAtomic(path, packed, kBackupFileMode);
}

// The backup is complete before storing starts; if creation fails, its error is returned and no
// file is written.
Status BackupServiceImpl::CreateAndStoreLocalBackup(const std::string& name) {
  auto entry = TRY(CreateFullBackup(name));
  return StoreLocalBackup(entry);
}

Result<LocalBackupFile> BackupServiceImpl::GetLocalBackupFile(const std::string& uuid) {
  auto path = TRY(backupFilePath(uuid));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fileError("open", path, errno));
  return LocalBackupFile(fd, path);
}

// Shared by stored files and uploads. It leaves UUID unset and uses the current time, since the
// encoding holds neither; OpenLocalBackup fills in both afterwards. The instance count comes from
// the summary and is not compared with the message.
Result<BackupEntry> BackupServiceImpl::parseLocalBackup(std::string_view content) const {
  auto plain = protomodel::GzipDecompress(content);
  if (!plain) return fail(plain.error().error);
  proto::BackupFile file;
  if (!file.ParseFromString(*plain)) return fail(protomodel::ErrBackupDecode);
  plain->clear();

  BackupEntry entry;
  entry.Type = std::string(protomodel::kBackupTypeLocal);
  entry.Timestamp = now();
  entry.FirmwareVersion = file.firmware_version();
  entry.BackupSchema = file.backup_schema();
  entry.Name = file.name();
  entry.Instances = file.instances_count();
  // Set even when the file has no backup field, so callers can dereference it. Swap takes the
  // parsed content over without copying a possibly large message.
  entry.Backup = std::make_unique<proto::Backup>();
  if (file.has_backup()) entry.Backup->Swap(file.mutable_backup());
  return entry;
}

Result<BackupEntry> BackupServiceImpl::OpenLocalBackup(const std::string& uuid) {
  auto file = TRY(GetLocalBackupFile(uuid));
  auto content = TRY(file.ReadAll(kMaxBackupFile));
  auto entry = TRY(parseLocalBackup(content));
  auto st = TRY(file.Stat());
  entry.UUID = uuid;
  // The modification time stands in for the creation time, which the encoding does not store.
  entry.Timestamp = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  return entry;
}

Result<std::vector<BackupBase>> BackupServiceImpl::ListLocalBackups() {
  std::error_code ec;
  std::filesystem::directory_iterator dir(configuration_.BackupPath, ec);
  // A directory that cannot be opened fails the whole listing, unlike a single broken file further
  // down.
  if (ec) return failf("open {}: {}", configuration_.BackupPath, ec.message());
  std::vector<std::string> names;
  for (auto it = dir; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return failf("read {}: {}", configuration_.BackupPath, ec.message());
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted. The result is ordered by UUID, not by
  // time or backup name.
  std::sort(names.begin(), names.end());

  std::vector<BackupBase> backups;
  for (const auto& name : names) {
    // A file named just ".zob" passes this test and leaves an empty identifier, which
    // OpenLocalBackup refuses, so it ends up as a warning.
    if (name.size() < kBackupFileSuffix.size() || !name.ends_with(kBackupFileSuffix)) continue;
    std::string uuid = name.substr(0, name.size() - kBackupFileSuffix.size());
    // Reads and decodes the complete file to get its summary, so the cost of a listing grows with
    // the size of the backups. One that cannot be opened is logged and left out.
    auto entry = OpenLocalBackup(uuid);
    if (!entry) {
      logf(log::Level::Warning, "cannot open backup: {}", uuid);
      continue;
    }
    // Copies just the base part; the decoded message is freed at the end of this round.
    backups.push_back(static_cast<const BackupBase&>(*entry));
  }
  return backups;
}

// A file that is already gone is reported as ErrNotFound, not as success.
Status BackupServiceImpl::RemoveLocalBackup(const std::string& uuid) {
  auto path = TRY(backupFilePath(uuid));
  if (::unlink(path.c_str()) != 0) return fail(fileError("remove", path, errno));
  return ok();
}

// The file is read and decoded completely first, so a broken one never reaches RestoreBackup.
Status BackupServiceImpl::RestoreLocalBackup(const std::string& uuid) {
  auto entry = TRY(OpenLocalBackup(uuid));
  return RestoreBackup(entry);
}

Status BackupServiceImpl::RestoreLocalBackupFromFile(std::istream& file) {
  std::string content;
  std::vector<char> buffer(64 * 1024);
  // The last, partial read sets the stream's fail state but still delivers bytes, hence the gcount
  // test. An upload of 100000 bytes arrives as 65536, then 34464, and the next read of 0 ends the
  // loop.
  while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
         file.gcount() > 0) {
    // Checked before appending, so `content` stays within the limit however long the stream is. An
    // upload of exactly the limit is accepted.
    if (content.size() + static_cast<size_t>(file.gcount()) > kMaxBackupFile) {
      return failf("backup file larger than {} bytes", kMaxBackupFile);
    }
    content.append(buffer.data(), static_cast<size_t>(file.gcount()));
  }
  // The end of the input sets the eof and fail bits; the bad bit means that reading itself broke,
  // and the content may then be incomplete.
  if (file.bad()) return fail("cannot read backup file");
  auto entry = TRY(parseLocalBackup(content));
  content.clear();
  return RestoreBackup(entry);
}

}  // namespace zorian::service
