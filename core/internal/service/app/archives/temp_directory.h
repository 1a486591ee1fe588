#pragma once
// TempDirectory: a fresh directory under a base directory, named by a fixed
// prefix and a random suffix, removed with everything in it when the object
// goes away, so every way out of an import cleans up.

#include <string>

#include "core/pkg/errors/error.h"

namespace zorian::service::archives {

class TempDirectory {
 public:
  // `base` empty: the system's directory for temporary files.
  static Result<TempDirectory> Create(const std::string& base, const std::string& prefix);

  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  TempDirectory(TempDirectory&& other) noexcept;
  TempDirectory& operator=(TempDirectory&& other) noexcept;
  // A failure to remove is ignored: nothing useful can be done about it.
  ~TempDirectory();

  const std::string& path() const { return path_; }

 private:
  explicit TempDirectory(std::string path) : path_(std::move(path)) {}
  void remove();
  std::string path_;
};

// The system's directory for temporary files ($TMPDIR, else /tmp).
std::string SystemTempDirectory();

}  // namespace zorian::service::archives
