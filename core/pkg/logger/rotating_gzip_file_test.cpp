/*
 * Exercises log rotation with real files in a temporary directory and time supplied by the
 * fixture. Each fixture test gets a fresh directory and a now_ that stands still until the test
 * advances it, so the stamps in copy names can be predicted exactly. Tests write short lines
 * against tiny limits, then look at the live file, RotatedCopies and the gunzipped contents. Some
 * place files by hand before the first Write, because opening the log triggers the cleanup.
 */
#include "core/pkg/logger/rotating_gzip_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/pkg/logger/test_files.h"
#include "core/pkg/utils/files.h"

namespace zorian::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using namespace testfiles;

// 2024-02-29T12:30:15.123Z
const system_clock::time_point kStart = system_clock::time_point(1709209815123ms);

class RotatingGzipFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    path_ = dir_ + "/core.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  RotatingGzipFile::Settings Settings(uint64_t maxBytes) {
    RotatingGzipFile::Settings s;
    s.path = path_;
    s.maxBytes = maxBytes;
    // The lambda reads now_ through this at each call, so moving now_ also moves the clock of a
    // file already built; the fixture must outlive that file.
    s.clock = [this] { return now_; };
    return s;
  }

  std::string dir_;
  std::string path_;
  system_clock::time_point now_ = kStart;
};

TEST_F(RotatingGzipFileTest, RotatedNames) {
  struct Case {
    std::string path;
    system_clock::time_point when;
    std::string name;
  } cases[] = {
      {"/var/log/zorian/core.log", kStart, "/var/log/zorian/core-2024-02-29T12-30-15.123.log"},
      {"/var/log/zorian/core.log", system_clock::time_point(0ms),
       "/var/log/zorian/core-1970-01-01T00-00-00.000.log"},
      {"/tmp/rs485", kStart + 1h + 5ms, "/tmp/rs485-2024-02-29T13-30-15.128"},
      {"/tmp/a.b.txt", kStart, "/tmp/a.b-2024-02-29T12-30-15.123.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Construction only splits the path, so these directories need not exist.
    RotatingGzipFile f({c.path});
    EXPECT_EQ(f.RotatedName(c.when), c.name);
  }
}

TEST_F(RotatingGzipFileTest, RotatesBeforeExceedingTheLimitAndCompresses) {
  RotatingGzipFile f(Settings(100));
  const std::string a(39, 'a'), b(39, 'b'), c(39, 'c');
  ASSERT_TRUE(f.Write(a + "\n"));
  ASSERT_TRUE(f.Write(b + "\n"));
  EXPECT_TRUE(f.RotatedCopies().empty());
  // Moved before the write that rotates: the copy is stamped 12-30-17.123, the time of rotation,
  // not of its first line.
  now_ += 2s;
  ASSERT_TRUE(f.Write(c + "\n"));  // 120 bytes would exceed 100

  auto copies = f.RotatedCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], dir_ + "/core-2024-02-29T12-30-17.123.log.gz");
  EXPECT_TRUE(
      std::regex_match(fs::path(copies[0]).filename().string(),
                       std::regex(R"(core-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")));
  EXPECT_EQ(Gunzip(copies[0]), a + "\n" + b + "\n");
  EXPECT_FALSE(fs::exists(dir_ + "/core-2024-02-29T12-30-17.123.log"));
  EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(utils::ReadFile(path_).value_or(""), c + "\n");
}

TEST_F(RotatingGzipFileTest, ExactlyAtTheLimitDoesNotRotate) {
  RotatingGzipFile f(Settings(80));
  ASSERT_TRUE(f.Write(std::string(39, 'a') + "\n"));
  ASSERT_TRUE(f.Write(std::string(39, 'b') + "\n"));
  EXPECT_TRUE(f.RotatedCopies().empty());
  EXPECT_EQ(fs::file_size(path_), 80u);
}

TEST_F(RotatingGzipFileTest, AppendsToAnExistingFileAndCountsItsSize) {
  WriteFile(path_, std::string(90, 'x') + "\n");
  RotatingGzipFile f(Settings(100));
  // The 91 bytes already there plus 10 new ones make 101, over the limit of 100, so this rotates
  // only because Open took the size from disk.
  ASSERT_TRUE(f.Write("next line\n"));
  auto copies = f.RotatedCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(Gunzip(copies[0]), std::string(90, 'x') + "\n");
  EXPECT_EQ(utils::ReadFile(path_).value_or(""), "next line\n");
}

TEST_F(RotatingGzipFileTest, OversizedLineGoesIntoAFileOfItsOwn) {
  RotatingGzipFile f(Settings(10));
  ASSERT_TRUE(f.Write("short\n"));
  const std::string big(50, 'z');
  // 6 + 51 bytes exceed 10, so "short" is rotated away; the 51 bytes then enter an empty file
  // whole, although they alone exceed the limit.
  ASSERT_TRUE(f.Write(big + "\n"));
  EXPECT_EQ(utils::ReadFile(path_).value_or(""), big + "\n");
  ASSERT_EQ(f.RotatedCopies().size(), 1u);
  EXPECT_EQ(Gunzip(f.RotatedCopies()[0]), "short\n");
}

TEST_F(RotatingGzipFileTest, RotationsInTheSameMillisecondKeepEveryCopy) {
  RotatingGzipFile f(Settings(5));
  // Each line is 6 bytes against a limit of 5, so every write after the first rotates. The clock
  // stands still, and the three copies take the stamps .123, .124 and .125.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.Write("line" + std::to_string(i) + "\n"));
  auto copies = f.RotatedCopies();
  ASSERT_EQ(copies.size(), 3u);
  std::string all;
  // The list is newest first, so it is walked backwards to rebuild the order of writing.
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) all += Gunzip(*it);
  EXPECT_EQ(all, "line0\nline1\nline2\n");
  EXPECT_EQ(utils::ReadFile(path_).value_or(""), "line3\n");
}

TEST_F(RotatingGzipFileTest, PrunesByCount) {
  auto s = Settings(5);
  s.maxBackups = 3;
  RotatingGzipFile f(s);
  // Seven writes make six rotations, holding line0 to line5, while line6 stays in the live file;
  // the three newest copies survive.
  for (int i = 0; i < 7; ++i) {
    now_ += 1s;
    ASSERT_TRUE(f.Write("line" + std::to_string(i) + "\n"));
  }
  auto copies = f.RotatedCopies();
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(Gunzip(copies[0]), "line5\n");
  EXPECT_EQ(Gunzip(copies[1]), "line4\n");
  EXPECT_EQ(Gunzip(copies[2]), "line3\n");
}

TEST_F(RotatingGzipFileTest, PrunesByAgeAndLeavesOtherFilesAlone) {
  RotatingGzipFile probe({path_});
  const std::string old1 = probe.RotatedName(kStart - 15 * 24h) + ".gz";
  // The cutoff is kStart minus 14 days and the comparison is strict, so the extra millisecond is
  // what makes this copy too old.
  const std::string old2 = probe.RotatedName(kStart - 14 * 24h - 1ms) + ".gz";
  const std::string young = probe.RotatedName(kStart - 13 * 24h) + ".gz";
  // Each misses the pattern in its own way: a different prefix, no stamp after "core-", and no
  // "core-" at all.
  const std::string unrelated[] = {dir_ + "/other-2020-01-01T00-00-00.000.log.gz",
                                   dir_ + "/core-old.log.gz", dir_ + "/core.log.bak"};
  for (const auto& p : {old1, old2, young}) WriteFile(p, "x");
  for (const auto& p : unrelated) WriteFile(p, "x");

  auto s = Settings(5);
  s.maxAgeDays = 14;
  RotatingGzipFile f(s);
  ASSERT_TRUE(f.Write("a\n"));  // opening prunes
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old2));
  EXPECT_TRUE(fs::exists(young));
  for (const auto& p : unrelated) EXPECT_TRUE(fs::exists(p)) << p;

  // Later rotations prune as the clock moves on.
  now_ += 24h + 1ms;
  // young is now 14 days and 1 ms old, and 2 + 5 bytes exceed 5, so this write rotates and also
  // prunes it.
  ASSERT_TRUE(f.Write("bbbb\n"));  // rotates
  EXPECT_FALSE(fs::exists(young));
  ASSERT_EQ(f.RotatedCopies().size(), 1u);
  EXPECT_EQ(Gunzip(f.RotatedCopies()[0]), "a\n");
}

TEST_F(RotatingGzipFileTest, CompressesCopiesLeftUncompressed) {
  RotatingGzipFile probe({path_});
  const std::string left = probe.RotatedName(kStart - 1h);
  WriteFile(left, "left behind\n");
  const std::string done = probe.RotatedName(kStart - 2h);
  WriteFile(done, "half done\n");
  WriteFile(done + ".gz", "");  // placeholder: exists already
  RotatingGzipFile f(Settings(100));
  ASSERT_TRUE(f.Write("a\n"));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(Gunzip(left + ".gz"), "left behind\n");
  // An existing ".gz" means the plain file is dropped without being compressed again, so the empty
  // placeholder stays as it was.
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(fs::exists(done + ".gz"));
}

TEST_F(RotatingGzipFileTest, UncompressedWhenAsked) {
  auto s = Settings(5);
  s.compress = false;
  RotatingGzipFile f(s);
  ASSERT_TRUE(f.Write("one\n"));
  ASSERT_TRUE(f.Write("two\n"));
  auto copies = f.RotatedCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(utils::ReadFile(copies[0]).value_or(""), "one\n");
}

TEST_F(RotatingGzipFileTest, UnwritableDirectoryIsAnError) {
  // Opening can create the log file but not its parent directory, so the first Write fails.
  RotatingGzipFile f({dir_ + "/missing/core.log"});
  auto st = f.Write("a\n");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("cannot open log file"), std::string::npos);
}

TEST(GzipFile, MissingSourceIsAnError) {
  std::string dir = MakeTempDir();
  // The source is opened before the atomic write starts, which is why nothing is left in the
  // directory.
  auto st = GzipFile(dir + "/none", dir + "/none.gz");
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::is_empty(dir));  // neither the copy nor a temporary file
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorian::log
