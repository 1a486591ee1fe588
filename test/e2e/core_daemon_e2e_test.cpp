// The core daemon end to end: the real binary on a simulated gateway, talked
// to over its REST API and websocket as the web interface and the
// transceiver daemons do.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "core/pkg/httpclient/test_http_server.h"
#include "test/e2e/core_daemon_fixture.h"
#include "test/support/test_stores.h"
#include "core/pkg/utils/files.h"
#include "test/support/websocket_client.h"

namespace zorian::testing {
namespace {
using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using nlohmann::json;

std::string readFixture(const std::string& name) {
  return utils::ReadFile(SourceDir() + "/test/fixtures/" + name).value_or("");
}

std::string readSource(const std::string& path) {
  return utils::ReadFile(SourceDir() + "/" + path).value_or("");
}

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

class CoreDaemonE2ETest : public CoreDaemonFixture {};

TEST_F(CoreDaemonE2ETest, FirstAccountLogsInAndTheTokenOpensTheUserApi) {
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());

  auto noToken = Call("GET", "/api/v1/auth/me");
  EXPECT_EQ(noToken.statusCode, 400);
  EXPECT_NE(noToken.body.find("invalid token"), std::string::npos) << noToken.body;
  EXPECT_EQ(Call("GET", "/api/v1/user").statusCode, 401);

  std::string token = Login();
  ASSERT_FALSE(token.empty());
  auto me = Call("GET", "/api/v1/auth/me", "", token);
  EXPECT_EQ(me.statusCode, 200) << me.body;
  EXPECT_NE(me.body.find("admin"), std::string::npos) << me.body;
  auto users = Call("GET", "/api/v1/user", "", token);
  EXPECT_EQ(users.statusCode, 200) << users.body;
  EXPECT_NE(users.body.find("admin"), std::string::npos) << users.body;

  json wrong{{"username", "admin"}, {"password", AdminPassword() + "x"}};
  auto refused = Call("POST", "/api/v1/auth/login", wrong.dump());
  EXPECT_EQ(refused.statusCode, 400);
  EXPECT_NE(refused.body.find("invalid password"), std::string::npos) << refused.body;

  EXPECT_EQ(Stop(SIGTERM), 0);
}

// An account deleted by an admin loses the user API on its next request,
// although its access token has not expired.
TEST_F(CoreDaemonE2ETest, DeletedAccountsTokenIsRefusedAtOnce) {
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());
  std::string admin = Login();
  ASSERT_FALSE(admin.empty());
  json eve{{"username", "eve"},
           {"password", "eve-pw-1"},
           {"name", "Eve"},
           {"email", ""},
           {"role", "user"}};
  ASSERT_EQ(Call("POST", "/api/v1/user", eve.dump(), admin).statusCode, 201);
  auto login = Call("POST", "/api/v1/auth/login", R"({"username":"eve","password":"eve-pw-1"})");
  ASSERT_EQ(login.statusCode, 200) << login.body;
  std::string token = parse(login.body)["accessToken"].get<std::string>();
  auto before = Call("POST", "/api/v1/section", R"({"name":"Eve's floor"})", token);
  EXPECT_EQ(before.statusCode, 201) << before.body;

  ASSERT_EQ(Call("DELETE", "/api/v1/user/eve", "", admin).statusCode, 200);
  auto after = Call("POST", "/api/v1/section", R"({"name":"Ghost floor"})", token);
  EXPECT_EQ(after.statusCode, 401);
  EXPECT_EQ(after.body, "{\"error\":\"invalid auth header\"}\n");
  json sections = parse(Call("GET", "/api/v1/section", "", admin).body);
  ASSERT_TRUE(sections.is_array()) << sections.dump();
  EXPECT_EQ(sections.size(), 1u) << sections.dump();

  EXPECT_EQ(Stop(SIGTERM), 0);
}

// Outside text that no writer can take as it stands, and bodies nested far
// deeper than any document of the system: each request gets its status with
// an error record, and the daemon keeps serving.
TEST_F(CoreDaemonE2ETest, HostileBodiesAnswerWithAnErrorAndTheDaemonLives) {
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());
  std::string token = Login();
  ASSERT_FALSE(token.empty());

  // "not" decodes to bytes that are not UTF-8, which the token error quotes.
  auto refresh = Call("POST", "/api/v1/auth/refresh", R"({"refreshToken":"not.a.token"})");
  EXPECT_EQ(refresh.statusCode, 400);
  json refused = parse(refresh.body);
  ASSERT_TRUE(refused.is_object()) << refresh.body;
  EXPECT_EQ(refused["statusCode"], 400);
  EXPECT_FALSE(refused["error"].get<std::string>().empty());

  const std::string deep = std::string(4000, '[') + std::string(4000, ']');
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::string token;
  } cases[] = {
      {"POST", "/com/v1/instance/1/output-value/power",
       R"({"valueType":"[]number","value":)" + deep + "}", ""},
      {"POST", "/com/v1/log",
       R"({"logType":"system","severity":1,"messageKey":"k","params":{"p":)" + deep + "}}", ""},
      {"PUT", "/api/v1/instance/1/panel/action",
       R"({"source":"button","command":"on","params":)" + deep + "}", token},
      {"PUT", "/api/v1/instance/1/command/on", R"({"params":)" + deep + "}", token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto answer = Call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(answer.statusCode, 400) << answer.body;
    EXPECT_NE(answer.body.find("json: document nested deeper than 64 levels"), std::string::npos)
        << answer.body;
    ASSERT_EQ(Call("GET", "/com/v1/health").statusCode, 200) << "the daemon no longer answers";
  }

  EXPECT_EQ(Stop(SIGTERM), 0);
}

// The whole path of one measured value: a bus and a meter instance set up
// over the user API, the value posted by the RS485 daemon over the local
// API, then read back as the stored variable, in the instance and on the
// live stream; the daemon then stops cleanly.
TEST_F(CoreDaemonE2ETest, ValueFromTheBusReachesStoreApiAndStream) {
  // The RS485 transceiver daemon: it only has to take the reload notices.
  TestHttpServer rs485(
      [](const TestHttpRequest&, TestHttpConnection& c) { c.Respond("200 OK", "{}"); });
  StartDaemon({.environment = {{"ZORIAN_TRANSCEIVERRS485PORT", std::to_string(rs485.port())}}});
  ASSERT_TRUE(WaitHealthy());
  std::string token = Login();
  ASSERT_FALSE(token.empty());

  // The meter's template, from the golden document.
  json document = parse(readFixture("templates/rs485_meter.json"));
  ASSERT_TRUE(document.is_object());
  document["general"] = json::object();
  document["vendor"] = json::object();
  auto device = Call("POST", "/api/v1/device/from-json", document.dump(), token);
  ASSERT_EQ(device.statusCode, 200) << device.body;
  const int deviceId = parse(device.body)["deviceId"].get<int>();
  EXPECT_EQ(parse(device.body)["deviceUUID"], document["templateUUID"]);
  auto committed =
      Call("POST", "/api/v1/device/" + std::to_string(deviceId) + "/commit", "", token);
  ASSERT_EQ(committed.statusCode, 200) << committed.body;

  // The bus; the RS485 daemon is told to reload it.
  auto bus = Call(
      "POST", "/api/v1/hardware-bus",
      R"({"name":"Line 1","type":"rs485","properties":{"address":0,"portPath":"ttyUSB0","baud":19200,)"
      R"("parity":"even","data":8,"stop":1,"terminator":true,"protocol":"modbusRTU","swapAB":false}})",
      token);
  ASSERT_EQ(bus.statusCode, 201) << bus.body;
  auto buses = Call("GET", "/com/v1/hw-interface?interfaceType=rs485");
  ASSERT_EQ(buses.statusCode, 200) << buses.body;
  json busList = parse(buses.body);
  ASSERT_TRUE(busList.is_array() && busList.size() == 1) << buses.body;
  const int busId = busList[0]["id"].get<int>();
  EXPECT_EQ(busList[0]["name"], "Line 1");

  // A room for it.
  ASSERT_EQ(Call("POST", "/api/v1/section", R"({"name":"Ground floor"})", token).statusCode, 201);
  json sections = parse(Call("GET", "/api/v1/section", "", token).body);
  ASSERT_TRUE(sections.is_array() && sections.size() == 1) << sections.dump();
  const int sectionId = sections[0]["id"].get<int>();
  ASSERT_EQ(Call("POST", "/api/v1/room",
                 json{{"name", "Plant room"}, {"sectionId", sectionId}}.dump(), token)
                .statusCode,
            201);
  sections = parse(Call("GET", "/api/v1/section", "", token).body);
  ASSERT_EQ(sections[0]["rooms"].size(), 1u) << sections.dump();
  const int roomId = sections[0]["rooms"][0]["id"].get<int>();

  // The instance.
  auto made =
      Call("POST", "/api/v1/instance/create", MeterInstanceRequest(deviceId, busId, roomId), token);
  ASSERT_EQ(made.statusCode, 200) << made.body;
  const int id = parse(made.body)["general"]["instanceId"].get<int>();
  bool busReloaded = false;
  for (const auto& r : rs485.requests())
    busReloaded |=
        r.method == "PUT" && r.Path() == "/api/v1/bus/" + std::to_string(busId) + "/reload";
  EXPECT_TRUE(busReloaded);

  // The web interface listens before the value comes.
  WebsocketClient stream(Port());
  ASSERT_FALSE(stream.Connect("/api/v1/stream/instance-values"));

  // What the RS485 daemon posts.
  auto posted =
      Call("POST", "/com/v1/instance/" + std::to_string(id) + "/output-value/power",
           R"({"value":1234.5,"valueType":"number","timestamp":"2026-01-02T03:04:05.123456789Z"})");
  EXPECT_EQ(posted.statusCode, 200) << posted.body;

  // The stored variable.
  auto recent =
      Call("GET", "/api/v1/instance/" + std::to_string(id) + "/recent-variables", "", token);
  ASSERT_EQ(recent.statusCode, 200) << recent.body;
  json variables = parse(recent.body);
  ASSERT_TRUE(variables.contains("power")) << recent.body;
  EXPECT_EQ(variables["power"]["value"], 1234.5);
  EXPECT_EQ(variables["power"]["timestamp"], "2026-01-02T03:04:05.123Z");

  // The point sits in this test's own time-series database.
  auto influx = TestInflux();
  auto client = httpclient::NewClient({.timeout = 10s});
  httpclient::Request query{
      .method = "GET",
      .url = influx.url + "/query?db=" + httpclient::QueryEscape(InfluxDbName()) +
             "&q=" + httpclient::QueryEscape("SELECT variableValue FROM variable")};
  query.basicAuth = httpclient::BasicAuth{influx.user, influx.password};
  auto points = client->Do(query);
  ASSERT_TRUE(points) << points.error().message();
  json series = parse(points->body)["results"][0]["series"];
  ASSERT_TRUE(series.is_array() && series.size() == 1) << points->body;
  ASSERT_EQ(series[0]["values"].size(), 1u) << points->body;
  EXPECT_EQ(series[0]["values"][0][1], 1234.5) << points->body;

  // The instance, over both trees.
  auto instance = Call("GET", "/com/v1/instance/" + std::to_string(id));
  ASSERT_EQ(instance.statusCode, 200) << instance.body;
  json read = parse(instance.body);
  EXPECT_EQ(read["general"]["instanceId"], id);
  EXPECT_EQ(read["configuration"]["name"], "Meter");
  auto listed = Call("GET", "/api/v1/instance", "", token);
  ASSERT_EQ(listed.statusCode, 200) << listed.body;
  json all = parse(listed.body);
  ASSERT_TRUE(all.is_array() && all.size() == 1) << listed.body;
  EXPECT_EQ(all[0]["general"]["instanceId"], id);

  // The same value on the live stream.
  bool seen = false;
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto message = stream.Read(2s);
    if (!message) continue;
    received += *message + "\n";
    json m = parse(*message);
    seen = m.is_object() && m.value("messageType", "") == "variableValue" &&
           m.value("instanceId", 0) == id && m.value("variableName", "") == "power" &&
           m["variableValue"] == 1234.5;
  }
  EXPECT_TRUE(seen) << "received:\n" << received;

  EXPECT_EQ(Stop(SIGTERM), 0);
  EXPECT_NE(Output().find("daemon: terminated"), std::string::npos) << Output();
}

// Every "icon" value anywhere inside a document.
void collectIcons(const json& j, std::set<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if (key == "icon" && value.is_string()) out.insert(value.get<std::string>());
      collectIcons(value, out);
    }
  } else if (j.is_array()) {
    for (const auto& value : j) collectIcons(value, out);
  }
}

// A DALI light made from its built-in template shows the icons the daemon
// ships: each one it names is served as the image built into the daemon.
TEST_F(CoreDaemonE2ETest, DALIInstanceIconsAreServed) {
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());
  std::string token = Login();
  ASSERT_FALSE(token.empty());

  auto made = Call(
      "POST", "/api/v1/instance/create-dali",
      R"({"name":"Lamp","busId":1,"roomId":1,"daliDeviceType":"device","dimmable":true,"address":3})",
      token);
  ASSERT_EQ(made.statusCode, 200) << made.body;
  const int id = parse(made.body)["general"]["instanceId"].get<int>();
  auto instance = Call("GET", "/api/v1/instance/" + std::to_string(id), "", token);
  ASSERT_EQ(instance.statusCode, 200) << instance.body;
  std::set<std::string> icons;
  collectIcons(parse(instance.body), icons);
  ASSERT_FALSE(icons.empty()) << instance.body;
  for (const auto& uuid : icons) {
    SCOPED_TRACE(uuid);
    std::string file = uuid;
    file.erase(std::remove(file.begin(), file.end(), '-'), file.end());
    auto image = Call("GET", "/api/v1/icon/" + uuid + "/file", "", token);
    ASSERT_EQ(image.statusCode, 200) << image.body;
    EXPECT_EQ(image.body, readSource("core/internal/embedded/icons/" + file + ".png"));
  }
  EXPECT_EQ(Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace zorian::testing
