#pragma once
// IconService: icon rows plus one image file per icon, named by the icon's
// UUID without dashes and ".png", in the icons directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/utils/files.h"

namespace zorian::service {

// An icon file open for reading; closed when the object goes away, so the
// caller owns it and cannot leak the descriptor.
class IconFile {
 public:
  IconFile() = default;
  IconFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  bool IsOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Where the file was opened.
  const std::string& path() const { return path_; }

  Result<struct stat> Stat() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return failf("stat {}: {}", path_, std::strerror(errno));
    return st;
  }

  // Up to `size` bytes; 0 at the end of the file.
  Result<size_t> Read(char* buffer, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return failf("read {}: {}", path_, std::strerror(errno));
    }
  }

  // The rest of the file.
  Result<std::string> ReadAll() {
    auto text = utils::ReadAll(fd_.get());
    if (!text) return failf("read {}: {}", path_, text.error());
    return text;
  }

  void Close() { fd_.reset(); }

 private:
  utils::UniqueFd fd_;
  std::string path_;
};

// An icon row together with its open file.
struct IconWithFile {
  IconFile File;
  model::Icon Icon;
};

class IconService {
 public:
  virtual ~IconService() = default;

  // Stores the image under a new UUID as a local icon; returns the UUID.
  virtual Result<std::string> AddIcon(std::istream& image, const std::string& name,
                                      const model::IconTags& tags) = 0;
  virtual Result<IconFile> GetFileForIcon(const model::Icon& icon) = 0;
  virtual Result<model::Icon> GetIcon(const std::string& uuid) = 0;
  virtual Result<IconWithFile> GetIconFile(const std::string& uuid) = 0;
  virtual Result<std::vector<model::Icon>> GetIcons() = 0;
  virtual Result<std::vector<model::Icon>> GetLocalIcons() = 0;
  // Stores the image under the given UUID. A stored icon of that UUID fails
  // with ErrIconAlreadyExists unless `overwrite`; then it is replaced (it
  // keeps its local flag) and the result is true. New icons are not local.
  virtual Result<bool> ImportIcon(std::istream& image, const std::string& uuid,
                                  const std::string& name, const model::IconTags& tags,
                                  bool overwrite) = 0;
};

}  // namespace zorian::service
