// The core daemon with the fake cloud: every request it makes carries a
// device token the cloud accepts, the time zone comes from the cloud, a new
// instance's template state and a firmware update reach the cloud, and the
// update starts the updater's fake.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/httpclient/test_http_server.h"
#include "test/e2e/core_daemon_fixture.h"
#include "test/fakes/cloud/fake_cloud.h"
#include "test/support/test_stores.h"

namespace zorian::testing {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using nlohmann::json;

class CoreDaemonCloudTest : public CoreDaemonFixture {
 protected:
  std::vector<std::string> toolCalls(const std::string& prefix) const {
    std::vector<std::string> out;
    std::ifstream in(RunDir() + "/simulation/tools.log");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  bool eventuallyCalled(const std::string& prefix, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (toolCalls(prefix).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // Whether some state-change upload carried `state` for any template.
  static bool uploaded(const FakeCloud& cloud, const std::string& state) {
    for (const auto& body : cloud.StateChangeBodies()) {
      json changes = json::parse(body, nullptr, false);
      if (!changes.is_array()) continue;
      for (const auto& change : changes) {
        if (change.value("newState", "") == state) return true;
      }
    }
    return false;
  }
};

TEST_F(CoreDaemonCloudTest, InstanceStateTimeZoneAndFirmwareUpdateReachTheCloud) {
  auto device = DeviceOfChipFile(SourceDir() + "/test/fixtures/secure-element/simulated-chip.json");
  ASSERT_TRUE(device) << device.error().message();
  FakeCloud cloud(*device);
  ASSERT_TRUE(cloud.Start());
  cloud.SetTimeZone("AT", "de", "198.51.100.4", "Europe/Vienna");
  TestHttpServer updateServer([](const TestHttpRequest& r, TestHttpConnection& c) {
    if (r.Path() == "/update64/") {
      c.Respond(
          "200 OK",
          R"({"develop":"2.0.0","staging":"2.0.0","release":"2.0.0","nightly":"2.0.0","cecert":"2.0.0"})",
          {{"Content-Type", "application/json"}});
    } else {
      c.Respond("404 Not Found");
    }
  });
  StartDaemon({.environment = {{"ZORIAN_VIMBRELURL", cloud.BaseURL()},
                               {"ZORIAN_UPDATESERVER", updateServer.url()}}});
  ASSERT_TRUE(WaitHealthy());

  // At start: the first synchronisation and the cloud's time zone.
  ASSERT_TRUE(cloud.WaitForRequests("POST", "/template/sync-state", 1, 30s));
  EXPECT_TRUE(eventuallyCalled("timedatectl set-timezone Europe/Vienna", 30s));

  std::string token = Login();
  ASSERT_FALSE(token.empty());
  auto made = Call(
      "POST", "/api/v1/instance/create-dali",
      R"({"name":"Lamp","busId":1,"roomId":1,"daliDeviceType":"device","dimmable":true,"address":3})",
      token);
  ASSERT_EQ(made.statusCode, 200) << made.body;

  // The update reports itself first, which sends both backlogs at once.
  auto update = Call("POST", "/com/v1/system/update/perform");
  EXPECT_EQ(update.statusCode, 200) << update.body;
  EXPECT_TRUE(eventuallyCalled("zorian-updater", 10s));
  ASSERT_TRUE(cloud.WaitForRequests("POST", "/device/fw-updated", 1, 30s));
  json report = json::parse(cloud.Requests("POST", "/device/fw-updated")[0].body, nullptr, false);
  EXPECT_EQ("2.0.0", report.value("newVersion", "")) << report.dump();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!uploaded(cloud, "CREATED") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(uploaded(cloud, "CREATED"));

  for (const auto& r : cloud.Requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_TRUE(r.tokenAccepted) << r.refusal;
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zorian::testing
