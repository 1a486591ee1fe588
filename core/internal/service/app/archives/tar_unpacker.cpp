/*
 * Streams a tar archive from an istream and writes its files and directories below a given
 * directory. UnpackTar opens a libarchive reader whose callback pulls blocks from the stream, then
 * passes each header in turn to a single Unpacker. The Unpacker turns the member name into a path
 * through MemberTargetPath, refuses links and special types, and copies the data before the next
 * header is read. Member and byte counts run across the whole archive. The first failure ends the
 * run, and what was written before it stays on disk.
 */
#include "core/internal/service/app/archives/tar_unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/internal/service/app/archives/archive_library.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/files.h"

namespace zorian::service::archives {

namespace {

// The reader is freed through the same loaded function table that made it, so the table has to
// outlive the reader.
struct ArchiveReadFree {
  const ArchiveLibrary* lib;
  void operator()(struct archive* a) const { lib->archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReadFree>;

// Feeds libarchive from the caller's stream.
struct StreamSource {
  const ArchiveLibrary* lib;
  std::istream* in;
  // libarchive reads the block after ReadStream has returned, so the bytes live here and not in
  // the callback's frame. The next call overwrites them.
  std::array<char, 64 * 1024> buffer;
};

// Returns the number of bytes placed in the buffer; 0 tells libarchive that the input has ended,
// -1 that reading failed.
la_ssize_t ReadStream(struct archive* a, void* clientData, const void** block) {
  auto* source = static_cast<StreamSource*>(clientData);
  source->in->read(source->buffer.data(), static_cast<std::streamsize>(source->buffer.size()));
  // Only bad() counts as failure, because a short last read also sets failbit. A 70000-byte stream
  // gives 65536, then 4464, then 0.
  if (source->in->bad()) {
    source->lib->archive_set_error(a, EIO, "cannot read the archive stream");
    return -1;
  }
  *block = source->buffer.data();
  return static_cast<la_ssize_t>(source->in->gcount());
}

// The message can be null when no error was recorded, and a std::string must not be built from
// null.
std::string ArchiveError(const ArchiveLibrary& lib, struct archive* a) {
  const char* message = lib.archive_error_string(a);
  return message != nullptr ? message : "unknown archive error";
}

// Owner read and write always, group and others read at most; never
// executable, never set-id or sticky.
mode_t MaskedFileMode(mode_t perm) { return (perm & 0644) | 0600; }

// Creates the path below root one step at a time: "x/y" makes root/x, then root/x/y. It relies on
// relative having no ".." step, which MemberTargetPath ensures.
Status MakeDirectories(const std::string& root, const std::string& relative) {
  std::string path = root;
  size_t start = 0;
  // After the last step start is size + 1, which ends the loop; for "x/y" it takes the values 0, 2
  // and 4.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    path += "/" + relative.substr(start, end - start);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return failf("mkdir {}: {}", path, std::strerror(errno));
    struct stat st {};
    // EEXIST is also what mkdir reports for a file or a link. lstat does not follow a link at this
    // step, so only a real directory lets the walk go on.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return failf("mkdir {}: not a directory", path);
    start = end + 1;
  }
  return ok();
}

// Handles the members of one archive. It keeps references to the directory and the options, so
// both must outlive it, and its counters are never reset.
class Unpacker {
 public:
  Unpacker(const ArchiveLibrary& lib, struct archive* a, const std::string& directory,
           const UnpackOptions& options)
      : lib_(lib), archive_(a), directory_(directory), options_(options) {}

  Status Member(struct archive_entry* entry) {
    // Counted before any other check, so skipped members use up the limit too.
    if (++members_ > options_.limits.maxMembers)
      return failf("tar archive holds more than {} members", options_.limits.maxMembers);
    const char* rawName = lib_.archive_entry_pathname(entry);
    if (rawName == nullptr) return fail("tar member with an unreadable name refused");
    const std::string name = rawName;
    // Under Whole this name means the unpacking directory itself, so there is nothing to create.
    if (options_.names == MemberNames::Whole && name == "/") return ok();
    if (!options_.traceMessage.empty()) log::Tracef("{}{}", options_.traceMessage, name);

    const std::string relative = TRY(MemberTargetPath(name, options_.names));
    const std::string target = relative.empty() ? directory_ : directory_ + "/" + relative;

    // A hard link entry can carry the regular-file type, so links are tested before the switch on
    // the type.
    if (lib_.archive_entry_hardlink(entry) != nullptr ||
        lib_.archive_entry_symlink(entry) != nullptr)
      return failf("tar member {} is a link: refused", name);
    switch (lib_.archive_entry_filetype(entry)) {
      case AE_IFREG: return writeFile(entry, name, target);
      case AE_IFDIR: return makeDirectory(relative, target);
      default: return failf("tar member {} is neither a file nor a directory: refused", name);
    }
  }

 private:
  Status writeFile(struct archive_entry* entry, const std::string& name,
                   const std::string& target) {
    const auto& limits = options_.limits;
    // Checked before open, so an oversized member does not truncate an existing file. The header
    // may give no size, hence the second count in the loop.
    if (lib_.archive_entry_size_is_set(entry) &&
        lib_.archive_entry_size(entry) > limits.maxMemberBytes)
      return failf("tar member {} is larger than {} bytes", name, limits.maxMemberBytes);
    const mode_t mode = MaskedFileMode(lib_.archive_entry_perm(entry));
    // O_NOFOLLOW makes open fail if the last step of the target is a symbolic link. Without
    // O_EXCL, a repeated name replaces the earlier file.
    utils::UniqueFd fd(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return failf("open {}: {}", target, std::strerror(errno));
    // open applies the umask and ignores the mode of a file that already exists; fchmod sets the
    // exact bits in both cases.
    if (::fchmod(fd.get(), mode) != 0) return failf("chmod {}: {}", target, std::strerror(errno));

    std::vector<char> buffer(64 * 1024);
    int64_t written = 0;
    for (;;) {
      la_ssize_t n = lib_.archive_read_data(archive_, buffer.data(), buffer.size());
      if (n < 0) return failf("read tar member {}: {}", name, ArchiveError(lib_, archive_));
      if (n == 0) break;
      // Both counts grow before the write, so the block that crosses a limit never reaches the
      // file.
      written += n;
      total_ += n;
      // Counted as written, so sparse members that expand are bounded too.
      if (written > limits.maxMemberBytes)
        return failf("tar member {} is larger than {} bytes", name, limits.maxMemberBytes);
      if (total_ > limits.maxTotalBytes)
        return failf("tar archive unpacks to more than {} bytes", limits.maxTotalBytes);
      if (auto done = utils::WriteAll(fd.get(), std::string_view(buffer.data(), n)); !done)
        return failf("write {}: {}", target, done.error());
    }
    // Closed by hand because close can report a late write error, which a destructor could not
    // return.
    if (auto closed = fd.Close(); !closed) return failf("close {}: {}", target, closed.error());
    return ok();
  }

  Status makeDirectory(const std::string& relative, const std::string& target) {
    struct stat st {};
    // Whatever already exists under this name is left as it is, even a plain file.
    if (::lstat(target.c_str(), &st) == 0) return ok();
    return MakeDirectories(directory_, relative);
  }

  const ArchiveLibrary& lib_;
  struct archive* archive_;
  const std::string& directory_;
  const UnpackOptions& options_;
  int64_t members_ = 0;
  int64_t total_ = 0;
};

}  // namespace

// Works on the text alone and never touches the disk. The result has no leading or trailing slash
// and no empty, "." or ".." step: "a//b/./c" becomes "a/b/c".
Result<std::string> MemberTargetPath(const std::string& memberName, MemberNames names) {
  if (memberName.empty()) return fail("tar member with an empty name refused");
  // Archives packed from their own root name members "/categories.json":
  // the name counts from the unpacking directory, and the steps below keep
  // it inside.
  const std::string_view name =
      std::string_view(memberName)
          .substr(std::min(memberName.find_first_not_of('/'), memberName.size()));

  std::vector<std::string_view> parts;
  std::string_view rest = name;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // This pass covers the whole name in both modes, so ".." is refused even as the top step that
    // would be dropped. Only an exact ".." counts; "..b" is an ordinary name.
    if (part == "..")
      return failf("tar member {} leaves the archive's directory: refused", memberName);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  if (names == MemberNames::DropTopDirectory) {
    size_t slash = name.find('/');
    if (slash == std::string_view::npos)
      return failf("tar member {} is not inside a top directory: refused", memberName);
    // Recompute from behind the first "/" so that "./x" drops "." as the top.
    std::string_view behind = name.substr(slash + 1);
    // Erasing the first part would not do: for "./x" the pass above kept only "x", which would
    // then be lost.
    parts.clear();
    while (true) {
      size_t next = behind.find('/');
      std::string_view part = behind.substr(0, next);
      if (!part.empty() && part != ".") parts.push_back(part);
      if (next == std::string_view::npos) break;
      behind.remove_prefix(next + 1);
    }
  }

  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Status UnpackTar(std::istream& in, const std::string& directory, const UnpackOptions& options) {
  const ArchiveLibrary& lib = *TRY(LoadArchiveLibrary());
  ArchiveReader reader(lib.archive_read_new(), ArchiveReadFree{&lib});
  if (!reader) return fail("cannot allocate a tar reader");
  // Tar only, no decompression filters: the archives are uncompressed, and
  // compressed input is refused as an unrecognised format.
  lib.archive_read_support_format_tar(reader.get());
  // Lets a stream of zero bytes end as an archive without members instead of an error.
  lib.archive_read_support_format_empty(reader.get());
  // On the heap, which keeps the 64 KiB buffer off the stack.
  auto source = std::make_unique<StreamSource>();
  source->lib = &lib;
  source->in = &in;
  if (lib.archive_read_open(reader.get(), source.get(), nullptr, ReadStream, nullptr) != ARCHIVE_OK)
    return failf("read tar archive: {}", ArchiveError(lib, reader.get()));

  Unpacker unpacker(lib, reader.get(), directory, options);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = lib.archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) return ok();
    // Warnings still leave a usable entry; only codes below ARCHIVE_WARN stop the run.
    if (r < ARCHIVE_WARN) return failf("read tar archive: {}", ArchiveError(lib, reader.get()));
    TRY(unpacker.Member(entry));
  }
}

}  // namespace zorian::service::archives
