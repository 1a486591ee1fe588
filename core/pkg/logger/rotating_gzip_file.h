#pragma once
// The text log's file: appends lines, and before a write would take the file
// past its size limit renames it to a rotated copy named after the UTC time of
// rotation ("core.log" -> "core-2024-02-29T12-30-15.123.log"), compresses that
// copy with gzip (".log.gz") and prunes copies beyond the count and age limits.
// Rotation, compression and pruning run inside the write that triggers them,
// so a rotation is finished when that write returns.
// Not thread-safe: the logger calls it under its own lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::log {

class RotatingGzipFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Settings {
    std::string path;
    uint64_t maxBytes = 100ull * 1024 * 1024;
    int maxBackups = 14;  // 0: no limit by count
    int maxAgeDays = 14;  // 0: no limit by age
    bool compress = true;
    Clock clock;  // empty: the system clock
  };

  explicit RotatingGzipFile(Settings settings);
  ~RotatingGzipFile();
  RotatingGzipFile(const RotatingGzipFile&) = delete;
  RotatingGzipFile& operator=(const RotatingGzipFile&) = delete;

  // Appends `data` (one or more whole lines); the file is opened on first use.
  Status Write(std::string_view data);
  // Forces written lines to the disk.
  Status Sync();

  // The name of the rotated copy made at `when` (without ".gz").
  std::string RotatedName(std::chrono::system_clock::time_point when) const;
  // Rotated copies present now, newest first (full paths).
  std::vector<std::string> RotatedCopies() const;

 private:
  struct Copy {
    std::string path;
    std::chrono::system_clock::time_point time;
    bool compressed;
  };

  std::chrono::system_clock::time_point Now() const;
  Status Open();
  Status Rotate();
  void Close();
  std::vector<Copy> ListCopies() const;
  Status CompressAndPrune();

  Settings s_;
  std::string dir_;
  std::string prefix_;  // file name without extension, plus "-"
  std::string ext_;     // extension with its dot, may be empty
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Compresses `source` into `target` in gzip format (through a temporary file
// beside the target, so a crash never leaves a truncated copy under its name).
Status GzipFile(const std::string& source, const std::string& target);

}  // namespace zorian::log
