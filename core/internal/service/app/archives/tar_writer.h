#pragma once
// TarWriter: an uncompressed POSIX ustar stream built in memory.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

struct archive;
struct archive_entry;

namespace zorian::service::archives {

struct ArchiveLibrary;

class TarWriter {
 public:
  static Result<TarWriter> Create();
  TarWriter(TarWriter&&) noexcept;
  TarWriter& operator=(TarWriter&&) noexcept;
  ~TarWriter();

  // A regular-file header from a file's status: its permission bits, owner
  // and group (with their names where the system resolves them), size and
  // modification time in whole seconds.
  Status WriteHeaderFromStat(const std::string& name, const struct stat& st);
  // A generated header: regular file, mode 0644, owner and group 0 without
  // names, the given size, modification time 0.
  Status WriteGeneratedHeader(const std::string& name, int64_t size);
  Status WriteData(std::string_view data);
  // Writes the end-of-archive blocks; the buffer is complete afterwards.
  Status Close();

  const std::string& buffer() const { return *buffer_; }
  std::string TakeBuffer() { return std::move(*buffer_); }

 private:
  struct Deleter {
    const ArchiveLibrary* lib;
    void operator()(struct archive* a) const;
  };
  TarWriter() = default;
  Status writeHeader(struct archive_entry* entry);

  const ArchiveLibrary* lib_ = nullptr;
  std::unique_ptr<std::string> buffer_;
  std::unique_ptr<struct archive, Deleter> archive_;
};

}  // namespace zorian::service::archives
