#pragma once
// The bus-traffic files: one rotating plain-text file per bus under one
// directory, named after the transceiver that first posted for the bus and
// the bus text ("rs485-1-(Default-RS485).log"), one tab-separated line per
// frame. Posted names come from outside, so a file name keeps only
// [A-Za-z0-9()._-] and must stay inside the directory.
//
// At most `maxOpenFiles` writers stay open; the one used longest ago is
// closed to make room, and its bus starts a fresh writer (appending to its
// file) on its next line. Thread-safe: one lock guards the writers and every
// write, so lines of concurrent posts never interleave.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/internal/service/log_service.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/logger/rotating_gzip_file.h"

namespace zorian::service::eventlog {

struct HardwareLogSettings {
  uint64_t maxBytes = 50ull * 1024 * 1024;
  int maxBackups = 14;
  int maxAgeDays = 7;
  size_t maxOpenFiles = 64;
  // The line times (local time) and the rotation stamps (UTC); empty: the
  // system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// The file name of a bus's traffic file: "%s-%s.log" of transceiver and bus
// text with blanks as "-", then only [A-Za-z0-9()._-] kept. Fails when the
// name, with the stamp of a rotated copy added, would be too long for the
// file system, or when it has the shape of another file's rotated copy
// (whose pruning would then delete it).
Result<std::string> HardwareLogFileName(std::string_view transceiver, std::string_view bus);

// "2021-05-25T14:03:07.123": the local time with milliseconds.
std::string LocalMillisStamp(std::chrono::system_clock::time_point when);

class HardwareLogFiles {
 public:
  HardwareLogFiles(std::string logPath, HardwareLogSettings settings = {});
  HardwareLogFiles(const HardwareLogFiles&) = delete;
  HardwareLogFiles& operator=(const HardwareLogFiles&) = delete;

  // Appends "time\tprotocol\tdirection\tdata\n" to the file of the line's bus.
  Status Append(const HardwareLog& line);

  // The full path of the file a bus writes to now, empty when it has no open
  // writer.
  std::string PathOf(const std::string& bus) const;
  size_t OpenWriters() const;

 private:
  struct Writer {
    std::string bus;
    std::string path;
    std::unique_ptr<log::RotatingGzipFile> file;
    bool written = false;  // a write succeeded, so the directory exists
  };
  using Writers = std::list<Writer>;

  std::chrono::system_clock::time_point Now() const;
  Result<Writers::iterator> WriterFor(const HardwareLog& line);

  const std::string logPath_;
  const HardwareLogSettings settings_;
  mutable std::mutex mutex_;  // guards writers_, index_ and every file write
  Writers writers_;           // most recently used first
  std::unordered_map<std::string, Writers::iterator> index_;
};

}  // namespace zorian::service::eventlog
