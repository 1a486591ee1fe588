/*
 * Tests descriptor ownership, the write loop, reading with a limit and atomic replacement against
 * real pipes and files. Each file test works in a temporary directory of its own, and the
 * replacement tests compare its whole listing to catch leftover temporary files. Expected error
 * texts are compared in full, with the directory put in for {}.
 */
#include "core/pkg/utils/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace zorian::utils {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    char pattern[] = "/tmp/zorian-utils-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~FilesTest() override {
    // With an error_code a failed removal does not throw; an exception leaving a destructor would
    // end the process.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Every name in the directory, temporary files included.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t modeOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type
    // that st_mode also holds.
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), fds[0]);
    // F_GETFD fails on a closed descriptor, so this shows that neither the move construction nor
    // the move assignment closed it.
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed when the last owner went

  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd kept(raw);
  EXPECT_EQ(kept.release(), raw);
  EXPECT_FALSE(kept);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released, so still open
  // Since kept has given raw up, closer is its sole owner and the descriptor is closed only once.
  UniqueFd closer(raw);
  EXPECT_TRUE(closer.Close());
  EXPECT_FALSE(closer.valid());
  EXPECT_TRUE(closer.Close());  // nothing left to close
}

TEST(WriteAll, WritesMoreThanOnePipeBufferAndReportsAClosedReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  const std::string big(256 * 1024, 'x');  // larger than a pipe holds: several writes
  std::string got;
  // WriteAll blocks while the pipe is full, so another thread has to read at the same time or the
  // test would hang.
  std::thread drain([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0) got.append(buffer, n);
  });
  EXPECT_TRUE(WriteAll(writer.get(), big));
  // Closing the write end gives the reader its end of file; without it join would wait forever.
  writer.reset();
  drain.join();
  EXPECT_EQ(got, big);

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  UniqueFd orphan(fds[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // The read end is closed, and SIGPIPE is ignored because its default action would end the test
  // process. The write then returns EPIPE, whose text WriteAll passes on without a prefix.
  auto failed = WriteAll(orphan.get(), "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), std::strerror(EPIPE));
}

TEST_F(FilesTest, ReadFile) {
  // The explicit length of 5 keeps the zero byte and what follows; built from the bare literal,
  // the string would end after "a".
  put("text", std::string("a\0b\nc", 5));
  put("empty", "");
  put("ten", "0123456789");
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. The empty name makes the path
  // the directory itself, which can be opened for reading but fails at the first read.
  struct Case {
    std::string name;
    size_t maxBytes;
    std::string want;  // or the error text with the directory as {}
    bool ok;
  } cases[] = {
      {"text", SIZE_MAX, std::string("a\0b\nc", 5), true},
      {"empty", SIZE_MAX, "", true},
      {"ten", 10, "0123456789", true},
      {"ten", 9, "read {}/ten: file larger than 9 bytes", false},
      {"missing", SIZE_MAX, "open {}/missing: No such file or directory", false},
      {"", SIZE_MAX, "read {}/: Is a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadFile((dir_ / c.name).string(), c.maxBytes);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // The pattern comes from the table at run time, so fmt::runtime is needed to get past the
      // compile-time format check.
      EXPECT_EQ(got.error().message(), fmt::format(fmt::runtime(c.want), dir_.string()));
    }
  }
}

TEST_F(FilesTest, WriteFileAtomicReplacesWithTheGivenMode) {
  put("conf", "old");
  ::chmod((dir_ / "conf").c_str(), 0644);
  // A file created with 0644 or 0640 under this umask would end up as 0600, so those cases show
  // that the mode is set explicitly.
  const mode_t saved = ::umask(0077);  // the mode is exact whatever the umask says
  // The order of the cases matters: the first replaces an existing file, the second creates
  // "fresh" empty, and the third replaces it with larger content and another mode.
  struct Case {
    std::string name;
    std::string data;
    mode_t mode;
  } cases[] = {
      {"conf", "new content", 0600},
      {"fresh", "", 0644},
      {"fresh", std::string(100 * 1024, 'z'), 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.mode));
    auto path = (dir_ / c.name).string();
    ASSERT_TRUE(WriteFileAtomic(path, c.data, c.mode));
    EXPECT_EQ(ReadFile(path).value(), c.data);
    EXPECT_EQ(modeOf(c.name), c.mode);
  }
  ::umask(saved);
  // The listing includes hidden names, so a leftover ".conf.XXXXXX" would show up here.
  EXPECT_EQ(names(), (std::vector<std::string>{"conf", "fresh"}));
}

// Whatever step fails, the old file stays as it was and no temporary file
// is left beside it.
TEST_F(FilesTest, WriteFileAtomicFailureLeavesTheOldFile) {
  put("conf", "old");
  // A regular file cannot be renamed over a directory, which makes the rename fail after the
  // content has already been written and synced.
  fs::create_directory(dir_ / "dir");
  // The cases stop at different steps: in fill after a partial write, in fill with an error of its
  // own, at the rename, and at the creation of the temporary file.
  struct Case {
    std::string name;
    std::string target;
    std::function<Status(int)> fill;
    std::string wantError;
  } cases[] = {
      {"fill fails half-way", "conf",
       [](int fd) -> Status {
         TRY(WriteAll(fd, "partial"));
         return fail("source broke");
       },
       "source broke"},
      {"write to a read-only descriptor", "conf",
       [this](int) -> Status {
         // Leaves the descriptor it was given alone and writes to one opened for reading only, so
         // that WriteAll meets EBADF.
         UniqueFd readOnly(::open((dir_ / "conf").c_str(), O_RDONLY | O_CLOEXEC));
         auto written = WriteAll(readOnly.get(), "x");
         if (!written) return failf("write conf: {}", written.error());
         return ok();
       },
       "write conf: Bad file descriptor"},
      {"rename over a directory", "dir", [](int fd) { return WriteAll(fd, "x"); },
       "rename {}/dir: Is a directory"},
      {"missing directory", "absent/conf", [](int fd) { return WriteAll(fd, "x"); },
       "create {}/absent/conf: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = WriteFileAtomic((dir_ / c.target).string(), 0600, c.fill);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), fmt::format(fmt::runtime(c.wantError), dir_.string()));
    // Checked after every case, including those aimed at another target, so the next one again
    // starts from the old content.
    EXPECT_EQ(ReadFile((dir_ / "conf").string()).value(), "old");
    EXPECT_EQ(names(), (std::vector<std::string>{"conf", "dir"}));
  }
}

}  // namespace
}  // namespace zorian::utils
