// Fuzzes the reading of backups that come from outside: the backup container
// (a REST import, a cloud download) and the local backup file (an uploaded
// file). Whatever the bytes, the reader fails or gives a backup that writes
// and reads back equal; inflation stays within its cap.

#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/pkg/protomodel/backup_entry.h"
#include "shared/pkg/protomodel/gzip_stream.h"
#include "test/fuzz/fuzz_support.h"

namespace {

using namespace zorian;
using google::protobuf::util::MessageDifferencer;

void ReadContainer(std::string_view bytes) {
  protomodel::BackupEntry entry;
  if (!entry.UnmarshalBackupInto(bytes)) return;
  auto container = entry.MarshalBackup();
  if (!container) std::abort();
  protomodel::BackupEntry again;
  if (!again.UnmarshalBackupInto(*container)) std::abort();
  if (!MessageDifferencer::Equals(*entry.Backup, *again.Backup)) std::abort();
}

void ReadLocalFile(std::string_view bytes) {
  auto plain = protomodel::GzipDecompress(bytes);
  if (!plain) return;
  if (plain->size() > protomodel::kMaxDecompressedBackup) std::abort();
  proto::BackupFile file;
  (void)file.ParseFromString(*plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t choice = input.Byte();
  std::string_view bytes = input.Rest();
  fuzz::OnWorkerStack([&] {
    if (choice % 2 == 0) {
      ReadContainer(bytes);
    } else {
      ReadLocalFile(bytes);
    }
  });
  return 0;
}
