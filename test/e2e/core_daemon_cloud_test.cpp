// The core daemon with the fake cloud: every request it makes carries a
// device token the cloud accepts, the time zone comes from the cloud, a new
// instance's template state and a firmware update reach the cloud, the
// update starts the updater's fake, and backups are made at start, listed,
// and restored through the cloud.

#include <gtest/gtest.h>

#include <sys/stat.h>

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
  // Waits until `done` holds, polling; whether it did within `limit`.
  template <typename Predicate>
  static bool eventually(Predicate done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // The names of the rooms of every section.
  std::vector<std::string> roomNames(const std::string& token) {
    std::vector<std::string> names;
    json sections = json::parse(Call("GET", "/api/v1/section", "", token).body, nullptr, false);
    if (!sections.is_array()) return names;
    for (const auto& section : sections) {
      for (const auto& room : section.value("rooms", json::array())) {
        names.push_back(room.value("name", ""));
      }
    }
    return names;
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
  StartDaemon({.environment = {{"ZORIAN_VIMBRELURL", cloud.BaseURL()}}});
  ASSERT_TRUE(WaitHealthy());

  // At start the scheduler uploads a cloud backup, stores a local one and
  // keeps both hashes in a file of the backup directory only root reads.
  ASSERT_TRUE(eventually([&] { return !cloud.Backups().empty(); }, 60s));
  EXPECT_EQ(cloud.Backups()[0].name, "Automatic backup");
  const std::string checksum = RunDir() + "/backups/checksum";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(checksum); }, 30s));
  struct stat st {};
  ASSERT_EQ(::stat(checksum.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream checksumFile(checksum);
  json hashes = json::parse(checksumFile, nullptr, false);
  ASSERT_TRUE(hashes.is_object()) << hashes.dump();
  EXPECT_EQ(hashes["cloudBackupHash"].size(), 32u) << hashes.dump();
  EXPECT_EQ(hashes["localBackupHash"].size(), 32u) << hashes.dump();

  std::string token = Login();
  ASSERT_FALSE(token.empty());
  json local = json::parse(Call("GET", "/api/v1/backup/local", "", token).body, nullptr, false);
  ASSERT_TRUE(local.is_array() && local.size() == 1) << local.dump();
  EXPECT_EQ(local[0]["name"], "Automatic backup");

  // A room, then a cloud backup made on request: it is listed first.
  ASSERT_EQ(Call("POST", "/api/v1/section", R"({"name":"Ground floor"})", token).statusCode, 201);
  json sections = json::parse(Call("GET", "/api/v1/section", "", token).body, nullptr, false);
  ASSERT_TRUE(sections.is_array() && sections.size() == 1) << sections.dump();
  const int sectionId = sections[0]["id"].get<int>();
  ASSERT_EQ(Call("POST", "/api/v1/room", json{{"name", "Kitchen"}, {"sectionId", sectionId}}.dump(),
                 token)
                .statusCode,
            201);
  auto made = Call("POST", "/api/v1/backup/cloud/create", R"({"name":"With kitchen"})", token);
  ASSERT_EQ(made.statusCode, 200) << made.body;
  ASSERT_EQ(cloud.Backups().size(), 2u);
  auto listed = Call("GET", "/api/v1/backup/cloud", "", token);
  ASSERT_EQ(listed.statusCode, 200) << listed.body;
  json list = json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(list.is_array() && list.size() == 2) << listed.body;
  EXPECT_EQ(list[0]["name"], "With kitchen") << listed.body;
  const std::string uuid = list[0]["uuid"].get<std::string>();

  // The room renamed, then the backup restored: the kitchen is back.
  sections = json::parse(Call("GET", "/api/v1/section", "", token).body, nullptr, false);
  const int roomId = sections[0]["rooms"][0]["id"].get<int>();
  ASSERT_EQ(Call("PUT", "/api/v1/room/" + std::to_string(roomId),
                 json{{"name", "Pantry"}, {"sectionId", sectionId}}.dump(), token)
                .statusCode,
            201);
  ASSERT_EQ(roomNames(token), std::vector<std::string>{"Pantry"});
  auto restored = Call("POST", "/api/v1/backup/cloud/restore/" + uuid, "", token);
  ASSERT_EQ(restored.statusCode, 200) << restored.body;
  token = Login();
  EXPECT_EQ(roomNames(token), std::vector<std::string>{"Kitchen"});

  for (const auto& r : cloud.Requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_TRUE(r.tokenAccepted) << r.refusal;
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zorian::testing
