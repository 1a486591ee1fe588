/*
 * Builds a ustar stream in a string through libarchive. Create sets up the writer and connects it
 * to the buffer by a callback; after that each member takes one header call followed by WriteData
 * for its content, and Close finishes the stream. libarchive passes its output to AppendToBuffer,
 * so the buffer grows while members are written but is a complete archive only after Close.
 */
#include "core/internal/service/app/archives/tar_writer.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

#include "core/internal/service/app/archives/archive_library.h"

namespace zorian::service::archives {

namespace {

struct EntryFree {
  const ArchiveLibrary* lib;
  void operator()(struct archive_entry* e) const { lib->archive_entry_free(e); }
};
using Entry = std::unique_ptr<struct archive_entry, EntryFree>;

// Reports the full size as taken, because a string append either stores everything or throws.
la_ssize_t AppendToBuffer(struct archive*, void* clientData, const void* data, size_t size) {
  static_cast<std::string*>(clientData)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

std::string ArchiveError(const ArchiveLibrary& lib, struct archive* a) {
  const char* message = lib.archive_error_string(a);
  return message != nullptr ? message : "unknown archive error";
}

std::string UserName(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  struct passwd pwd {};
  struct passwd* found = nullptr;
  // An unknown id is not an error for getpwuid_r: it returns 0 and leaves found null, so both are
  // tested. The name points into the local buffer, and returning a std::string copies it out in
  // time.
  if (::getpwuid_r(uid, &pwd, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return "";
  return found->pw_name;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16 * 1024);
  struct group grp {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &grp, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return "";
  return found->gr_name;
}

}  // namespace

void TarWriter::Deleter::operator()(struct archive* a) const { lib->archive_write_free(a); }

Result<TarWriter> TarWriter::Create() {
  const ArchiveLibrary& lib = *TRY(LoadArchiveLibrary());
  TarWriter w;
  w.lib_ = &lib;
  // The string lives on the heap because libarchive keeps its address as client data. Moving the
  // TarWriter leaves that address unchanged.
  w.buffer_ = std::make_unique<std::string>();
  w.archive_ = std::unique_ptr<struct archive, Deleter>(lib.archive_write_new(), Deleter{&lib});
  if (!w.archive_) return fail("cannot allocate a tar writer");
  struct archive* a = w.archive_.get();
  if (lib.archive_write_set_format_ustar(a) != ARCHIVE_OK ||
      lib.archive_write_add_filter_none(a) != ARCHIVE_OK ||
      // No record blocking: the stream ends right after the end-of-archive
      // blocks instead of being padded to 10 KiB.
      lib.archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK)
    return failf("set up tar writer: {}", ArchiveError(lib, a));
  if (lib.archive_write_open(a, w.buffer_.get(), nullptr, AppendToBuffer, nullptr) != ARCHIVE_OK)
    return failf("open tar writer: {}", ArchiveError(lib, a));
  return w;
}

TarWriter::TarWriter(TarWriter&&) noexcept = default;
TarWriter& TarWriter::operator=(TarWriter&&) noexcept = default;
// archive_ is declared after buffer_ and so is destroyed first. Freeing an unclosed archive can
// still write, and the buffer is there to take it.
TarWriter::~TarWriter() = default;

Status TarWriter::writeHeader(struct archive_entry* entry) {
  // Warnings are accepted; only codes below ARCHIVE_WARN fail.
  if (lib_->archive_write_header(archive_.get(), entry) < ARCHIVE_WARN)
    return fail(ArchiveError(*lib_, archive_.get()));
  return ok();
}

Status TarWriter::WriteHeaderFromStat(const std::string& name, const struct stat& st) {
  Entry entry(lib_->archive_entry_new(), EntryFree{lib_});
  if (!entry) return fail("cannot allocate a tar header");
  lib_->archive_entry_set_pathname(entry.get(), name.c_str());
  lib_->archive_entry_set_filetype(entry.get(), AE_IFREG);
  // Drops the file type bits of st_mode, since the type is set separately above.
  lib_->archive_entry_set_perm(entry.get(), st.st_mode & 07777);
  lib_->archive_entry_set_uid(entry.get(), st.st_uid);
  lib_->archive_entry_set_gid(entry.get(), st.st_gid);
  const std::string user = UserName(st.st_uid);
  const std::string group = GroupName(st.st_gid);
  // Without a resolved name only the numeric id is recorded.
  if (!user.empty()) lib_->archive_entry_set_uname(entry.get(), user.c_str());
  if (!group.empty()) lib_->archive_entry_set_gname(entry.get(), group.c_str());
  // This size is a promise: the WriteData calls that follow should supply as many bytes.
  lib_->archive_entry_set_size(entry.get(), st.st_size);
  lib_->archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
  return writeHeader(entry.get());
}

Status TarWriter::WriteGeneratedHeader(const std::string& name, int64_t size) {
  Entry entry(lib_->archive_entry_new(), EntryFree{lib_});
  if (!entry) return fail("cannot allocate a tar header");
  lib_->archive_entry_set_pathname(entry.get(), name.c_str());
  lib_->archive_entry_set_filetype(entry.get(), AE_IFREG);
  lib_->archive_entry_set_perm(entry.get(), 0644);
  lib_->archive_entry_set_uid(entry.get(), 0);
  lib_->archive_entry_set_gid(entry.get(), 0);
  lib_->archive_entry_set_size(entry.get(), size);
  // With a fixed time and owner, the same name and size give the same header on every run.
  lib_->archive_entry_set_mtime(entry.get(), 0, 0);
  return writeHeader(entry.get());
}

Status TarWriter::WriteData(std::string_view data) {
  while (!data.empty()) {
    la_ssize_t n = lib_->archive_write_data(archive_.get(), data.data(), data.size());
    if (n < 0) return fail(ArchiveError(*lib_, archive_.get()));
    // libarchive takes no more than the size in the header. With a size of 10 and 12 bytes of
    // data, the first call takes 10 and the next returns 0, which would otherwise loop forever.
    if (n == 0) return fail("tar writer accepted no data");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status TarWriter::Close() {
  // Stricter than writeHeader: a warning here counts as failure too.
  if (lib_->archive_write_close(archive_.get()) != ARCHIVE_OK)
    return fail(ArchiveError(*lib_, archive_.get()));
  return ok();
}

}  // namespace zorian::service::archives
