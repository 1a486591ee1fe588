// The system service with fake tools, a loopback support server (the
// support session itself is tested with SupportTunnel) and an unreachable
// relational store (none of these operations reads it, and the
// factory reset's store failure is one of the cases).

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/internal/service/app/system/system_service_impl.h"
#include "core/internal/service/app/system/system_test_support.h"
#include "core/internal/storage/mariadb_accessor.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/httpclient/test_http_server.h"
#include "test/support/recording_network.h"
#include "test/support/recording_time_series.h"

namespace zorian::service {
namespace {

using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using namespace testsupport;
using zorian::testing::RecordingNetwork;
using zorian::testing::RecordingTimeSeries;
namespace fs = std::filesystem;

// Checks the service's operations one by one, by preparing what it reads and looking at what it
// returns and which commands ran. The fixture writes a small proc tree and sets the tool knobs,
// makeService() builds a service over them, and tests then change those files to tell what is read
// anew from what was kept since construction. The store accessor points at a port where no server
// is expected, with a short connect limit, so that a store failure comes soon. The channel
// functions are tested without the fixture.
storage::MySQLAccessorOptions unreachableStore() {
  storage::MySQLAccessorOptions o;
  o.host = "127.0.0.1:1";
  o.user = "nobody";
  o.dbName = "zorianUnreachable";
  o.connectTimeout = std::chrono::seconds(2);
  return o;
}

// The doubles refer to events_, which refers to tools_, hence the order of the members. A service
// is made inside a test and so is destroyed before them, as it needs its dependencies to outlive
// it.
class SystemServiceTest : public ::testing::Test {
 protected:
  SystemServiceTest()
      : events_(tools_),
        network_(events_),
        series_(events_),
        db_(unreachableStore()),
        runner_(tools_.toolRoot()),
        http_(httpclient::NewClient()),
        supportServer_(
            [this](const TestHttpRequest& r, TestHttpConnection& c) { supportAnswer(r, c); }) {
    proc_ = tools_.dir() / "proc";
    // These files must exist before makeService() runs, because the service takes its first CPU
    // reading at construction.
    WriteText(proc_ / "meminfo", "MemTotal: 1000 kB\nActive: 300 kB\nMemAvailable: 600 kB\n");
    WriteText(proc_ / "uptime", "3600.75 100.00\n");
    // The starting point for CPU usage: 200 busy and 800 idle, 1000 in all.
    WriteText(proc_ / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
    tools_.Set("installed", "1.4.0");
    // The loopback server's port is known only at run time.
    config_.SupportServer = "127.0.0.1:" + std::to_string(supportServer_.port());
    config_.SupportServerPort = 32222;
    config_.SupportUser = "payeszoe";
    // Only the directory matters to these tests: known_hosts is expected beside the key.
    config_.SupportKeyPath = "/usr/local/lib/zorian/system-config/support/support_rsa";
  }

  // Takes the caller's options but always replaces the proc and root paths. The system root,
  // request limit and sleep are replaced only when the caller left them at their defaults.
  std::unique_ptr<SystemServiceImpl> makeService(SystemServiceOptions o = {},
                                                 storage::OutsideAccess* outside = nullptr) {
    o.procRoot = proc_.string();
    // The default value stands for "not set", so a test cannot ask for the real /sys.
    if (o.sysRoot == "/sys") o.sysRoot = std::string(ZORIAN_SOURCE_ROOT) + "/test/fixtures/sysroot";
    o.rootPath = tools_.dir().string();
    // Likewise, a test that asked for exactly the default of 30 seconds would get 500 ms.
    if (o.requestTimeout == SystemServiceOptions{}.requestTimeout)
      o.requestTimeout = std::chrono::milliseconds(500);
    if (!o.sleep) o.sleep = [](std::chrono::milliseconds) {};
    // The first null means no cloud synchronisation, so updates cannot succeed with this fixture;
    // the second is the IPC service.
    return std::make_unique<SystemServiceImpl>(
        config_,
        SystemServiceDeps{db_, series_, nullptr, network_, nullptr, runner_, *http_, outside}, o);
  }

  // Stands in for the support server's port assignment. Any other path gets a 404, so a session
  // starts only if the service asks for this one.
  void supportAnswer(const TestHttpRequest& r, TestHttpConnection& c) {
    if (r.Path() != "/port/") {
      c.Respond("404 Not Found");
      return;
    }
    c.Respond("200 OK", R"({"sshPort":4001,"httpPort":4002,"mysqlPort":4003})",
              {{"Content-Type", "application/json"}});
  }

  FakeTools tools_;
  EventList events_;
  RecordingNetwork network_;
  RecordingTimeSeries series_;
  storage::MySQLAccessor db_;
  ProcessRunnerImpl runner_;
  std::unique_ptr<httpclient::Client> http_;
  TestHttpServer supportServer_;
  config::Configuration config_;
  fs::path proc_;
};

TEST_F(SystemServiceTest, SystemInfo) {
  auto svc = makeService();
  svc->SetHardwareRevision({"06A"});
  auto info = svc->GetSystemInfo();
  ASSERT_TRUE(info) << info.error().message();
  // The first field is made from the last three octets of the first address, in capitals and
  // without colons: 02:42:ac:11:3a:4b gives 113A4B.
  EXPECT_EQ(*info,
            (SystemInfo{"113A4B", "02:42:ac:11:3a:4b", "02:42:ac:11:3a:4c", "1.4.0", "06A"}));
  // Read once at construction, not again.
  EXPECT_EQ(tools_.Events("apt-cache"), std::vector<std::string>{"apt-cache policy zorian"});
}

TEST_F(SystemServiceTest, SystemInfoReadsTheVersionWhenConstructionCouldNot) {
  // Makes the fake apt-cache exit with status 100, so the read at construction fails. The service
  // is still built, and the error appears only when the information is asked for.
  tools_.Set("apt-cache-exit", "100");
  auto svc = makeService();
  auto failed = svc->GetSystemInfo();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 100");
  tools_.Clear("apt-cache-exit");
  ASSERT_TRUE(svc->GetSystemInfo());
  // The second success runs no command: a version that was read is kept, a failed read is not.
  ASSERT_TRUE(svc->GetSystemInfo());
  EXPECT_EQ(tools_.Events("apt-cache").size(), 3u);  // construction, failed, succeeded
}

TEST_F(SystemServiceTest, SystemInfoNeedsWlan0) {
  fs::path sys = tools_.dir() / "sys";
  // This tree has eth0 but no wlan0, and one missing interface fails the whole request.
  WriteText(sys / "class/net/eth0/address", "02:00:00:3a:4b:5c\n");
  SystemServiceOptions o;
  o.sysRoot = sys.string();
  auto svc = makeService(o);
  auto info = svc->GetSystemInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "route ip+net: no such network interface");
}

TEST_F(SystemServiceTest, SystemStatus) {
  auto svc = makeService();
  // Written after construction, so usage is measured between the two readings: busy goes from 200
  // to 500 and idle from 800 to 1100, which is 300 of 600, or 50 percent.
  WriteText(proc_ / "stat", "cpu  400 0 100 1100 0 0 0 0 0 0\n");
  auto status = svc->GetSystemStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->RAMTotal, 1000);
  // Used memory is the Active line and free memory the MemAvailable line, so the two need not add
  // up to the total: here 300 + 600 of 1000.
  EXPECT_EQ(status->RAMUsed, 300);
  EXPECT_EQ(status->RAMFree, 600);
  // The fraction of 3600.75 is dropped.
  EXPECT_EQ(status->Uptime, std::chrono::seconds(3600));
  EXPECT_DOUBLE_EQ(status->CPUUsage, 50.0);  // since construction: 300 busy of 600
  EXPECT_GT(status->HDDTotal, 0);
  // The next request measures from the previous one.
  WriteText(proc_ / "stat", "cpu  400 0 100 1200 0 0 0 0 0 0\n");
  // Only idle time grew, by 100, so 0 of 100 was busy. Measured from construction it would be 300
  // of 700.
  EXPECT_DOUBLE_EQ(svc->GetSystemStatus()->CPUUsage, 0.0);

  // The status is all or nothing: one unreadable source fails it, although the others are still
  // there.
  fs::remove(proc_ / "meminfo");
  EXPECT_FALSE(svc->GetSystemStatus());
}

TEST_F(SystemServiceTest, HealthyFlagAndCapabilities) {
  auto svc = makeService();
  EXPECT_FALSE(svc->GetSystemHealth().value());
  // Until a revision is set there are no capabilities to report, and the call fails instead of
  // returning defaults.
  auto none = svc->GetHardwareCapabilities();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid hardware revision");
  svc->SetSystemHealthy(true);
  EXPECT_TRUE(svc->GetSystemHealth().value());
  svc->SetHardwareRevision({"05"});
  auto caps = svc->GetHardwareCapabilities();
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->RS485TerminatorPresent);
  EXPECT_FALSE(caps->SecuritySecurityChipPresent);
}

TEST_F(SystemServiceTest, SetTimezone) {
  auto svc = makeService();
  ASSERT_TRUE(svc->SetTimezone("America/Argentina/Buenos_Aires"));
  tools_.Set("timedatectl-exit", "1");
  // The zone goes to timedatectl as it is, and that command's exit status decides the result. A
  // shell would end the command at the semicolon and run reboot; the checks below show that the
  // text stays in the argument and reboot does not run.
  auto failed = svc->SetTimezone("Nowhere/; reboot");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1");
  EXPECT_EQ(tools_.Events("timedatectl"),
            (std::vector<std::string>{"timedatectl set-timezone America/Argentina/Buenos_Aires",
                                      "timedatectl set-timezone Nowhere/; reboot"}));
  EXPECT_TRUE(tools_.Events("reboot").empty());
}

TEST_F(SystemServiceTest, RestartAnswersBeforeTheDelayedReboot) {
  // Declared before the service, whose destructor joins the reboot thread, so the thread cannot
  // outlive what the sleep function refers to.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::chrono::milliseconds slept{0};
  SystemServiceOptions o;
  // Replaces the delay with a wait the test controls. If RestartZorian() waited for the reboot
  // itself, it would never return here.
  o.sleep = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    slept = d;
    // The condition is checked before waiting, so a release that comes before the thread gets here
    // is not lost.
    cv.wait(lock, [&] { return release; });
  };
  auto svc = makeService(o);
  svc->RestartZorian();
  // The reboot thread cannot pass its sleep yet, so a reboot logged here would mean that the delay
  // was skipped.
  EXPECT_TRUE(tools_.Events("reboot").empty());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return tools_.Events("reboot").size() == 1; }));
  // slept was written by the reboot thread under this mutex.
  std::lock_guard lock(mu);
  // The default reboot delay, as makeService() leaves it alone.
  EXPECT_EQ(slept, std::chrono::seconds(2));
}

TEST_F(SystemServiceTest, TransceiverServicesInOrderAndFailuresDoNotStopTheRest) {
  auto svc = makeService();
  // This knob works by existing; the fake does not read its content. It makes just the stop of the
  // tcp service exit with 3.
  tools_.Set("service-fail-zorian-transceiver-tcp-stop", "");
  svc->StopTransceiverServices();
  svc->StartTransceiverServices();
  // All six calls are logged, the failing one too, and both directions use the same order instead
  // of starting in reverse.
  EXPECT_EQ(tools_.Events("service"),
            (std::vector<std::string>{
                "service zorian-transceiver-rs485 stop", "service zorian-transceiver-tcp stop",
                "service zorian-transceiver-dali stop", "service zorian-transceiver-rs485 start",
                "service zorian-transceiver-tcp start", "service zorian-transceiver-dali start"}));
}

TEST_F(SystemServiceTest, FactoryResetStopsAtAFailedStoreReset) {
  auto svc = makeService();
  // The transceivers are stopped first; the reset of the unreachable relational store then fails
  // and ends the sequence.
  auto reset = svc->PerformFactoryReset();
  ASSERT_FALSE(reset);
  // The time-series store and the network are untouched, the transceivers stay stopped.
  EXPECT_EQ(events_.All(),
            (std::vector<std::string>{
                "apt-cache policy zorian", "service zorian-transceiver-rs485 stop",
                "service zorian-transceiver-tcp stop", "service zorian-transceiver-dali stop"}));
}

TEST_F(SystemServiceTest, UpdateWithoutCloudSyncOrStoreStartsNothing) {
  // Cloud synchronisation and the store are both absent, so this fixes only the outcome, not which
  // of them ended the update.
  auto svc = makeService();
  svc->SetSystemHealthy(true);
  EXPECT_FALSE(svc->PerformUpdate());
  EXPECT_TRUE(tools_.Events("zorian-updater").empty());
  EXPECT_TRUE(svc->GetSystemHealth().value());
}

// The service hands the support session to its tunnel: what a start
// returns is what the service reports, and a stop clears it.
TEST_F(SystemServiceTest, SupportSessionIsTheTunnels) {
  auto svc = makeService();
  auto session = svc->StartSupportSession();
  ASSERT_TRUE(session) << session.error().message();
  // The session ID joins the device's ID, as in the SystemInfo test, with the three ports the
  // support server answered: ssh, http and mysql.
  EXPECT_EQ(session->SessionID, "113A4B-4001/4002/4003");
  EXPECT_EQ(svc->GetSupportSession(), *session);
  // ssh runs on after the start has returned, and its log line may come a little later.
  ASSERT_TRUE(Eventually([&] { return tools_.Events("ssh").size() == 1; }));
  // No known-hosts path is set in the options, so it is derived from the directory of the support
  // key.
  EXPECT_NE(tools_.Events("ssh")[0].find(
                "-o UserKnownHostsFile=/usr/local/lib/zorian/system-config/support/known_hosts "),
            std::string::npos);
  ASSERT_TRUE(svc->StopSupportSession());
  EXPECT_EQ(svc->GetSupportSession(), SupportSession{});
  // The first stop cleared the session, so a second one is an error, not a silent success.
  EXPECT_EQ(svc->StopSupportSession().error(), ErrSupportSessionNotStarted);
}

// The tunnel forwards the database port: outside access is open from before
// ssh starts until ssh has ended, whether it ended by itself or was stopped.
TEST_F(SystemServiceTest, SupportTunnelKeepsOutsideAccessOpenUntilItEnds) {
  storage::OutsideAccess outside;
  auto svc = makeService({}, &outside);
  EXPECT_FALSE(outside.Get().open);

  auto first = svc->StartSupportSession();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(outside.Get().open);
  ASSERT_TRUE(Eventually([&] { return tools_.Events("ssh").size() == 1; }));
  // The fake ssh replaces itself with sleep and keeps its process ID, so this signal ends the
  // tunnel without the service being asked to stop it.
  ASSERT_EQ(::kill(first->PID, SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return !outside.Get().open; }));
  const uint64_t afterFirst = outside.Get().epoch;
  // The epoch moves at each opening and each closing, so one finished session gives 2.
  EXPECT_EQ(afterFirst, 2u);

  auto second = svc->StartSupportSession();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(outside.Get().open);
  ASSERT_TRUE(svc->StopSupportSession());
  // Polled, because the closing may follow the return of the stop.
  ASSERT_TRUE(Eventually([&] { return !outside.Get().open; }));
  // The second session adds its own opening and closing, 2 + 2 = 4, so a stop closes access once,
  // just as an ssh that ended by itself does.
  EXPECT_EQ(outside.Get().epoch, afterFirst + 2);
}

TEST(UpdateChannels, ByLevelAndTestMode) {
  struct Case {
    std::string level;
    bool ceTestMode;
    std::string channel;
    bool known;
  };
  // Test mode wins over any level, even an unknown one. Without it only "nightly" is mapped and
  // the rest pass through unchanged, so it is the second function that turns down "bogus",
  // "--help" and, as case counts, "Release".
  const Case cases[] = {
      {"release", false, "release", true}, {"staging", false, "staging", true},
      {"develop", false, "develop", true}, {"nightly", false, "develop", true},
      {"cecert", false, "cecert", true},   {"release", true, "cecert", true},
      {"nightly", true, "cecert", true},   {"bogus", true, "cecert", true},
      {"bogus", false, "bogus", false},    {"", false, "", false},
      {"--help", false, "--help", false},  {"Release", false, "Release", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + (c.ceTestMode ? " ce" : ""));
    auto channel = UpdateChannel(c.level, c.ceTestMode);
    EXPECT_EQ(channel, c.channel);
    // The check is made on the mapped channel, not on the level: "bogus" in test mode is known,
    // because it has become cecert.
    EXPECT_EQ(IsKnownUpdateChannel(channel), c.known);
  }
}

}  // namespace
}  // namespace zorian::service
