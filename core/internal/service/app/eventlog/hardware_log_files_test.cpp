// The bus-traffic files on a temporary directory: names (hostile ones
// included), the line format, rotation and pruning, the bound on open
// writers and whole lines under concurrent posts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/internal/service/app/eventlog/hardware_log_files.h"
#include "core/pkg/utils/files.h"

namespace zorian::service::eventlog {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2021-05-25T12:03:07.123Z
const system_clock::time_point kNow = system_clock::time_point(1621944187123ms);

// Bare file names, sorted and without order of creation. The iterator throws when the directory is
// missing, so tests call this after something has created it.
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Sets the process-wide time zone for one scope and restores the earlier state, including the
// state of having no TZ at all.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to read TZ itself, so the change is applied explicitly, here and
    // in the destructor.
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Gives each test its own directory tree and a clock that moves only when the test changes now_.
class TrafficFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running side by side out of each other's
    // files.
    root_ = fs::temp_directory_path() /
            fmt::format("traffic_{}_{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Two levels below root_, so that a file climbing out of the directory would show up in a
    // listing of root_ or of "log". Nothing is created here: the code under test has to make the
    // path.
    dir_ = root_ / "log" / "hardware";
  }
  void TearDown() override { fs::remove_all(root_); }

  HardwareLogSettings Settings() {
    HardwareLogSettings s;
    // Reads now_ at each call, so advancing it also moves the time of HardwareLogFiles objects
    // that already exist.
    s.clock = [this] { return now_; };
    return s;
  }
  // The bus comes first because it is what the tests vary most; protocol and direction are fixed,
  // which makes a line's size depend on its data alone.
  static HardwareLog Line(std::string bus, std::string data = "01 03 00 00 00 02 c4 0b",
                          std::string transceiver = "rs485") {
    return HardwareLog{std::move(transceiver), "modbusRTU", "-->", std::move(bus), std::move(data)};
  }

  fs::path root_, dir_;
  system_clock::time_point now_ = kNow;
};

// Runs the name rules without touching the disk. In "climbs out" the slashes vanish and six
// harmless dots remain; in "shell characters" blanks turn into dashes before the filter, which
// gives "rm--rf-". The 230-letter bus makes a 240-byte name, and 24 more for the stamp passes a
// 255-byte limit. "Stamp-like but short" lacks one digit, so the 24-character window starts at the
// "1" of the bus instead of at a dash.
TEST(HardwareLogFileName, Table) {
  struct Case {
    const char* name;
    std::string transceiver, bus, want;  // want empty: refused
  };
  const Case cases[] = {
      {"default bus", "rs485", "1 (Default RS485)", "rs485-1-(Default-RS485).log"},
      {"dali bus", "dali", "2 (Hall)", "dali-2-(Hall).log"},
      {"climbs out", "rs485", "(../../..)", "rs485-(......).log"},
      {"absolute path", "rs485", "/etc/passwd", "rs485-etcpasswd.log"},
      {"backslashes", "rs485", "1 (a\\b)", "rs485-1-(ab).log"},
      {"control characters", "rs485", "1\n(x)\t\x01\x7f", "rs485-1(x).log"},
      {"non-ASCII letters", "rs485", "3 (B\xc3\xbcro)", "rs485-3-(Bro).log"},
      {"hostile transceiver", "../../rs485", "1", "....rs485-1.log"},
      {"empty bus", "rs485", "", "rs485-.log"},
      {"only dots", "", "..", "-...log"},
      {"shell characters", "rs485", "1;rm -rf *|$(x)", "rs485-1rm--rf-(x).log"},
      {"long but fitting", "rs485", std::string(200, 'a'),
       "rs485-" + std::string(200, 'a') + ".log"},
      {"too long for a rotated copy", "rs485", std::string(230, 'a'), ""},
      {"rotated copy of bus 1", "rs485", "1-2021-05-25T12-03-07.123", ""},
      {"rotated copy with blank", "rs485", "1 2021-05-25T12-03-07.123", ""},
      {"stamp-like but short", "rs485", "1-2021-05-25T12-03-07.12",
       "rs485-1-2021-05-25T12-03-07.12.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HardwareLogFileName(c.transceiver, c.bus);
    // An empty want can mark refusal because an accepted name is never empty: it ends in ".log".
    if (c.want.empty()) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// POSIX zone strings count hours west of Greenwich, so "CET-1" is one hour ahead of UTC and "EST5"
// five hours behind: 12:03 becomes 13:03 and 07:03. The last millisecond of 2020 checks that
// nothing is rounded up into the next second or year.
TEST(LocalMillisStamp, Table) {
  struct Case {
    const char* tz;
    system_clock::time_point when;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", kNow, "2021-05-25T12:03:07.123"},
      {"CET-1", kNow, "2021-05-25T13:03:07.123"},
      {"EST5", kNow, "2021-05-25T07:03:07.123"},
      {"UTC0", system_clock::time_point(1609459199999ms), "2020-12-31T23:59:59.999"},
      {"UTC0", system_clock::time_point(0ms), "1970-01-01T00:00:00.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Declared inside the loop, so each case restores the zone before the next one sets its own.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(LocalMillisStamp(c.when), c.want);
  }
}

// Compares whole files with the expected text. Each case uses a bus of its own and so gets a new
// file holding exactly one line.
TEST_F(TrafficFiles, LineTable) {
  // A zone other than UTC shows that line times are local: 12:03 UTC is written as 13:03.
  ScopedTZ tz("CET-1");
  struct Case {
    const char* name;
    HardwareLog line;
    std::string want;
  };
  const Case cases[] = {
      {"sent frame",
       {"rs485", "modbusRTU", "-->", "1 (Default RS485)", "01 03 00 00 00 02 c4 0b"},
       "2021-05-25T13:03:07.123\tmodbusRTU\t-->\t01 03 00 00 00 02 c4 0b\n"},
      {"received frame",
       {"rs485", "modbusRTU", "<--", "2 (Basement)", "01 03 04 00 01 00 02 2a 32"},
       "2021-05-25T13:03:07.123\tmodbusRTU\t<--\t01 03 04 00 01 00 02 2a 32\n"},
      {"unknown direction",
       {"rs485", "raw", "?-?", "3 (Raw)", "ff"},
       "2021-05-25T13:03:07.123\traw\t?-?\tff\n"},
      {"data keeps its line break",
       {"rs485", "raw", "<--", "4 (Ascii)", "OK\r\n"},
       "2021-05-25T13:03:07.123\traw\t<--\tOK\r\n\n"},
      {"empty data",
       {"dali", "dali", "-->", "5 (DALI)", ""},
       "2021-05-25T13:03:07.123\tdali\t-->\t\n"},
  };
  HardwareLogFiles files(dir_.string(), Settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files.Append(c.line));
    auto name = HardwareLogFileName(c.line.Transceiver, c.line.Bus);
    ASSERT_TRUE(name);
    // PathOf is asked with the bus text as posted, not with the cleaned file name, since the index
    // is keyed by the former.
    EXPECT_EQ(files.PathOf(c.line.Bus), (dir_ / *name).string());
    EXPECT_EQ(utils::ReadFile(dir_ / *name).value_or(""), c.want);
  }
}

// The second line goes through the writer that the first one opened, and must land after it.
TEST_F(TrafficFiles, FirstLineCreatesTheFileAndLaterLinesAppend) {
  HardwareLogFiles files(dir_.string(), Settings());
  ASSERT_TRUE(files.Append(Line("1 (Default RS485)", "a")));
  EXPECT_EQ(Listing(dir_), std::set<std::string>{"rs485-1-(Default-RS485).log"});
  now_ += 5ms;
  ASSERT_TRUE(files.Append(Line("1 (Default RS485)", "b")));
  std::string text = utils::ReadFile(dir_ / "rs485-1-(Default-RS485).log").value_or("");
  EXPECT_NE(text.find("\tmodbusRTU\t-->\ta\n"), std::string::npos);
  EXPECT_NE(text.find("\tmodbusRTU\t-->\tb\n"), std::string::npos);
  EXPECT_LT(text.find("\ta\n"), text.find("\tb\n"));
}

// The transceiver plays a part only when a bus has no open writer. The third line comes from
// "dali" but finds the writer of "1 (A)", so no "dali-1-(A).log" appears.
TEST_F(TrafficFiles, TwoBusTextsTwoFilesAndTheFirstTransceiverNamesTheFile) {
  HardwareLogFiles files(dir_.string(), Settings());
  ASSERT_TRUE(files.Append(Line("1 (A)", "x", "rs485")));
  ASSERT_TRUE(files.Append(Line("2 (B)", "y", "rs485")));
  ASSERT_TRUE(files.Append(Line("1 (A)", "z", "dali")));
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rs485-1-(A).log", "rs485-2-(B).log"}));
  EXPECT_NE(utils::ReadFile(dir_ / "rs485-1-(A).log").value_or("").find("\tz\n"),
            std::string::npos);
}

TEST_F(TrafficFiles, AfterARestartTheFirstLineAppends) {
  {
    // The inner scope destroys the first object and its writers, so the second one starts with an
    // empty index and has to open the existing file.
    HardwareLogFiles files(dir_.string(), Settings());
    ASSERT_TRUE(files.Append(Line("1 (A)", "before")));
  }
  HardwareLogFiles files(dir_.string(), Settings());
  ASSERT_TRUE(files.Append(Line("1 (A)", "after")));
  std::string text = utils::ReadFile(dir_ / "rs485-1-(A).log").value_or("");
  EXPECT_NE(text.find("\tbefore\n"), std::string::npos);
  EXPECT_NE(text.find("\tafter\n"), std::string::npos);
}

// Posts names with separators, dots, control bytes and an escape sequence through the full write
// path, then checks where the files really are. "/tmp/evil", for instance, becomes
// "rs485-tmpevil.log".
TEST_F(TrafficFiles, HostileBusNamesStayInsideTheDirectory) {
  // The explicit length 8 keeps the bytes after the embedded zero; built from the bare literal,
  // the string would end at "nul".
  const std::string hostile[] = {
      "(../../..)", "../../../etc/x", "/tmp/evil", "..", ".", "a\nb", std::string("nul\0byte", 8),
      "\x1b[31mred"};
  HardwareLogFiles files(dir_.string(), Settings());
  for (const auto& bus : hostile) {
    SCOPED_TRACE(bus);
    ASSERT_TRUE(files.Append(Line(bus, "x")));
    fs::path written = files.PathOf(bus);
    EXPECT_EQ(written.parent_path(), dir_);
    EXPECT_TRUE(fs::is_regular_file(written));
  }
  // Nothing appeared beside or above the directory.
  EXPECT_EQ(Listing(root_), std::set<std::string>{"log"});
  EXPECT_EQ(Listing(root_ / "log"), std::set<std::string>{"hardware"});
  for (const auto& name : Listing(dir_)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789()._-"),
              std::string::npos);
  }
}

// Both refusals happen while the name is built, before a writer exists, so no file appears for
// them.
TEST_F(TrafficFiles, RefusedNamesWriteNothing) {
  HardwareLogFiles files(dir_.string(), Settings());
  // This good line also creates the directory, which the listing at the end needs.
  ASSERT_TRUE(files.Append(Line("1", "live")));
  // Without the refusal this bus would write to a file named exactly like a rotated copy of bus 1.
  EXPECT_FALSE(files.Append(Line("1-2021-05-25T12-03-07.123", "shadow")));
  EXPECT_FALSE(files.Append(Line(std::string(300, 'b'), "long")));
  EXPECT_EQ(Listing(dir_), std::set<std::string>{"rs485-1.log"});
}

// Rotation happens before a line that would pass the limit, not after the one that reaches it:
// five lines of 40 bytes fill 200 exactly and stay in one file. With a limit of 80 each file takes
// two lines, so seven lines rotate before the third, fifth and seventh. The seventh is written 6
// ms after the start, hence the stamp ending in .129.
TEST_F(TrafficFiles, RotationTable) {
  struct Case {
    const char* name;
    uint64_t maxBytes;
    int lines;                 // lines of 40 bytes written, 1 ms apart
    size_t wantCopies;         // rotated copies afterwards
    std::string wantLastCopy;  // newest rotated copy's name
  };
  // Each line: 23-byte stamp, tab, "raw", tab, "-->", tab, 7 data bytes, LF = 40.
  const Case cases[] = {
      {"below the limit", 200, 4, 0, ""},
      {"exactly at the limit", 200, 5, 0, ""},
      {"one past the limit", 200, 6, 1, "rs485-1-(Default-RS485)-2021-05-25T12-03-07.128.log"},
      {"three rotations", 80, 7, 3, "rs485-1-(Default-RS485)-2021-05-25T12-03-07.129.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory and the same time, because the expected copy names
    // depend on both.
    fs::remove_all(dir_);
    now_ = kNow;
    auto settings = Settings();
    settings.maxBytes = c.maxBytes;
    HardwareLogFiles files(dir_.string(), settings);
    for (int i = 0; i < c.lines; ++i) {
      ASSERT_TRUE(
          files.Append({"rs485", "raw", "-->", "1 (Default RS485)", fmt::format("{:07}", i)}));
      now_ += 1ms;
    }
    std::set<std::string> names = Listing(dir_);
    // The one extra name is the live file.
    ASSERT_EQ(names.size(), c.wantCopies + 1);
    EXPECT_TRUE(names.count("rs485-1-(Default-RS485).log"));
    if (!c.wantLastCopy.empty()) {
      EXPECT_TRUE(names.count(c.wantLastCopy)) << *names.rbegin();
      // Rotated copies stay plain text.
      EXPECT_NE(utils::ReadFile(dir_ / c.wantLastCopy).value_or("").find("\traw\t-->\t"),
                std::string::npos);
    }
    for (const auto& n : names) EXPECT_EQ(n.find(".gz"), std::string::npos) << n;
    // No line is split between files and none is lost.
    size_t total = 0;
    for (const auto& n : names) {
      std::string text = utils::ReadFile(dir_ / n).value_or("");
      // Together these checks show that rotation falls between lines: no file passes the limit,
      // each ends in a line feed, and the 40-byte lines add up to the number posted.
      EXPECT_LE(text.size(), c.maxBytes);
      EXPECT_EQ(text.back(), '\n');
      total += text.size() / 40;
    }
    EXPECT_EQ(total, static_cast<size_t>(c.lines));
  }
}

// Prepares rotated copies of known ages, then posts one line and looks at what is left. The
// default settings apply: at most 14 copies, none older than 7 days. A copy of 169 hours goes, one
// of 167 hours stays, and of sixteen recent copies the two oldest go.
TEST_F(TrafficFiles, PruningOnFirstOpenTable) {
  struct Case {
    const char* name;
    std::vector<int> copyAgesHours;  // rotated copies present before the first line
    size_t wantKept;
  };
  std::vector<int> sixteenRecent;
  for (int i = 1; i <= 16; ++i) sixteenRecent.push_back(i);
  const Case cases[] = {
      {"young copies kept", {1, 2, 3}, 3},
      {"older than seven days removed", {1, 24 * 7 + 1, 24 * 30}, 1},
      {"beyond fourteen removed", sixteenRecent, 14},
      {"just under seven days kept", {24 * 7 - 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    HardwareLogFiles files(dir_.string(), Settings());
    // Supplies the names of the prepared copies, so they follow the same pattern that pruning
    // looks for.
    log::RotatingGzipFile namer({.path = (dir_ / "rs485-1-(A).log").string()});
    std::set<std::string> youngest;
    std::vector<std::pair<int, std::string>> byAge;
    for (int age : c.copyAgesHours) {
      std::string p = namer.RotatedName(kNow - std::chrono::hours(age));
      std::ofstream(p) << "old\n";
      byAge.emplace_back(age, fs::path(p).filename().string());
    }
    // An unrelated file of another bus must survive.
    std::ofstream(dir_ / "rs485-2-(B)-2020-01-01T00-00-00.000.log") << "other\n";
    ASSERT_TRUE(files.Append(Line("1 (A)", "x")));
    // Youngest first, so the copies expected to survive are the first wantKept entries.
    std::sort(byAge.begin(), byAge.end());
    std::set<std::string> names = Listing(dir_);
    EXPECT_TRUE(names.count("rs485-2-(B)-2020-01-01T00-00-00.000.log"));
    EXPECT_TRUE(names.count("rs485-1-(A).log"));
    // The two extra names are the live file and the other bus's copy.
    EXPECT_EQ(names.size(), c.wantKept + 2);
    for (size_t i = 0; i < byAge.size(); ++i) {
      bool young = byAge[i].first < 24 * 7;
      // Checks each copy by name: the right number of files would not show that the oldest ones
      // were removed.
      EXPECT_EQ(names.count(byAge[i].second) == 1, young && i < c.wantKept) << byAge[i].second;
    }
  }
}

// The small line takes 44 bytes and fits the limit of 100; the big one comes to 139.
TEST_F(TrafficFiles, ALineLargerThanTheLimitIsRefused) {
  auto settings = Settings();
  settings.maxBytes = 100;
  HardwareLogFiles files(dir_.string(), settings);
  ASSERT_TRUE(files.Append(Line("1", "small")));
  auto big = files.Append(Line("1", std::string(100, 'x')));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("exceeds"), std::string::npos) << big.error().message();
  EXPECT_EQ(Listing(dir_), std::set<std::string>{"rs485-1.log"});
  // The letter x occurs nowhere else in a line, so its absence shows that not even a part of the
  // big line was written.
  EXPECT_EQ(utils::ReadFile(dir_ / "rs485-1.log").value_or("").find('x'), std::string::npos);
}

// With room for two writers, posting 1, 2, 1 leaves bus 2 as the one used longest ago, so bus 3
// closes it. Posting to bus 2 again then closes bus 1. Both files must still hold their earlier
// lines.
TEST_F(TrafficFiles, OpenWritersAreBoundedAndAClosedBusAppendsAgain) {
  auto settings = Settings();
  settings.maxOpenFiles = 2;
  HardwareLogFiles files(dir_.string(), settings);
  ASSERT_TRUE(files.Append(Line("1", "a")));
  ASSERT_TRUE(files.Append(Line("2", "b")));
  ASSERT_TRUE(files.Append(Line("1", "c")));  // bus 1 is now the most recent
  ASSERT_TRUE(files.Append(Line("3", "d")));  // closes bus 2
  EXPECT_EQ(files.OpenWriters(), 2u);
  EXPECT_EQ(files.PathOf("2"), "");
  EXPECT_NE(files.PathOf("1"), "");
  ASSERT_TRUE(files.Append(Line("2", "e")));
  EXPECT_EQ(files.OpenWriters(), 2u);
  std::string two = utils::ReadFile(dir_ / "rs485-2.log").value_or("");
  EXPECT_NE(two.find("\tb\n"), std::string::npos);
  EXPECT_NE(two.find("\te\n"), std::string::npos);
  std::string one = utils::ReadFile(dir_ / "rs485-1.log").value_or("");
  EXPECT_NE(one.find("\ta\n"), std::string::npos);
  EXPECT_NE(one.find("\tc\n"), std::string::npos);
}

// The writer made for the lost line stays in the index with nothing written, so the next line for
// that bus creates the directory after all and succeeds.
TEST_F(TrafficFiles, AFailedOpenIsReturnedAndTheNextLineTriesAgain) {
  fs::create_directories(dir_.parent_path());
  std::ofstream(dir_) << "a file where the directory belongs";
  HardwareLogFiles files(dir_.string(), Settings());
  EXPECT_FALSE(files.Append(Line("1", "lost")));
  fs::remove(dir_);
  ASSERT_TRUE(files.Append(Line("1", "kept")));
  EXPECT_NE(utils::ReadFile(dir_ / "rs485-1.log").value_or("").find("\tkept\n"), std::string::npos);
}

// Eight threads post to one bus. Each line carries its thread and line number, so the reader can
// rebuild the text it should have and compare.
TEST_F(TrafficFiles, ConcurrentPostsWriteWholeLines) {
  auto settings = Settings();
  // The lines come to 292,800 bytes, more than four times this limit, so the output has to spread
  // over several files.
  settings.maxBytes = 64 * 1024;  // rotations happen while threads post
  HardwareLogFiles files(dir_.string(), settings);
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Length and filler letter vary with line and thread, so bytes mixed from two lines would
        // not match the rebuilt text.
        std::string data = fmt::format("t{} {:04} {}", t, i, std::string(20 + (i % 50), 'a' + t));
        EXPECT_TRUE(files.Append({"rs485", "modbusRTU", "<--", "1 (Shared)", data}));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& name : Listing(dir_)) {
    std::ifstream in(dir_ / name);
    for (std::string line; std::getline(in, line);) {
      // Skips the 23-character time and the tab after it.
      auto fields = line.substr(24);
      ASSERT_EQ(fields.rfind("modbusRTU\t<--\tt", 0), 0u) << line;
      std::string data = fields.substr(std::string("modbusRTU\t<--\t").size());
      // One digit is enough for eight threads; the four-digit line number starts at position 3,
      // after "t", the digit and a blank.
      int t = data[1] - '0';
      int i = std::stoi(data.substr(3, 4));
      EXPECT_EQ(data, fmt::format("t{} {:04} {}", t, i, std::string(20 + (i % 50), 'a' + t)));
      seen.insert(data);
    }
  }
  // No two posted lines have equal data, so the set reaches 3200 only if each of them was found.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace zorian::service::eventlog
