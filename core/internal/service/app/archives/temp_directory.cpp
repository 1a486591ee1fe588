/*
 * Makes a uniquely named directory and ties it to one owner: Create returns the owner, a move
 * hands the path over, and destruction or move assignment deletes the tree. An empty path_ means
 * nothing is owned, which is what remove() tests first.
 */
#include "core/internal/service/app/archives/temp_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace zorian::service::archives {

std::string SystemTempDirectory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return "/tmp";
  return dir.string();
}

Result<TempDirectory> TempDirectory::Create(const std::string& base, const std::string& prefix) {
  std::string dir = base.empty() ? SystemTempDirectory() : base;
  std::string pattern = (std::filesystem::path(dir) / (prefix + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp writes the final name over the six X characters, so it needs a writable,
  // NUL-terminated copy of the pattern.
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr)
    return failf("create temporary directory {}: {}", pattern, std::strerror(errno));
  return TempDirectory(std::string(buffer.data()));
}

TempDirectory::TempDirectory(TempDirectory&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

TempDirectory& TempDirectory::operator=(TempDirectory&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first; otherwise its path would be lost and the tree left on
    // disk.
    remove();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

TempDirectory::~TempDirectory() { remove(); }

void TempDirectory::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace zorian::service::archives
