/*
 * Reads and writes whole files through raw descriptors, repeating calls that a signal interrupts.
 * WriteFileAtomic fills a temporary file beside the target and makes it visible by a rename, in a
 * fixed order: mode, content, sync, close, rename, directory sync. ReadFile and the data form of
 * WriteFileAtomic wrap ReadAll and WriteAll and add the operation and path to their bare error
 * text.
 */
#include "core/pkg/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorian::utils {
namespace {

Error systemError(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, std::strerror(err));
}

// The result can always be opened as a directory name, never empty: "conf" gives ".", "/conf"
// gives "/" and "/etc/conf" gives "/etc".
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // A write that kept returning 0 would otherwise loop forever.
    if (n == 0) return fail("write returned no progress");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Result<std::string> ReadAll(int fd, size_t maxBytes) {
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) return content;
    // The subtraction cannot wrap, because content never grows past maxBytes. With a limit of 10
    // and 10 bytes held, one more byte fails, while end of file returns the content.
    if (static_cast<size_t>(n) > maxBytes - content.size())
      return failf("file larger than {} bytes", maxBytes);
    content.append(buffer, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(systemError("open", path, errno));
  auto content = ReadAll(fd.get(), maxBytes);
  if (!content) return failf("read {}: {}", path, content.error());
  return content;
}

Status WriteFileAtomic(const std::string& path, mode_t mode,
                       const std::function<Status(int fd)>& fill) {
  const std::string directory = directoryOf(path);
  // Rename works only within one file system, which the shared directory provides for.
  std::string temp = directory + "/." + baseNameOf(path) + ".XXXXXX";
  // mkostemp replaces the X characters in temp itself, so temp then holds the real name that the
  // remover and the rename use.
  UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file) return fail(systemError("create", path, errno));
  // Removes the temporary file on every way out but the rename.
  struct Remover {
    const std::string* name;
    ~Remover() {
      if (name != nullptr) ::unlink(name->c_str());
    }
  } remover{&temp};

  // mkostemp creates the file with mode 0600, so the wanted mode is set before the rename can show
  // the file under its final name.
  if (::fchmod(file.get(), mode) != 0) return fail(systemError("chmod", path, errno));
  TRY(fill(file.get()));
  // Without a sync before the rename, a power cut could leave the new name on incomplete content.
  if (::fsync(file.get()) != 0) return fail(systemError("sync", path, errno));
  if (auto closed = file.Close(); !closed) return failf("close {}: {}", path, closed.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(systemError("rename", path, errno));
  // After the rename the temporary name is gone, so the remover has nothing left to unlink.
  remover.name = nullptr;

  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(systemError("open directory", directory, errno));
  if (::fsync(dir.get()) != 0) return fail(systemError("sync directory", directory, errno));
  return ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, mode, [&](int fd) -> Status {
    if (auto written = WriteAll(fd, data); !written)
      return failf("write {}: {}", path, written.error());
    return ok();
  });
}

}  // namespace zorian::utils
