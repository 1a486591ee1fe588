// The core daemon with the fake cloud: every request it makes carries a
// device token the cloud accepts, the time zone comes from the cloud, a new
// instance's template state and a firmware update reach the cloud, and the
// update starts the updater's fake.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

TEST_F(CoreDaemonCloudTest, CloudBackupsAreMadeListedAndRestored) {
  auto device = DeviceOfChipFile(SourceDir() + "/test/fixtures/secure-element/simulated-chip.json");
  ASSERT_TRUE(device) << device.error().message();
  FakeCloud cloud(*device);
  ASSERT_TRUE(cloud.Start());
  const std::string backupDir = RunDir() + "/backups";
  StartDaemon({.environment = {{"ZORIAN_VIMBRELURL", cloud.BaseURL()},
                               {"ZORIAN_BACKUPPATH", backupDir}}});
  ASSERT_TRUE(WaitHealthy());

  // The automatic backup at start: one upload, one local file, the hashes.
  ASSERT_TRUE(cloud.WaitForRequests("POST", "/backup", 1, 30s));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(backupDir + "/checksum") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(backupDir + "/checksum"));
  ASSERT_EQ(1u, cloud.Backups().size());
  EXPECT_EQ("Automatic backup", cloud.Backups()[0].name);

  std::string token = Login();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(Call("POST", "/api/v1/section", R"({"name":"Upstairs"})", token).statusCode, 201);
  json sections = json::parse(Call("GET", "/api/v1/section", "", token).body);
  ASSERT_TRUE(sections.is_array() && !sections.empty()) << sections.dump();
  const int sectionId = sections.back()["id"].get<int>();
  ASSERT_EQ(Call("POST", "/api/v1/room", json{{"name", "Attic"}, {"sectionId", sectionId}}.dump(),
                 token)
                .statusCode,
            201);

  auto made = Call("POST", "/api/v1/backup/cloud/create", R"({"name":"before the move"})", token);
  ASSERT_EQ(made.statusCode, 200) << made.body;
  auto listed = Call("GET", "/api/v1/backup/cloud", "", token);
  ASSERT_EQ(listed.statusCode, 200) << listed.body;
  json list = json::parse(listed.body);
  ASSERT_TRUE(list.is_array() && list.size() == 2) << listed.body;
  std::string uuid;
  for (const auto& b : list) {
    EXPECT_EQ("cloud", b["type"]);
    if (b["name"] == "before the move") uuid = b["uuid"].get<std::string>();
  }
  ASSERT_FALSE(uuid.empty()) << listed.body;

  // The room goes; the cloud backup brings it back.
  json rooms = json::parse(Call("GET", "/api/v1/section", "", token).body).back()["rooms"];
  ASSERT_EQ(1u, rooms.size());
  ASSERT_EQ(Call("DELETE", "/api/v1/room/" + std::to_string(rooms[0]["id"].get<int>()), "", token)
                .statusCode,
            200);
  auto restored = Call("POST", "/api/v1/backup/cloud/restore/" + uuid, "", token);
  ASSERT_EQ(restored.statusCode, 200) << restored.body;
  bool attic = false;
  for (const auto& section : json::parse(Call("GET", "/api/v1/section", "", Login()).body)) {
    for (const auto& room : section["rooms"]) attic = attic || room["name"] == "Attic";
  }
  EXPECT_TRUE(attic);

  for (const auto& r : cloud.Requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_TRUE(r.tokenAccepted) << r.refusal;
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zorian::testing
