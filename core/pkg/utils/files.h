#pragma once
// File-descriptor ownership and the few whole-file operations every daemon
// needs: write all of a buffer, read a whole file, replace a file atomically.
// Plain POSIX calls; errors carry the operation, the path and the system's
// text ("open /etc/x: No such file or directory").

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::utils {

// Owns one file descriptor and closes it once: when destroyed, reset or
// moved over. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any) and owns `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the failure that a destructor would drop: on a
  // file just written, close can be the first to see a write error.
  Status Close() {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return fail(std::strerror(errno));
    return ok();
  }

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and interrupted calls. The
// error is the system's text alone; callers add what they were writing.
Status WriteAll(int fd, std::string_view data);

// Reads `fd` to its end. The error is the system's text alone, or "file
// larger than N bytes" past `maxBytes`; callers add what they were reading.
Result<std::string> ReadAll(int fd, size_t maxBytes = std::numeric_limits<size_t>::max());

// The whole content of `path`. A file larger than `maxBytes` is an error,
// so that a wrong path (a device, a huge log) cannot exhaust memory.
Result<std::string> ReadFile(const std::string& path,
                             size_t maxBytes = std::numeric_limits<size_t>::max());

// Replaces `path` so that a reader, or the next start after a power cut,
// sees either the old file or the complete new one: `fill` writes the
// content into a temporary file in the same directory, which gets exactly
// `mode` (the process's umask does not apply), is synced, renamed over
// `path`, and the directory is synced so the rename itself is durable. On
// any failure the temporary file is removed and `path` is left as it was.
// The temporary name is hidden (".<name>.XXXXXX"), so listings of the
// directory do not pick it up.
Status WriteFileAtomic(const std::string& path, mode_t mode,
                       const std::function<Status(int fd)>& fill);
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace zorian::utils
