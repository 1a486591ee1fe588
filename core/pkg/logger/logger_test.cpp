/*
 * Checks the line format by calling its functions directly with fixed stamps, then checks the
 * process-wide logger through the LoggerTest fixture. The fixture redirects the console to a file
 * in a temporary directory and injects a clock, so both outputs can be read back and no test waits
 * for time to pass. The logger is global, so each fixture test calls Setup before it logs, and
 * TearDown puts the console-only logger back.
 */
#include "core/pkg/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/pkg/logger/line_format.h"
#include "core/pkg/logger/test_files.h"
#include "core/pkg/utils/files.h"

namespace zorian::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using namespace testfiles;

// 2024-02-29T12:30:15.123 UTC: a leap day, with milliseconds that line stamps drop but the names
// of rotated copies show.
const system_clock::time_point kStart = system_clock::time_point(1709209815123ms);

// Text that ends in a line break gives no extra empty entry, so the size equals the number of
// complete lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LineFormat, Table) {
  const std::string ts = "2024-02-29T12:30:15+01:00";
  struct Case {
    Level level;
    std::string message;
    // The arrays behind these lists live as long as `cases`, which is initialised as an aggregate.
    // A Case copied out of it would refer to an array it does not own.
    std::initializer_list<Field> fields;
    std::string line;
  } cases[] = {
      {Level::Info,
       "started daemon: zorian-api-com",
       {},
       ts + " INFO    started daemon: zorian-api-com"},
      {Level::Warning, "w", {}, ts + " WARNING w"},
      {Level::Panic, "p", {}, ts + " PANIC   p"},
      {Level::Fatal, "main: failed", {}, ts + " FATAL   main: failed"},
      {Level::Error, "e", {{"id", 7}}, ts + " ERROR   e id=7"},
      {Level::Debug, "d", {{"empty", ""}}, ts + " DEBUG   d empty=\"\""},
      {Level::Trace,
       "t",
       {{"name", "two words"}, {"ok", "plain"}},
       ts + " TRACE   t name=\"two words\" ok=plain"},
      {Level::Info,
       "m",
       {{"q", "say \"hi\""}, {"eq", "a=b"}, {"bs", "c:\\x"}},
       ts + " INFO    m q=\"say \\\"hi\\\"\" eq=\"a=b\" bs=\"c:\\\\x\""},
      {Level::Info,
       "m",
       {{"nl", "a\nb"}, {"tab", "a\tb"}, {"bell", "\x07"}},
       ts + " INFO    m nl=\"a\\nb\" tab=\"a\\tb\" bell=\"\\x07\""},
      {Level::Info,
       "m",
       {{"f", 21.5}, {"big", 1e6}, {"flag", true}, {"utf", "°C"}},
       ts + " INFO    m f=21.5 big=1e+06 flag=true utf=°C"},
      {Level::Info,
       "m",
       {{"url", "http://127.0.0.1:9999/com/v1?a=1"}},
       ts + " INFO    m url=\"http://127.0.0.1:9999/com/v1?a=1\""},
      {Level::Info,
       "m",
       {{"path", "/var/log/zorian/core.log"}},
       ts + " INFO    m path=/var/log/zorian/core.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FormatLine(ts, c.level, c.message, c.fields, false), c.line);
  }
}

// The message starts at index 10 for each level: one character of stamp, a space, seven columns
// for the name and another space.
TEST(LineFormat, MessagesLineUpAcrossLevels) {
  size_t column = 0;
  for (int l = 0; l <= 6; ++l) {
    std::string line = FormatLine("T", static_cast<Level>(l), "msg", {}, false);
    size_t at = line.find("msg");
    if (l == 0) column = at;
    EXPECT_EQ(at, column) << line;
  }
}

// The padding stands after the reset code, so the colour ends with the name and the columns match
// those of an uncoloured line.
TEST(LineFormat, ColourMarksOnlyTheLevelName) {
  struct Case {
    Level level;
    std::string line;
  } cases[] = {
      {Level::Info, "T \x1b[36mINFO\x1b[0m    m k=\"\""},
      {Level::Warning, "T \x1b[33mWARNING\x1b[0m m k=\"\""},
      {Level::Error, "T \x1b[31mERROR\x1b[0m   m k=\"\""},
      {Level::Trace, "T \x1b[37mTRACE\x1b[0m   m k=\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(LevelName(c.level));
    EXPECT_EQ(FormatLine("T", c.level, "m", {{"k", ""}}, true), c.line);
  }
}

// The rows cover a negative half-hour offset (-19800 s moves 12:30:15 back to 07:00:15), the step
// from the leap day into March, and a time before 1970, where rounding towards zero would give the
// wrong day.
TEST(LineFormat, Timestamps) {
  struct Case {
    system_clock::time_point tp;
    long offset;
    const char* text;
  } cases[] = {
      {kStart, 0, "2024-02-29T12:30:15+00:00"},
      {kStart, 3600, "2024-02-29T13:30:15+01:00"},
      {kStart, -19800, "2024-02-29T07:00:15-05:30"},
      {kStart + 12h, 3600 * 12, "2024-03-01T12:30:15+12:00"},
      {system_clock::time_point(-1s), 0, "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTimestamp(c.tp, c.offset), c.text);
  }
  // The time zone of the machine is unknown, so only the shape is checked; the year is 2024 in any
  // zone.
  EXPECT_TRUE(std::regex_match(FormatLocalTimestamp(kStart),
                               std::regex(R"(2024-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    consolePath_ = dir_ + "/console.txt";
    consoleFd_ = ::open(consolePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A fatal failure in SetUp skips the test body, so no test runs with a bad descriptor.
    ASSERT_GE(consoleFd_, 0);
  }
  // The order matters: the logger has to let go of the descriptor, the log file and the clock
  // before the first is closed and the directory is removed.
  void TearDown() override {
    log::Setup(Options{});  // back to the console only, so no test writes into a removed file
    ::close(consoleFd_);
    fs::remove_all(dir_);
  }
  Options BaseOptions() {
    Options o;
    o.filePath = dir_ + "/core.log";
    o.consoleFd = consoleFd_;
    o.colour = Options::Colour::Never;
    // The logger keeps this function and calls it for each line, so it must not outlive the
    // fixture; the Setup call in TearDown drops it. Tests move time by changing now_.
    o.clock = [this] { return now_; };
    return o;
  }

  std::string dir_;
  std::string consolePath_;
  int consoleFd_ = -1;
  system_clock::time_point now_ = kStart;
};

TEST_F(LoggerTest, ConsoleAndFileGetTheSameLines) {
  log::Setup(BaseOptions());
  Info("started daemon: zorian-api-com");
  Warning("could not load configuration form file: missing", {{"file", ""}});
  Infof("Waiting for MySQL, error: {}", "refused");
  // Read without a Flush: a line must be visible in the file as soon as the logging call returns.
  std::string file = utils::ReadFile(dir_ + "/core.log").value_or("");
  EXPECT_EQ(file, utils::ReadFile(consolePath_).value_or(""));
  auto lines = Lines(file);
  // Also rules out that the comparison above passed only because both files were missing or empty.
  ASSERT_EQ(lines.size(), 3u);
  const std::string ts = FormatLocalTimestamp(kStart);
  EXPECT_EQ(lines[0], ts + " INFO    started daemon: zorian-api-com");
  EXPECT_EQ(lines[1], ts + " WARNING could not load configuration form file: missing file=\"\"");
  EXPECT_EQ(lines[2], ts + " INFO    Waiting for MySQL, error: refused");
}

TEST_F(LoggerTest, ColoursOnlyOnTheConsole) {
  auto o = BaseOptions();
  o.colour = Options::Colour::Always;
  log::Setup(o);
  Error("boom");
  EXPECT_NE(utils::ReadFile(consolePath_).value_or("").find("\x1b[31mERROR\x1b[0m"),
            std::string::npos);
  std::string file = utils::ReadFile(dir_ + "/core.log").value_or("");
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_NE(file.find(" ERROR   boom"), std::string::npos);
}

// Auto asks whether the console descriptor is a terminal; a regular file is not, so the TERM
// variable has no influence here.
TEST_F(LoggerTest, AutoColourIsOffForAFile) {
  auto o = BaseOptions();
  o.colour = Options::Colour::Auto;
  log::Setup(o);
  Info("x");
  EXPECT_EQ(utils::ReadFile(consolePath_).value_or("").find('\x1b'), std::string::npos);
}

TEST_F(LoggerTest, LevelFiltering) {
  struct Case {
    Level level;
    std::vector<std::string> names;
  } cases[] = {
      {Level::Panic, {"PANIC"}},
      {Level::Error, {"PANIC", "FATAL", "ERROR"}},
      {Level::Info, {"PANIC", "FATAL", "ERROR", "WARNING", "INFO"}},
      {Level::Trace, {"PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    // Removed before Setup opens the log anew, so that lines of the previous case are not counted
    // again.
    fs::remove(dir_ + "/core.log");
    auto o = BaseOptions();
    o.level = c.level;
    o.console = false;
    log::Setup(o);
    EXPECT_EQ(GetLevel(), c.level);
    for (int l = 0; l <= 6; ++l) {
      EXPECT_EQ(Enabled(static_cast<Level>(l)), l <= static_cast<int>(c.level));
      Write(static_cast<Level>(l), "line");
    }
    // Goes through the formatted variant, which tests the level on its own before building the
    // text. It adds a second TRACE line in the last case and nothing in the others.
    Tracef("formatted {}", 1);
    std::vector<std::string> names;
    for (const auto& line : Lines(utils::ReadFile(dir_ + "/core.log").value_or(""))) {
      std::istringstream in(line);
      // The stamp contains no space, so the second word is the level name.
      std::string ts, name;
      in >> ts >> name;
      names.push_back(name);
    }
    auto expected = c.names;
    if (c.level == Level::Trace) expected.push_back("TRACE");
    EXPECT_EQ(names, expected);
  }
  // The console was off in each case, so its file still has the zero length SetUp gave it.
  EXPECT_EQ(utils::ReadFile(consolePath_).value_or(""), "");
}

// The level changes without a new Setup, so both lines land in the same open file. Each step logs
// one line at the limit and one just below it in importance.
TEST_F(LoggerTest, SetLevelChangesFiltering) {
  log::Setup(BaseOptions());
  SetLevel(Level::Warning);
  Info("hidden");
  Warning("shown");
  SetLevel(Level::Debug);
  Debug("shown too");
  Trace("hidden too");
  auto lines = Lines(utils::ReadFile(dir_ + "/core.log").value_or(""));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("shown"), std::string::npos);
  EXPECT_NE(lines[1].find("shown too"), std::string::npos);
}

TEST_F(LoggerTest, RotatesCompressesAndPrunes) {
  auto o = BaseOptions();
  o.console = false;
  // A line takes 55 bytes, or 57 once the number has two digits. Three fit into 200 bytes and a
  // fourth would not, so 20 lines cause six rotations: more than maxBackups keeps, which forces
  // pruning.
  o.maxFileBytes = 200;
  o.maxBackups = 2;
  log::Setup(o);
  std::vector<std::string> written;
  for (int i = 0; i < 20; ++i) {
    // Each line gets its own second, so copies made by different rotations have different names.
    now_ += 1s;
    std::string msg = "message number " + std::to_string(i);
    Info(msg, {{"n", i}});
    written.push_back(msg);
  }
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name != "core.log" && name != "console.txt") copies.push_back(name);
  }
  // The stamp in the name has a fixed width, so sorting by name is sorting by age: copies[0] is
  // the older one and copies[1] the newer.
  std::sort(copies.begin(), copies.end());
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& name : copies) {
    // Whole-second steps leave the .123 of kStart unchanged.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(core-2024-02-29T12-\d\d-\d\d\.123\.log\.gz)")))
        << name;
  }
  // The newest copy plus the live file end with the last lines written, in order.
  std::string tail =
      Gunzip(dir_ + "/" + copies[1]) + utils::ReadFile(dir_ + "/core.log").value_or("");
  auto lines = Lines(tail);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("message number 19 n=19"), std::string::npos);
  for (const auto& line : Lines(Gunzip(dir_ + "/" + copies[0]))) {
    EXPECT_NE(line.find(" INFO    message number "), std::string::npos) << line;
  }
  // Rotation comes before the write that would pass the limit, so the live file never exceeds it.
  EXPECT_LE(fs::file_size(dir_ + "/core.log"), 200u);
}

TEST_F(LoggerTest, ConcurrentWritersKeepLinesWhole) {
  auto o = BaseOptions();
  o.console = false;
  log::Setup(o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Thread numbers stay below 8, which is why the pattern below allows one digit for them. The
      // clock is shared by all threads but nobody changes now_ meanwhile.
      for (int i = 0; i < 200; ++i) Info("concurrent", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  Flush();
  auto lines = Lines(utils::ReadFile(dir_ + "/core.log").value_or(""));
  // 8 threads times 200 lines. The count shows that none was lost, the pattern that none was mixed
  // with another. The default size limit is far above this volume, so no rotation moves lines
  // away.
  ASSERT_EQ(lines.size(), 1600u);
  std::regex shape(R"(\S+ INFO    concurrent thread=\d i=\d+)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(LoggerTest, FatalLineReachesTheFileAtOnce) {
  auto o = BaseOptions();
  o.console = false;
  log::Setup(o);
  // No Flush follows: Write syncs the file itself for the levels Panic and Fatal.
  Write(Level::Fatal, "main: cannot create directory");
  EXPECT_NE(utils::ReadFile(dir_ + "/core.log")
                .value_or("")
                .find("FATAL   main: cannot create directory"),
            std::string::npos);
}

}  // namespace
}  // namespace zorian::log
