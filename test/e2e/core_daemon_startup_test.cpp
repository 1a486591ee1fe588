// Start-up and shutdown of the real core daemon: signals while running, and
// the ways start-up goes wrong (stores away, the chip silent with a bad key
// file, no gateway devices, the port taken).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "test/e2e/core_daemon_fixture.h"
#include "test/support/closed_port.h"
#include "test/support/test_stores.h"

namespace zorian::testing {
namespace {
using namespace std::chrono_literals;

class CoreDaemonStartupTest : public CoreDaemonFixture {};

// The stores' env file with the MariaDB or InfluxDB port replaced by one
// nobody listens on.
std::string storesEnvWith(bool mariaDbAway, bool influxAway) {
  auto db = TestMariaDb();
  auto influx = TestInflux();
  std::string env;
  env += "MARIADB_HOST=127.0.0.1\n";
  env += "MARIADB_PORT=" + std::to_string(mariaDbAway ? ClosedPort() : db.port) + "\n";
  env += "MARIADB_USER=" + db.user + "\nMARIADB_PASSWORD=" + db.password + "\n";
  env += "INFLUX_URL=" +
         (influxAway ? "http://127.0.0.1:" + std::to_string(ClosedPort()) : influx.url) + "\n";
  env += "INFLUX_USER=" + influx.user + "\nINFLUX_PASSWORD=" + influx.password + "\n";
  return env;
}

TEST_F(CoreDaemonStartupTest, HealthyThenSigtermExitsZeroInOrder) {
  auto started = std::chrono::steady_clock::now();
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());
  auto toHealthy = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // Measured for the record, not asserted: start to healthy and idle RSS.
  std::this_thread::sleep_for(1s);
  long rss = RssKiB();
  RecordProperty("start_to_healthy_ms", static_cast<int>(toHealthy.count()));
  RecordProperty("idle_rss_kib", static_cast<int>(rss));
  std::printf("start to healthy: %lld ms, idle RSS: %ld KiB\n",
              static_cast<long long>(toHealthy.count()), rss);

  auto publicHealth = Call("GET", "/api/v1/public/health");
  EXPECT_EQ(publicHealth.statusCode, 200);
  EXPECT_EQ(nlohmann::json::parse(publicHealth.body, nullptr, false),
            nlohmann::json({{"healthy", true}}));

  EXPECT_EQ(Stop(SIGTERM), 0);
  std::string out = Output();
  auto order = {"started daemon: zorian-api-com",
                "mySQL ready",
                "influx ready",
                "zoRIAN SN: 4D5E6F",
                "daemon: received signal: terminated",
                "daemon: terminated"};
  size_t at = 0;
  for (const char* line : order) {
    SCOPED_TRACE(line);
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << out;
    at = found;
  }
  EXPECT_EQ(out.find("main:"), std::string::npos) << out;
}

TEST_F(CoreDaemonStartupTest, SigintStopsLikeSigterm) {
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());
  EXPECT_EQ(Stop(SIGINT), 0);
  EXPECT_NE(Output().find("daemon: received signal: interrupt"), std::string::npos) << Output();
}

TEST_F(CoreDaemonStartupTest, SighupIsLoggedAndChangesNothing) {
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());
  Signal(SIGHUP);
  ASSERT_TRUE(WaitForOutput("daemon config"));
  EXPECT_TRUE(Running());
  EXPECT_EQ(Call("GET", "/com/v1/health").statusCode, 200);
  EXPECT_EQ(Stop(SIGTERM), 0);
}

TEST_F(CoreDaemonStartupTest, RelationalStoreNeverUpWaitsAndSigtermExitsZero) {
  StartDaemon({.storesEnv = storesEnvWith(/*mariaDbAway=*/true, /*influxAway=*/true)});
  ASSERT_TRUE(WaitForOutput("Waiting for MySQL, error:"));
  // Still waiting a second later: the line comes again, the daemon lives on.
  std::string first = Output();
  ASSERT_TRUE(WaitForOutput("Waiting for MySQL, error:", 5s));
  std::this_thread::sleep_for(1200ms);
  std::string later = Output();
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("Waiting for MySQL"); at != std::string::npos;
         at = text.find("Waiting for MySQL", at + 1))
      ++n;
    return n;
  };
  EXPECT_GT(count(later), count(first));
  EXPECT_TRUE(Running());

  EXPECT_EQ(Stop(SIGTERM), 0);
  std::string out = Output();
  EXPECT_NE(out.find("daemon: received signal: terminated"), std::string::npos) << out;
  EXPECT_NE(out.find("daemon: terminated"), std::string::npos) << out;
  EXPECT_EQ(out.find("mySQL ready"), std::string::npos) << out;
  EXPECT_EQ(out.find("simulated board"), std::string::npos) << "the hardware was touched:\n" << out;
}

TEST_F(CoreDaemonStartupTest, TimeSeriesStoreNeverUpWaitsAndSigtermExitsZero) {
  StartDaemon({.storesEnv = storesEnvWith(/*mariaDbAway=*/false, /*influxAway=*/true)});
  ASSERT_TRUE(WaitForOutput("mySQL ready"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Running());
  EXPECT_EQ(Stop(SIGTERM), 0);
  std::string out = Output();
  EXPECT_NE(out.find("daemon: terminated"), std::string::npos) << out;
  EXPECT_EQ(out.find("influx ready"), std::string::npos) << out;
}

// A chip that does not answer usably (nothing acknowledged, or every answer
// garbled) gives way to the emulated identity from the key file.
class CoreDaemonChipFaultTest : public CoreDaemonFixture,
                                public ::testing::WithParamInterface<std::string> {};

TEST_P(CoreDaemonChipFaultTest, FallsBackToTheEmulatedIdentity) {
  StartDaemon({.chipFault = GetParam()});
  ASSERT_TRUE(WaitHealthy(90s));
  std::string out = Output();
  EXPECT_NE(
      out.find("cannot connect to i2c crypto device, using emulated one: communication error"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("zoRIAN SN: "), std::string::npos) << out;
  EXPECT_EQ(out.find("zoRIAN SN: 4D5E6F"), std::string::npos) << "the chip's own serial:\n" << out;
  EXPECT_EQ(Call("GET", "/api/v1/public/health").statusCode, 200);
  EXPECT_EQ(Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, CoreDaemonChipFaultTest, ::testing::Values("no-answer", "bad-crc"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "no-answer" ? std::string("noAnswer")
                                                            : std::string("badCrc");
                         });

// The chip does not answer and the fall-back key file is unusable: exit 1
// with the reason.
struct BadKeyFile {
  const char* name;
  const char* keyFileText;  // nullptr: no file at all
  const char* reason;
};

void PrintTo(const BadKeyFile& c, std::ostream* out) { *out << c.name; }

class CoreDaemonBadKeyFileTest : public CoreDaemonFixture,
                                 public ::testing::WithParamInterface<BadKeyFile> {};

TEST_P(CoreDaemonBadKeyFileTest, SilentChipWithBadKeyFileExitsOne) {
  char keyPath[] = "/tmp/zorian-e2e-key-XXXXXX";
  int fd = ::mkstemp(keyPath);
  ASSERT_GE(fd, 0);
  ::close(fd);
  if (GetParam().keyFileText) {
    std::ofstream(keyPath) << GetParam().keyFileText;
  } else {
    std::remove(keyPath);
  }
  StartDaemon({.chipFault = "no-answer",
               .environment = {{"ZORIAN_CRYPTOFALLBACKPRIVATEKEYPATH", keyPath}}});
  auto end = WaitExit(90s);
  std::remove(keyPath);
  EXPECT_TRUE(end.exited && end.code == 1) << end << "\n" << Output();
  std::string out = Output();
  EXPECT_NE(out.find("cannot connect to i2c crypto device, using emulated one"), std::string::npos)
      << out;
  EXPECT_NE(out.find("critical error: could not establish connection with cryptographic chip"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(GetParam().reason), std::string::npos) << out;
  EXPECT_NE(out.find("main: "), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    KeyFiles, CoreDaemonBadKeyFileTest,
    ::testing::Values(
        BadKeyFile{"missing", nullptr, "cannot open PEM file"},
        BadKeyFile{"noPemBlock", "not a key\n", "PEM section not present"},
        BadKeyFile{"otherPemType", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
                   "invalid key file PUBLIC KEY"},
        BadKeyFile{"brokenKey",
                   "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
                   "cannot decode PEM file"}),
    [](const ::testing::TestParamInfo<BadKeyFile>& info) { return std::string(info.param.name); });

// Without the simulation setting the daemon looks for the gateway's own
// devices; this machine has none, so it stops with the reason.
TEST_F(CoreDaemonStartupTest, WithoutSimulationMissingDevicesExitOne) {
  StartDaemon({.simulation = false});
  auto end = WaitExit(60s);
  EXPECT_TRUE(end.exited && end.code == 1) << end << "\n" << Output();
  std::string out = Output();
  // The first device it needs is the secure element's I2C bus.
  EXPECT_NE(out.find("critical error: could not establish connection with cryptographic chip"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("main: "), std::string::npos) << out;
  EXPECT_EQ(out.find("simulated board"), std::string::npos) << out;
}

TEST_F(CoreDaemonStartupTest, PortInUseExitsOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  StartDaemon({.port = ntohs(addr.sin_port)});
  auto end = WaitExit(60s);
  ::close(fd);
  EXPECT_TRUE(end.exited && end.code == 1) << end << "\n" << Output();
  std::string out = Output();
  EXPECT_NE(out.find("main: listen tcp"), std::string::npos) << out;
  EXPECT_NE(out.find("Address already in use"), std::string::npos) << out;
}

}  // namespace
}  // namespace zorian::testing
