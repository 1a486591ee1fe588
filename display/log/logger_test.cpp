/*
 * Checks where messages end up, using a fake system log, a scratch console file and a captured
 * output stream. The first two tests cover a reachable and an unreachable system log, and the last
 * covers the process-wide logger. The scratch paths carry the process number, so parallel runs do
 * not collide.
 */
#include "display/log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "core/pkg/utils/files.h"
#include "test/fakes/syslog/fake_syslog.h"

namespace zorian::display {
namespace {
namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  return fs::temp_directory_path() /
         ("zorian-display-log-" + std::to_string(getpid()) + "-" + name);
}

TEST(LoggerTest, LevelsReachTheSystemLogUpToNotice) {
  const auto socket = scratch("socket");
  // A socket file left by an earlier process with the same number could keep the fake from binding
  // its address.
  fs::remove(socket);
  zorian::testing::FakeSyslog syslog(socket.string());
  std::ostringstream out;
  Logger logger(
      APP_NAME,
      {.socketPath = socket.string(), .consolePath = scratch("console").string(), .out = &out});
  logger.LogInfo("network up");
  logger.LogError("core unreachable");
  logger.LogDebug("button L");
  logger.Log("plain");
  logger.Log("warned", syslog::Severity::Warning);

  EXPECT_EQ(out.str(), "5: network up\n3: core unreachable\n7: button L\n3: plain\n4: warned\n");
  auto received = syslog.Received();
  // Five messages were logged; the debug one is held back.
  ASSERT_EQ(received.size(), 4u);
  const std::string tag = std::string(" zoRIAN-display[") + std::to_string(getpid()) + "]: ";
  // A syslog priority is facility times 8 plus severity. The user facility is 1, so Notice gives 8
  // + 5 = 13, Err 11 and Warning 12.
  struct Case {
    const char* priority;
    const char* message;
  } cases[] = {
      {"<13>", "network up"}, {"<11>", "core unreachable"}, {"<11>", "plain"}, {"<12>", "warned"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].message);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(received[i].rfind(cases[i].priority, 0), 0u) << received[i];
    EXPECT_NE(received[i].find(tag + cases[i].message), std::string::npos) << received[i];
  }
  // The file appears only when toConsole runs, so its absence shows that no message fell back.
  EXPECT_FALSE(fs::exists(scratch("console")));
}

TEST(LoggerTest, UnreachableSystemLogGoesToTheConsole) {
  const auto console = scratch("console-2");
  fs::remove(console);
  std::ostringstream out;
  Logger logger("tag", {.socketPath = scratch("nobody-listens").string(),
                        .consolePath = console.string(),
                        .out = &out});
  logger.LogError("disk full");
  logger.LogDebug("not for the console");
  EXPECT_EQ(out.str(), "3: disk full\n7: not for the console\n");
  // The debug line is missing here although the stream has it: the level check comes before the
  // fallback.
  EXPECT_EQ(utils::ReadFile(console.string()).value_or(""),
            "tag[" + std::to_string(getpid()) + "]: disk full\r\n");
  fs::remove(console);
}

TEST(LoggerTest, DefaultLoggerIsTheOneNamedLast) {
  // Holds only while nothing earlier in this process has named another logger.
  EXPECT_EQ(DefaultLogger().name(), APP_NAME);
  InitDefaultLogger("other");
  EXPECT_EQ(DefaultLogger().name(), "other");
  // Puts the usual name back, since the logger outlives this test.
  InitDefaultLogger(APP_NAME);
  EXPECT_EQ(DefaultLogger().name(), APP_NAME);
}

}  // namespace
}  // namespace zorian::display
