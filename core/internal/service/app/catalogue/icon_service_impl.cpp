#include "core/internal/service/app/catalogue/icon_service_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/internal/embedded/embedded_files.h"
#include "core/internal/service/app/not_found.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service::catalogue {

namespace {

constexpr mode_t kIconFileMode = 0644;

Error systemError(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, std::strerror(err));
}

// A stored name must stay inside the icons directory: one component, not
// "." or "..", no "/" and no "..".
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// Owns a descriptor and, until released, the temporary file behind it.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Status close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(systemError("close", path_, errno));
    return ok();
  }
  // The file now lives under another name; nothing to remove.
  void release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

Status writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok();
}

// Reads the stream buffer directly so the caller's exception mask and
// state flags cannot cut the copy short; a buffer that throws is a read error.
Status copyStream(std::istream& image, int fd, const std::string& path) {
  std::streambuf* source = image.rdbuf();
  if (source == nullptr) return fail("could not read icon image: no stream");
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    std::streamsize got = 0;
    try {
      got = source->sgetn(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    } catch (const std::exception& e) {
      return failf("could not read icon image: {}", e.what());
    }
    if (got <= 0) return ok();
    TRY(writeAll(fd, buffer.data(), static_cast<size_t>(got), path));
  }
}

}  // namespace

std::string IconFileName(const std::string& uuid) { return UUIDWithoutDashes(uuid) + ".png"; }

IconServiceImpl::IconServiceImpl(storage::Accessor& dbAccessor, std::string iconsPath,
                                 UuidSource newUuid)
    : dbAccessor_(dbAccessor), iconsPath_(std::move(iconsPath)), newUuid_(std::move(newUuid)) {}

Status IconServiceImpl::writeIconFile(const std::string& fileName, std::istream& image) {
  const std::string target = iconsPath_ + "/" + fileName;
  std::lock_guard lock(fileWriteMutex_);

  std::string pattern = iconsPath_ + "/." + fileName + ".XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("create", target, errno));
  TempFile temp(fd, pattern);

  // The web server reads the directory too, whatever our umask is.
  if (::fchmod(temp.fd(), kIconFileMode) != 0) return fail(systemError("chmod", target, errno));
  TRY(copyStream(image, temp.fd(), target));
  if (::fsync(temp.fd()) != 0) return fail(systemError("sync", target, errno));
  TRY(temp.close());
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return fail(systemError("rename", target, errno));
  temp.release();
  return ok();
}

Result<IconFile> IconServiceImpl::openIconFile(const std::string& fileName) {
  if (!isPlainFileName(fileName)) return failf("invalid icon file path \"{}\"", fileName);
  const std::string path = iconsPath_ + "/" + fileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(systemError("open", path, errno));
  return IconFile(fd, path);
}

Result<std::string> IconServiceImpl::AddIcon(std::istream& image, const std::string& name,
                                             const model::IconTags& tags) {
  const std::string uuid = TRY(newUuid_());
  if (!IsCanonicalUUID(uuid)) return failf("invalid icon uuid \"{}\"", uuid);
  const std::string fileName = IconFileName(uuid);
  TRY(writeIconFile(fileName, image));
  // The file stays when the insert fails; the caller answers the failure.
  TRY(dbAccessor_.AddIcon(
      {.UUID = uuid, .Name = name, .Path = fileName, .Tags = tags, .IsLocal = true}));
  return uuid;
}

Result<bool> IconServiceImpl::ImportIcon(std::istream& image, const std::string& uuid,
                                         const std::string& name, const model::IconTags& tags,
                                         bool overwrite) {
  if (!IsCanonicalUUID(uuid)) return failf("invalid icon uuid \"{}\"", uuid);

  auto existing = dbAccessor_.GetIconByUUID(uuid);
  if (existing && !overwrite)
    return fail(
        Error::withCauses(fmt::format("{}: {}", ErrIconAlreadyExists.message(), existing->UUID),
                          {ErrIconAlreadyExists}));
  if (!existing && !is(existing.error(), storage::ErrNoRows)) return fail(existing.error());

  const std::string fileName = IconFileName(uuid);
  TRY(writeIconFile(fileName, image));

  if (existing) {
    model::Icon icon = *existing;
    icon.Name = name;
    icon.Path = fileName;
    icon.Tags = tags;
    TRY(dbAccessor_.UpdateIcon(icon));
    return true;
  }
  TRY(dbAccessor_.AddIcon(
      {.UUID = uuid, .Name = name, .Path = fileName, .Tags = tags, .IsLocal = false}));
  return false;
}

Status IconServiceImpl::InstallBuiltinIconFiles() {
  constexpr std::string_view kBuiltinIcons = "/icons/";
  for (const std::string& path : embedded::Paths()) {
    if (!path.starts_with(kBuiltinIcons)) continue;
    const std::string fileName = path.substr(kBuiltinIcons.size());
    const std::string image(TRY(embedded::ReadFile(path)));
    std::ifstream current(iconsPath_ + "/" + fileName, std::ios::binary);
    if (current && std::string(std::istreambuf_iterator<char>(current), {}) == image) continue;
    std::istringstream source(image);
    TRY(writeIconFile(fileName, source));
    log::Debugf("built-in icon written: {}", fileName);
  }
  return ok();
}

Result<IconWithFile> IconServiceImpl::GetIconFile(const std::string& uuid) {
  auto icon = dbAccessor_.GetIconByUUID(uuid);
  if (!icon) {
    log::Warningf("Could not find icon {} {}", uuid, icon.error().message());
    return fail(MarkNotFound(icon.error()));
  }
  IconFile file = TRY(openIconFile(icon->Path));
  return IconWithFile{std::move(file), std::move(*icon)};
}

Result<IconFile> IconServiceImpl::GetFileForIcon(const model::Icon& icon) {
  return openIconFile(icon.Path);
}

Result<model::Icon> IconServiceImpl::GetIcon(const std::string& uuid) {
  return MarkNotFound(dbAccessor_.GetIconByUUID(uuid));
}

Result<std::vector<model::Icon>> IconServiceImpl::GetIcons() {
  return MarkNotFound(dbAccessor_.GetIcons());
}

Result<std::vector<model::Icon>> IconServiceImpl::GetLocalIcons() {
  return dbAccessor_.GetLocalIcons();
}

}  // namespace zorian::service::catalogue
