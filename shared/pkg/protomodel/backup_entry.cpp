/*
 * Encodes the owned message and wraps it in gzip, or unwraps a container and parses the result
 * into that same message.
 */
#include "shared/pkg/protomodel/backup_entry.h"

#include "shared/pkg/protomodel/gzip_stream.h"

namespace zorian::protomodel {

namespace {
constexpr const char* kContainerName = "backup";
constexpr const char* kContainerComment = "zoRIAN backup";
}  // namespace

Result<std::string> BackupEntry::MarshalBackup() const {
  std::string encoded;
  if (Backup && !Backup->SerializeToString(&encoded)) {
    return fail("cannot encode backup message");
  }
  return GzipCompress(encoded, GzipHeader{kContainerName, kContainerComment});
}

Status BackupEntry::UnmarshalBackupInto(std::string_view container) {
  auto plain = GzipDecompress(container);
  if (!plain) {
    const GzipFailure& f = plain.error();
    return fail(wrap(f.error, f.inHeader ? "cannot create reader" : "cannot uncompress"));
  }
  // Reached only after decompression succeeded, so a broken container leaves `Backup` as it was; a
  // failed parse may already have replaced the old content.
  if (!Backup) Backup = std::make_unique<proto::Backup>();
  if (!Backup->ParseFromString(*plain)) return fail(ErrBackupDecode);
  return ok();
}

}  // namespace zorian::protomodel
