/*
 * Stores icon images as files in one directory and their metadata as rows in the store, tied
 * together by a file name derived from the icon's UUID. Adding and importing check the UUID, write
 * the file and then write the row; both share one mutex-guarded atomic writer with the installer
 * of embedded icons. Reading goes the other way: the row gives the file name, which is checked
 * before it is opened inside the directory. Installing embedded icons touches files alone and
 * creates no rows.
 */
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
#include "core/pkg/utils/files.h"

namespace zorian::service::catalogue {

namespace {

constexpr mode_t kIconFileMode = 0644;

// Takes the error number as an argument so that the caller reads errno right after the failed
// call, before other work can change it.
Error systemError(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, std::strerror(err));
}

// A stored name must stay inside the icons directory: one component, not
// "." or "..", no "/" and no "..".
bool isPlainFileName(const std::string& name) {
  // The search for ".." also refuses names such as "a..b.png". A NUL is refused because c_str()
  // would end the path there and open a different file from the one named.
  return !name.empty() && name != "." && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// Reads the stream buffer directly so the caller's exception mask and
// state flags cannot cut the copy short; a buffer that throws is a read error.
Status copyStream(std::istream& image, int fd, const std::string& path) {
  std::streambuf* source = image.rdbuf();
  if (source == nullptr) return fail("could not read icon image: no stream");
  // Held on the heap and reused for each round, so memory use does not grow with the image.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    std::streamsize got = 0;
    try {
      got = source->sgetn(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    } catch (const std::exception& e) {
      return failf("could not read icon image: {}", e.what());
    }
    // Zero means the end of the image. A source of 100000 bytes gives 65536, then 34464, then 0;
    // an empty source gives an empty file and no error.
    if (got <= 0) return ok();
    if (auto written = utils::WriteAll(fd, std::string_view(buffer.data(), got)); !written)
      return failf("write {}: {}", path, written.error());
  }
}

}  // namespace

// The name depends on the UUID alone, so importing the same UUID again writes to the same file.
std::string IconFileName(const std::string& uuid) { return UUIDWithoutDashes(uuid) + ".png"; }

IconServiceImpl::IconServiceImpl(storage::Accessor& dbAccessor, std::string iconsPath,
                                 UuidSource newUuid)
    : dbAccessor_(dbAccessor), iconsPath_(std::move(iconsPath)), newUuid_(std::move(newUuid)) {}

Status IconServiceImpl::writeIconFile(const std::string& fileName, std::istream& image) {
  const std::string target = iconsPath_ + "/" + fileName;
  // Lets one writer of this service in at a time. It is held while the image is read as well, so a
  // slow source delays the other writers.
  std::lock_guard lock(fileWriteMutex_);

  // The web server reads the directory too, whatever our umask is.
  return utils::WriteFileAtomic(target, kIconFileMode,
                                [&](int fd) { return copyStream(image, fd, target); });
}

Result<IconFile> IconServiceImpl::openIconFile(const std::string& fileName) {
  // The name comes from an icon record, so it is checked before it is joined to the directory.
  if (!isPlainFileName(fileName)) return failf("invalid icon file path \"{}\"", fileName);
  const std::string path = iconsPath_ + "/" + fileName;
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, which could lead out of the
  // directory. O_CLOEXEC keeps the descriptor from programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(systemError("open", path, errno));
  return IconFile(fd, path);
}

Result<std::string> IconServiceImpl::AddIcon(std::istream& image, const std::string& name,
                                             const model::IconTags& tags) {
  const std::string uuid = TRY(newUuid_());
  // The UUID becomes a file name, so even a generated one is checked before it is used.
  if (!IsCanonicalUUID(uuid)) return failf("invalid icon uuid \"{}\"", uuid);
  const std::string fileName = IconFileName(uuid);
  // The file goes first: if writing it fails, no row is left pointing to a missing image.
  TRY(writeIconFile(fileName, image));
  // The file stays when the insert fails; the caller answers the failure.
  TRY(dbAccessor_.AddIcon(
      {.UUID = uuid, .Name = name, .Path = fileName, .Tags = tags, .IsLocal = true}));
  return uuid;
}

// Returns true when a stored icon was updated and false when one was added. The refusals come
// before the file is written, so a rejected import leaves the current image alone.
Result<bool> IconServiceImpl::ImportIcon(std::istream& image, const std::string& uuid,
                                         const std::string& name, const model::IconTags& tags,
                                         bool overwrite) {
  if (!IsCanonicalUUID(uuid)) return failf("invalid icon uuid \"{}\"", uuid);

  auto existing = dbAccessor_.GetIconByUUID(uuid);
  // The message adds the UUID, and ErrIconAlreadyExists is attached as a cause so that callers can
  // still match the error.
  if (existing && !overwrite)
    return fail(
        Error::withCauses(fmt::format("{}: {}", ErrIconAlreadyExists.message(), existing->UUID),
                          {ErrIconAlreadyExists}));
  // A lookup that failed for a reason other than no rows says nothing about the UUID, so the
  // import stops here.
  if (!existing && !is(existing.error(), storage::ErrNoRows)) return fail(existing.error());

  const std::string fileName = IconFileName(uuid);
  TRY(writeIconFile(fileName, image));

  if (existing) {
    // Starts from the stored row so that values the caller does not pass, such as IsLocal, survive
    // the update.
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

// Can be run again at no harm to current files: an icon whose bytes already match is skipped, and
// a missing or different one is written. The first failure ends the run and leaves later icons for
// another call.
Status IconServiceImpl::InstallBuiltinIconFiles() {
  constexpr std::string_view kBuiltinIcons = "/icons/";
  for (const std::string& path : embedded::Paths()) {
    if (!path.starts_with(kBuiltinIcons)) continue;
    // Path "/icons/a.png" gives the file name "a.png".
    const std::string fileName = path.substr(kBuiltinIcons.size());
    const std::string image(TRY(embedded::ReadFile(path)));
    std::ifstream current(iconsPath_ + "/" + fileName, std::ios::binary);
    // A file that cannot be opened makes the stream false, so it counts as different and gets
    // written.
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
  // Opens the path stored in the row rather than deriving it from the UUID again, so the row
  // decides which file is served.
  IconFile file = TRY(openIconFile(icon->Path));
  return IconWithFile{std::move(file), std::move(*icon)};
}

// Uses the record the caller already holds and does not ask the store, so the path is as current
// as that record.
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
