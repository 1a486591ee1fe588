// Update check, update and factory reset against a scratch MariaDB database
// (the gateway configuration record and the reset), with fake tools, a
// loopback update server and recording fakes of the other stores.

#include <gtest/gtest.h>

#include "core/internal/service/app/system/system_service_impl.h"
#include "core/internal/service/app/system/system_test_support.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/httpclient/test_http_server.h"
#include "test/support/event_recorder.h"
#include "test/support/recording_network.h"
#include "test/support/recording_time_series.h"
#include "test/support/recording_vimbrel_sync.h"

namespace zorian::service {
namespace {

using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using namespace testsupport;
using zorian::testing::EventRecorder;
using zorian::testing::RecordingNetwork;
using zorian::testing::RecordingTimeSeries;
using zorian::testing::RecordingVimbrelSync;

// Runs the update check, the update and the factory reset through a real configuration record and
// compares the outcome with what the fakes recorded. The fixture owns every fake, and
// makeService() wires them into a new service, which keeps the server address and test mode it was
// built with, so a test prepares config_ and the tools first. Tool runs, store resets and network
// changes merge into events_ in the order they happened, while cloud reports go to reports_. The
// JSON here is the update server's normal answer, one version for each channel name.
const char* kChannels =
    R"({"develop":"2.0.0~dev1","staging":"1.9.0","release":"1.5.0","nightly":"3.0.0","cecert":"1.4.0"})";

// Member order matters. events_ holds a reference to tools_, and the network and time-series
// doubles report into events_, so each is declared after what it uses. The update server comes
// after the body and delay its handler reads, and is therefore destroyed before them.
class SystemStoreTest : public storage::testsupport::AccessorTest {
 protected:
  SystemStoreTest()
      : events_(tools_),
        network_(events_),
        series_(events_),
        sync_(reports_),
        runner_(tools_.toolRoot()),
        http_(httpclient::NewClient()),
        updateServer_([this](const TestHttpRequest& r, TestHttpConnection& c) {
          // The slow case sets 2000 ms here, four times the 500 ms request limit of makeService(),
          // so the client gives up before any answer is sent.
          if (updateDelay_.count() > 0) c.Sleep(updateDelay_);
          // Only this exact path is answered, so a successful check also proves which path the
          // service asks for.
          if (r.Path() != "/update64/") {
            c.Respond("404 Not Found");
            return;
          }
          c.Respond("200 OK", updateBody_);
        }) {
    // The fake apt-cache prints this as the installed version until a test sets another.
    tools_.Set("installed", "1.4.0");
    config_.UpdateServer = updateServer_.url();
  }

  // Call this again after changing config_: the server address and the test mode are const members
  // of the service, so an existing one does not see the change.
  std::unique_ptr<SystemServiceImpl> makeService() {
    SystemServiceOptions o;
    o.procRoot = (tools_.dir() / "proc").string();
    o.sysRoot = std::string(ZORIAN_SOURCE_ROOT) + "/test/fixtures/sysroot";
    o.requestTimeout = std::chrono::milliseconds(500);
    // The reboot delay takes no time in these tests.
    o.sleep = [](std::chrono::milliseconds) {};
    // The null is the IPC service, which the service only keeps. The last dependency, outside
    // access, is left out and stays null.
    return std::make_unique<SystemServiceImpl>(
        config_, SystemServiceDeps{*db_, series_, &sync_, network_, nullptr, runner_, *http_}, o);
  }

  // Reads the whole record and writes it back with only the level changed, so the other settings
  // survive. A failed ASSERT leaves just this helper; the calling test runs on.
  void setLevel(const std::string& level) {
    auto c = db_->GetZorianConfiguration();
    ASSERT_TRUE(c) << c.error().message();
    c->UpdateLevel = level;
    ASSERT_TRUE(db_->UpdateZorianConfiguration(*c));
  }

  FakeTools tools_;
  EventList events_;
  RecordingNetwork network_;
  RecordingTimeSeries series_;
  // The cloud's reports, apart from the tools and stores.
  EventRecorder reports_;
  RecordingVimbrelSync sync_;
  ProcessRunnerImpl runner_;
  std::unique_ptr<httpclient::Client> http_;
  // Read at each request, so a test can change the answer while a service is in use.
  std::string updateBody_ = kChannels;
  std::chrono::milliseconds updateDelay_{0};
  TestHttpServer updateServer_;
  config::Configuration config_;
};

TEST_F(SystemStoreTest, CheckForUpdatesByChannel) {
  struct Case {
    std::string level;
    bool ceTestMode;
    std::string installed;
    UpdateCheckResult want;
  };
  // Each row gives level, test mode and installed version, then the expected channel, offered
  // version, installed version and update flag. "nightly" is offered 2.0.0~dev1, because it maps
  // to develop and the server's own nightly entry, 3.0.0, is not used. "~" sorts before the plain
  // version, so an installed 2.0.0 is already newer than 2.0.0~dev1. Test mode turns "release"
  // into cecert. A channel the server does not list is no error: the check succeeds and reports no
  // update.
  const Case cases[] = {
      {"release", false, "1.4.0", {"release", "1.5.0", "1.4.0", true}},
      {"staging", false, "1.9.0", {"staging", "1.9.0", "1.9.0", false}},
      {"nightly", false, "1.4.0", {"develop", "2.0.0~dev1", "1.4.0", true}},
      {"develop", false, "2.0.0", {"develop", "2.0.0~dev1", "2.0.0", false}},
      {"release", true, "1.3.9", {"cecert", "1.4.0", "1.3.9", true}},
      {"bogus", false, "1.4.0", {"bogus", "", "1.4.0", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + (c.ceTestMode ? " ce" : ""));
    setLevel(c.level);
    // Set before makeService(), because the service reads its firmware version at construction.
    tools_.Set("installed", c.installed);
    config_.CETestMode = c.ceTestMode;
    auto svc = makeService();
    auto got = svc->CheckForUpdates();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // The log grows over all the cases, so only its last dpkg line belongs to this one.
    EXPECT_EQ(tools_.Events("dpkg").back(),
              "dpkg --compare-versions " + c.installed + " lt " + c.want.NewVersion);
  }
}

TEST_F(SystemStoreTest, UpdateServerThatIsDownSlowOrGarbled) {
  auto svc = makeService();
  struct Case {
    std::string name;
    std::string body;
    std::chrono::milliseconds delay;
  };
  // The first two bodies are not a JSON object; the third is one, but its version is the number 15
  // instead of a string.
  const Case cases[] = {
      {"garbage", "<html>oops</html>", std::chrono::milliseconds(0)},
      {"not an object", "[1,2]", std::chrono::milliseconds(0)},
      {"wrong member type", R"({"release":15})", std::chrono::milliseconds(0)},
      {"slow", kChannels, std::chrono::milliseconds(2000)},
  };
  // One service handles all the cases, since only the server's answer changes between them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updateBody_ = c.body;
    updateDelay_ = c.delay;
    EXPECT_FALSE(svc->CheckForUpdates());
    EXPECT_FALSE(svc->PerformUpdate());
  }
  // Nothing is expected to listen on this port. The new address needs a new service.
  config_.UpdateServer = "http://127.0.0.1:1";
  auto down = makeService();
  EXPECT_FALSE(down->CheckForUpdates());
  // These hold for all the failures above: without a usable answer no versions are compared, no
  // updater is started and nothing is reported to the cloud.
  EXPECT_TRUE(tools_.Events("dpkg").empty());
  EXPECT_TRUE(tools_.Events("zorian-updater").empty());
  EXPECT_TRUE(reports_.Events().empty());
}

TEST_F(SystemStoreTest, PerformUpdateReportsAndStartsTheUpdater) {
  setLevel("nightly");
  auto svc = makeService();
  svc->SetSystemHealthy(true);
  ASSERT_TRUE(svc->PerformUpdate());
  // The report carries the mapped channel, not the level "nightly", then the installed and the new
  // version.
  EXPECT_EQ(reports_.Events(), std::vector<std::string>{"firmware develop 1.4.0 2.0.0~dev1"});
  // A started update clears the healthy flag that was set above.
  EXPECT_FALSE(svc->GetSystemHealth().value());
  // PerformUpdate() can return before the updater has written its log line, so the test polls for
  // it.
  ASSERT_TRUE(Eventually([&] { return !tools_.Events("zorian-updater").empty(); }));
  EXPECT_EQ(tools_.Events("zorian-updater"),
            std::vector<std::string>{"zorian-updater update -r develop"});
}

// Each case ends the update at a different point, and in each the healthy flag must stay as it
// was.
TEST_F(SystemStoreTest, PerformUpdateStartsNothingWhen) {
  struct Case {
    std::string name;
    std::string level;
    std::string installed;
    bool reportFails;
    std::string error;
  };
  const Case cases[] = {
      {"equal versions", "release", "1.5.0", false,
       "no need for update, new version already installed"},
      {"report fails", "release", "1.4.0", true, "cloud down"},
      {"unknown channel", "bogus", "1.4.0", false, "invalid update channel: bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setLevel(c.level);
    tools_.Set("installed", c.installed);
    // sync_ is shared by the cases, so the failure is also cleared here for those that do not want
    // it.
    sync_.failWith = c.reportFails ? std::optional<Error>(Error("cloud down")) : std::nullopt;
    auto svc = makeService();
    svc->SetSystemHealthy(true);
    auto got = svc->PerformUpdate();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(svc->GetSystemHealth().value());
  }
  // Only the failing report was made.
  EXPECT_EQ(reports_.Events(), std::vector<std::string>{"firmware release 1.4.0 1.5.0"});
  // An updater started by mistake could log after PerformUpdate() has returned; an immediate look
  // might miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(tools_.Events("zorian-updater").empty());
}

TEST_F(SystemStoreTest, FactoryResetOrder) {
  // The changed name is the marker: once it is gone from the record, the relational reset has
  // happened.
  model::ZorianConfiguration marked = db_->GetZorianConfiguration().value();
  marked.Name = "before reset";
  ASSERT_TRUE(db_->UpdateZorianConfiguration(marked));
  // The relational reset is observed when the next step runs.
  series_.beforeDrop = [&] {
    auto c = db_->GetZorianConfiguration();
    // Add() first pulls in the tools' new log lines, so the three stops land ahead of this event.
    events_.Add(c && c->Name != "before reset" ? "relational store reset"
                                               : "relational store kept");
  };
  auto svc = makeService();
  ASSERT_TRUE(svc->PerformFactoryReset());
  // The apt-cache line comes from building the service. The transceivers stop before any store is
  // touched and start again only after both network steps, which turn the WLAN off and put the LAN
  // on DHCP.
  const std::vector<std::string> want{
      "apt-cache policy zorian",
      "service zorian-transceiver-rs485 stop",
      "service zorian-transceiver-tcp stop",
      "service zorian-transceiver-dali stop",
      "relational store reset",
      "DropDatabase",
      "InitializeDatabase",
      "ConfigureWlan up=0 mode= ssid= password= key= ip=",
      "ConfigureLan up=1 mode=dhcp ip= mask= gw= dns=",
      "service zorian-transceiver-rs485 start",
      "service zorian-transceiver-tcp start",
      "service zorian-transceiver-dali start",
  };
  EXPECT_EQ(events_.All(), want);
}

TEST_F(SystemStoreTest, FactoryResetStopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    int failAt;     // 0 drop, 1 init, 2 wlan, 3 lan
    size_t events;  // events after the three stops
  };
  // The failing step records its own event too: a failed drop gives 4 + 1 = 5 events in all, a
  // failed LAN step 4 + 4 = 8.
  const Case cases[] = {{"drop", 0, 1}, {"initialize", 1, 2}, {"wlan", 2, 3}, {"lan", 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh tools and doubles for each case, so the counts start from zero and no earlier failure
    // carries over.
    FakeTools tools;
    EventList events(tools);
    RecordingNetwork network(events);
    RecordingTimeSeries series(events);
    ProcessRunnerImpl runner(tools.toolRoot());
    Status boom = fail("boom");
    if (c.failAt == 0) series.dropResult = boom;
    if (c.failAt == 1) series.initResult = boom;
    if (c.failAt == 2) network.wlanResult = boom;
    if (c.failAt == 3) network.lanResult = boom;
    SystemServiceOptions o;
    o.sleep = [](std::chrono::milliseconds) {};
    SystemServiceImpl svc(
        config_, SystemServiceDeps{*db_, series, &sync_, network, nullptr, runner, *http_}, o);
    auto got = svc.PerformFactoryReset();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "boom");
    auto all = events.All();
    // apt-cache, three stops, then the steps up to the failing one; no start.
    EXPECT_EQ(all.size(), 4 + c.events);
    // Exactly the three stops: after a failed reset the transceivers are not started again.
    EXPECT_TRUE(tools.Events("service").size() == 3);
  }
}

}  // namespace
}  // namespace zorian::service
