/*
 * Keeps one append-only descriptor and a running byte count, and turns a full log file into a
 * stamped, gzipped copy. Write opens the file lazily and calls Rotate when the next bytes would
 * not fit; Rotate closes, renames and goes back through Open. Open measures the file and then runs
 * CompressAndPrune, so the same cleanup follows a first write and a rotation. No list of copies is
 * held in memory: ListCopies reads the directory anew and recovers times from names, so Stamp and
 * ParseStamp must change together.
 */
#include "core/pkg/logger/rotating_gzip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/pkg/utils/files.h"

namespace zorian::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// "2024-02-29T12-30-15.123": the time part of a rotated copy's name.
constexpr size_t kStampLength = 23;

// Floors rather than truncates, so a time before 1970 still has a non-negative time of day.
// 1709209815123 ms becomes "2024-02-29T12-30-15.123", zero-padded to the widths ParseStamp
// expects.
std::string Stamp(system_clock::time_point tp) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(tp);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Checks length and shape first, so num can subtract '0' without testing characters. 2023-02-29
// passes the shape but fails ymd.ok(); out is untouched whenever false is returned.
bool ParseStamp(std::string_view s, system_clock::time_point& out) {
  if (s.size() != kStampLength) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                     day{static_cast<unsigned>(num(8, 2))}};
  if (!ymd.ok()) return false;
  out = sys_days{ymd} + hours{num(11, 2)} + minutes{num(14, 2)} + seconds{num(17, 2)} +
        milliseconds{num(20, 3)};
  return true;
}

// Reads errno, so it must run right after the failed call, before anything can overwrite it.
Error ErrnoError(std::string_view what, const std::string& path) {
  return errorf("{} {}: {}", what, path, std::strerror(errno));
}

struct GzCloser {
  void operator()(gzFile f) const { gzclose(f); }
};
using UniqueGz = std::unique_ptr<std::remove_pointer_t<gzFile>, GzCloser>;

}  // namespace

Status GzipFile(const std::string& source, const std::string& target) {
  utils::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(ErrnoError("cannot open", source));
  // Rotated copies keep the live file's owner-only mode.
  return utils::WriteFileAtomic(target, 0600, [&](int fd) -> Status {
    // zlib closes the descriptor it is given; the atomic write still needs
    // its own to sync the file.
    int gzFd = ::dup(fd);
    if (gzFd < 0) return fail(ErrnoError("cannot create", target));
    UniqueGz out(gzdopen(gzFd, "wb"));
    // gzdopen takes over gzFd only on success; after a failure the duplicate must be closed here.
    if (!out) {
      ::close(gzFd);
      return failf("cannot create {}", target);
    }
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ErrnoError("cannot read", source));
      if (n == 0) break;
      if (gzwrite(out.get(), buf, static_cast<unsigned>(n)) != n) {
        return failf("cannot compress into {}", target);
      }
    }
    // Closing flushes the last compressed data and the gzip trailer, so its result decides whether
    // the copy is complete. release() keeps the deleter from closing the handle again.
    if (gzclose(out.release()) != Z_OK) return failf("cannot finish {}", target);
    return ok();
  });
}

// Splits the path once: "core.log" gives dir_ ".", prefix_ "core-" and ext_ ".log", while
// "a.b.txt" gives "a.b-" and ".txt".
RotatingGzipFile::RotatingGzipFile(Settings settings) : s_(std::move(settings)) {
  fs::path p(s_.path);
  dir_ = p.parent_path().string();
  if (dir_.empty()) dir_ = ".";
  ext_ = p.extension().string();
  prefix_ = p.stem().string() + "-";
}

RotatingGzipFile::~RotatingGzipFile() { Close(); }

system_clock::time_point RotatingGzipFile::Now() const {
  return s_.clock ? s_.clock() : system_clock::now();
}

std::string RotatingGzipFile::RotatedName(system_clock::time_point when) const {
  return (fs::path(dir_) / (prefix_ + Stamp(when) + ext_)).string();
}

void RotatingGzipFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

Status RotatingGzipFile::Open() {
  fd_ = ::open(s_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return fail(ErrnoError("cannot open log file", s_.path));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // Built before Close, since closing may change errno.
    Error err = ErrnoError("cannot stat log file", s_.path);
    Close();
    return fail(err);
  }
  size_ = static_cast<uint64_t>(st.st_size);
  // Copies left uncompressed or beyond the limits by an earlier run.
  return CompressAndPrune();
}

// Treats data as one unit, not split across files: with a limit of 100, 80 bytes held and 40
// arriving make 120 and rotate, while reaching exactly 100 does not.
Status RotatingGzipFile::Write(std::string_view data) {
  if (fd_ < 0) {
    if (auto st = Open(); !st) return st;
  }
  // A line longer than the limit still goes into a fresh file of its own.
  if (size_ > 0 && size_ + data.size() > s_.maxBytes) {
    if (auto st = Rotate(); !st) return st;
  }
  if (auto written = utils::WriteAll(fd_, data); !written)
    return failf("cannot write log file {}: {}", s_.path, written.error());
  size_ += data.size();
  return ok();
}

Status RotatingGzipFile::Sync() {
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) return fail(ErrnoError("cannot sync log file", s_.path));
  return ok();
}

Status RotatingGzipFile::Rotate() {
  // An open descriptor would follow the renamed file, so it is dropped first and Open creates a
  // new file under the original path.
  Close();
  // Two rotations within one millisecond must not overwrite each other.
  auto when = Now();
  std::string target = RotatedName(when);
  // Both names are tested because a compressed copy exists only as ".gz". If 15.123 is taken, the
  // copy becomes 15.124.
  while (fs::exists(target) || fs::exists(target + ".gz")) {
    when += std::chrono::milliseconds(1);
    target = RotatedName(when);
  }
  if (::rename(s_.path.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    Error err = ErrnoError("cannot rotate log file", s_.path);
    // Keep logging into the oversized file rather than losing lines.
    if (auto st = Open(); !st) return st;
    return fail(err);
  }
  return Open();
}

std::vector<RotatingGzipFile::Copy> RotatingGzipFile::ListCopies() const {
  std::vector<Copy> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename().string();
    bool compressed = name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
    std::string_view base(name);
    if (compressed) base.remove_suffix(3);
    // For "core.log" the length must be 5 + 23 + 4 = 32 once ".gz" is dropped, which rules out the
    // live file and keeps the substr below in range.
    if (base.size() != prefix_.size() + kStampLength + ext_.size()) continue;
    if (!base.starts_with(prefix_) || !base.ends_with(ext_)) continue;
    Copy c{entry.path().string(), {}, compressed};
    if (!ParseStamp(base.substr(prefix_.size(), kStampLength), c.time)) continue;
    copies.push_back(std::move(c));
  }
  // Newest first, which the count limit in CompressAndPrune depends on. On equal times the longer
  // path leads, so ".log.gz" precedes its ".log".
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return a.time != b.time ? a.time > b.time : a.path > b.path;
  });
  return copies;
}

std::vector<std::string> RotatingGzipFile::RotatedCopies() const {
  std::vector<std::string> paths;
  for (auto& c : ListCopies()) paths.push_back(c.path);
  return paths;
}

Status RotatingGzipFile::CompressAndPrune() {
  Status result = ok();
  auto note = [&](Status st) {
    if (!st && result) result = st;
  };
  auto copies = ListCopies();
  const auto cutoff = Now() - std::chrono::days(s_.maxAgeDays);
  int kept = 0;
  for (auto& c : copies) {
    if (!c.compressed && fs::exists(c.path + ".gz")) {
      // Compressed by an earlier run that stopped before removing the original.
      ::unlink(c.path.c_str());
      continue;
    }
    // kept counts the copies retained so far: with maxBackups 3, the fourth newest sees kept == 3
    // and is removed. The age test is strict, so a copy exactly maxAgeDays old stays.
    bool tooMany = s_.maxBackups > 0 && kept >= s_.maxBackups;
    bool tooOld = s_.maxAgeDays > 0 && c.time < cutoff;
    if (tooMany || tooOld) {
      if (::unlink(c.path.c_str()) != 0 && errno != ENOENT)
        note(fail(ErrnoError("cannot remove", c.path)));
      continue;
    }
    ++kept;
    if (s_.compress && !c.compressed) {
      Status st = GzipFile(c.path, c.path + ".gz");
      // The original goes only after its gzip copy is complete; after a failure it stays for the
      // next pass to retry.
      if (st) ::unlink(c.path.c_str());
      note(st);
    }
  }
  return result;
}

}  // namespace zorian::log
