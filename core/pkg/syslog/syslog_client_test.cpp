/*
 * Tests the datagram text on its own with fixed times, then the client against a fake log on a
 * socket in a temporary directory. The client tests cover delivery, a log missing at connect, one
 * that restarts between connect and write, and one that stays away.
 */
#include "core/pkg/syslog/syslog_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "test/fakes/syslog/fake_syslog.h"

namespace zorian::syslog {
namespace {

namespace fs = std::filesystem;

// FormatMessage prints local time, so the zone is pinned to UTC; otherwise the expected hours
// would depend on the machine.
TEST(SyslogFormatTest, PriorityTimestampTagAndPid) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    Facility facility;
    Severity severity;
    time_t when;
    std::string want;
  };
  // The priority is facility * 8 + severity: Kern with Err gives 0 * 8 + 3 = 3, User with Debug
  // gives 1 * 8 + 7 = 15.
  const Case cases[] = {
      // 2026-01-02 03:04:05 UTC: the day is padded with a blank.
      {Facility::Kern, Severity::Err, 1767323045, "<3>Jan  2 03:04:05 zorian-updater[42]: text"},
      {Facility::Kern, Severity::Info, 1767323045, "<6>Jan  2 03:04:05 zorian-updater[42]: text"},
      // 2026-12-18 23:59:59 UTC.
      {Facility::Daemon, Severity::Warning, 1797638399,
       "<28>Dec 18 23:59:59 zorian-updater[42]: text"},
      {Facility::User, Severity::Debug, 1797638399, "<15>Dec 18 23:59:59 zorian-updater[42]: text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatMessage(c.facility, c.severity, "zorian-updater", 42, c.when, "text"), c.want);
  }
}

class SyslogClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zorian-syslog-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string socketPath() const { return (dir_ / "log").string(); }

  fs::path dir_;
};

TEST_F(SyslogClientTest, EachWriteIsOneDatagramWithTagAndPid) {
  testing::FakeSyslog log(socketPath());
  auto client = SyslogClient::Connect(socketPath(), "zorian-updater", Facility::Kern);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->Err("first failed"));
  // The blank and the newline must arrive unchanged. The expected text therefore has two blanks
  // after the colon, one from the format and one from the message.
  ASSERT_TRUE(client->Info(" line one\nline two"));
  auto got = log.Received();
  ASSERT_EQ(got.size(), 2u);
  const std::string pid = std::to_string(::getpid());
  // The client stamps the real time, so only its shape is matched; the day may start with a blank.
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(R"(<3>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d zorian-updater\[)" + pid +
                         R"(\]: first failed)")))
      << got[0];
  EXPECT_TRUE(got[1].starts_with("<6>")) << got[1];
  EXPECT_TRUE(got[1].ends_with("zorian-updater[" + pid + "]:  line one\nline two")) << got[1];
}

TEST_F(SyslogClientTest, AMissingLogIsReportedAtConnect) {
  // No fake log is created here, so nothing listens at the path.
  auto client = SyslogClient::Connect(socketPath(), "zorian-updater", Facility::Kern);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message().find(socketPath()), std::string::npos)
      << client.error().message();
}

TEST_F(SyslogClientTest, ALogThatCameBackIsReachedAgain) {
  testing::FakeSyslog log(socketPath());
  auto client = SyslogClient::Connect(socketPath(), "zorian-updater", Facility::Kern);
  ASSERT_TRUE(client) << client.error().message();
  log.Stop();
  log.Start();
  // The client connected before the restart, so this write has to get through with a descriptor
  // opened to the earlier socket. Exactly one datagram is expected.
  ASSERT_TRUE(client->Info("after restart"));
  auto got = log.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with(": after restart")) << got[0];
}

TEST_F(SyslogClientTest, ALogThatIsGoneFailsTheWrite) {
  testing::FakeSyslog log(socketPath());
  auto client = SyslogClient::Connect(socketPath(), "zorian-updater", Facility::Kern);
  ASSERT_TRUE(client) << client.error().message();
  log.Stop();
  auto status = client->Err("lost");
  ASSERT_FALSE(status);
  // Whether the send or the reconnect reports the failure, the message names the socket path.
  EXPECT_NE(status.error().message().find(socketPath()), std::string::npos)
      << status.error().message();
}

}  // namespace
}  // namespace zorian::syslog
