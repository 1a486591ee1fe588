#pragma once
// The in-memory backup: its summary (`BackupBase`) and the `proto::Backup`
// message it owns, and the backup container, the gzip-wrapped encoding of
// that message which the REST export returns and the cloud stores.
//
// Container: one gzip member with the name "backup" and the comment
// "zoRIAN backup", time 0 and operating system "unknown", so it always
// starts 1F 8B 08 18 00 00 00 00 00 FF. The summary is not part of it.

#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"
#include "core/pkg/sharedtypes/time.h"
#include "shared/pkg/protomodel/backup.pb.h"

namespace zorian::protomodel {

// Schema version written into every new backup and summary.
inline constexpr std::string_view kBackupSchemaVersion = "v1.0";
inline constexpr std::string_view kBackupTypeLocal = "local";
inline constexpr std::string_view kBackupTypeCloud = "cloud";

struct BackupBase {
  std::string UUID;  // file stem of a local backup, the cloud's id; empty when new
  std::string Type;  // "local", "cloud", or empty when new
  Time Timestamp;
  std::string FirmwareVersion;
  std::string BackupSchema;
  std::string Name;
  int64_t Instances = 0;
  bool operator==(const BackupBase&) const = default;
};

struct BackupEntry : BackupBase {
  // Null until a backup is made or read into the entry.
  std::unique_ptr<proto::Backup> Backup;

  // The backup container of `Backup` (an empty message when there is none).
  Result<std::string> MarshalBackup() const;
  // Reads a backup container into `Backup` (made when missing), replacing
  // its content; the summary is left alone. "cannot create reader: ..." when
  // the bytes are no gzip stream, "cannot uncompress: ..." when the stream
  // is broken or inflates past the cap, the decoder's error when the bytes
  // are no `Backup`.
  Status UnmarshalBackupInto(std::string_view container);
};

// The error of a message that does not decode.
inline const Error ErrBackupDecode{"cannot parse backup message"};

}  // namespace zorian::protomodel
