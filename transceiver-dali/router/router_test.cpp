#include "transceiver-dali/router/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pkg/loopbackclient/client.h"
#include "transceiver-dali/daliclient/test_support.h"
#include "transceiver-dali/dispatcher/memory_core.h"
#include "transceiver-dali/dispatcher/service_impl.h"

namespace zorian::dali::router {
namespace {

using dali::testing::Gear;
using dali::testing::MemoryCore;
using dali::testing::SimulatedModule;

// Builds an instance that the dispatcher can command on bus 1. ActiveConnector "dali" has to match
// the key under the command's Connectors, and the bus number has to match the bus made in SetUp.
dto::InstanceDTO Light(int id, uint16_t address) {
  dto::InstanceDTO instance;
  instance.General.InstanceID = id;
  instance.Configuration.ActiveConnector = "dali";
  instance.Configuration.BusID = 1;
  ConnectorSettingsDALI settings;
  settings.Settings.Address = address;
  instance.Configuration.ConnectorSettings.DALI = settings;
  DeviceConnectorDALI connector;
  connector.DaliDeviceType = "device";
  DeviceQueryDALI dapc;
  dapc.QueryType = "dapc";
  connector.Queries = Map<DeviceQueryDALI>{{"setLevel", dapc}};
  instance.Device.Template.Connectors.DALI = connector;
  // The command reaches its query by name: Commands["setLevel"] names, for connector "dali", the
  // query "setLevel", and that entry of the connector's Queries has the type "dapc". Renaming one
  // side alone breaks the link.
  DeviceCommandConnector command;
  command.Query = "setLevel";
  DeviceCommand setLevel;
  setLevel.Connectors = Map<DeviceCommandConnector>{{"dali", command}};
  instance.Device.Template.Commands = Map<DeviceCommand>{{"setLevel", setLevel}};
  return instance;
}

// The REST API over the real dispatcher, on one simulated module at 0x20
// (bus 1) with device 3 (types 6 and 9, group 1) and device 5.
class RouterTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and gtest skips the test body, so no test runs against a
  // half-built chain.
  void SetUp() override {
    auto three = Gear(3);
    three.types = {6, 9};
    // Group membership is a bit mask with bit n for group n, so 1 << 1 puts the device in group 1
    // and not in group 0.
    three.groups = 1 << 1;
    module = std::make_unique<SimulatedModule>(std::vector<sim::ControlGear>{three, Gear(5)});
    ServiceOptions options;
    // Moves the module's own clock forward instead of waiting, so the client's pauses cost no real
    // time and the module still sees them pass.
    options.clientTiming.sleep = [this](std::chrono::milliseconds d) {
      module->now = module->now.load() + d;
    };
    // An hour is far longer than a test takes, so work repeated at this interval does not come
    // round in the middle of one.
    options.watchInterval = std::chrono::hours(1);
    dto::HardwareBusDTO bus;
    bus.ID = 1;
    bus.Type = "dali";
    bus.Properties.Address = SimulatedModule::kAddress;
    core.buses = {bus};
    // The map key and the InstanceID inside are both 30; the command rows for instance 31 rely on
    // there being no such entry.
    core.instances[30] = Light(30, 3);
    dispatcher = std::make_unique<ServiceImpl>(core, module->registry, options);
    ASSERT_TRUE(dispatcher->Start());
    ASSERT_TRUE(dispatcher->Reload());
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; Send asks the
    // server for the number after Listen.
    server = std::make_unique<Service>(0, *dispatcher);
    ASSERT_TRUE(server->Listen());
  }
  // The server goes first because it holds a reference to the dispatcher and its workers may still
  // be using it. The dispatcher goes next, while the core and the module it was built on still
  // exist.
  void TearDown() override {
    server.reset();
    dispatcher.reset();
  }

  // Sends one request and waits for its answer. A transport failure is recorded as a test failure
  // and gives a default Response, so the caller's own checks still run.
  loopback::Response Send(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    loopback::Request request{.method = method,
                              .host = "127.0.0.1",
                              .port = server->Port(),
                              .target = target,
                              .body = body};
    if (!body.empty()) request.headers.Set("Content-Type", "application/json");
    auto response = client->Do(request);
    EXPECT_TRUE(response.has_value()) << response.error().message();
    return response.value_or(loopback::Response{});
  }

  // Declared in the order of dependence: members are destroyed in reverse, so the module and the
  // core outlive the dispatcher and the server built on them.
  std::unique_ptr<SimulatedModule> module;
  MemoryCore core;
  std::unique_ptr<ServiceImpl> dispatcher;
  std::unique_ptr<Service> server;
  std::unique_ptr<loopback::Client> client = loopback::NewClient();
};

// The opening of an error record. Rows that add just the status code to it compare only the start
// of the body, leaving the error text free to change.
const std::string kError = "{\"statusCode\":";

// Separates the two kinds of refusal. A number that does not fit a byte gets 400 from the router:
// module 288 would otherwise be cut to 32, the module that is present. A number that fits but
// means nothing in DALI, such as device 70, group 16 or scene 16, gets 500 from the dispatcher. No
// row starts a scan that succeeds, which the empty async-scan status depends on.
TEST_F(RouterTest, RouteTable) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // the whole body, or kError + ... for an error record prefix
  } cases[] = {
      {"GET", "/api/v1/status", "", 200, "{\"isRunning\":true,\"isReloading\":false}\n"},
      {"GET", "/api/v1/status/", "", 200, "{\"isRunning\":true,\"isReloading\":false}\n"},
      {"GET", "/api/v1/modules", "", 200, "{\"modules\":[32]}\n"},
      {"GET", "/api/v1/bus/abc/busy", "", 400, "{}"},
      {"GET", "/api/v1/bus/99/busy", "", 500, "{}"},
      {"GET", "/api/v1/bus/1/busy", "", 200, "{\"busy\":false}\n"},
      {"GET", "/api/v1/bus/1/device/3/status", "", 501, "{}"},
      {"GET", "/api/v1/bus/1/device/abc/status", "", 400, "{}"},
      {"PUT", "/api/v1/bus/1/device/70/dapc", "{\"value\": 100}", 500,
       "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"invalid DALI device "
       "address\"}\n"},
      {"PUT", "/api/v1/bus/1/device/5/dapc", "{\"value\": 100}", 204, ""},
      {"PUT", "/api/v1/bus/1/device/5/dapc", "{}", 204, ""},
      {"PUT", "/api/v1/bus/1/device/5/dapc", "", 400, kError + "400"},
      {"PUT", "/api/v1/bus/1/device/5/dapc", "{\"value\": -1}", 400, kError + "400"},
      {"PUT", "/api/v1/bus/1/device/5/dapc", "{\"value\": 1.5}", 400, kError + "400"},
      {"PUT", "/api/v1/bus/1/device/5/dapc", "{\"value\": \"100\"}", 400, kError + "400"},
      {"PUT", "/api/v1/bus/1/device/5/dapc", "{\"value\": 70000}", 400, kError + "400"},
      {"PUT", "/api/v1/bus/1/device/5/dapc", "{\"value\": 300}", 400, kError + "400"},
      {"PUT", "/api/v1/bus/1/device/300/dapc", "{\"value\": 1}", 400, kError + "400"},
      {"PUT", "/api/v1/bus/1/device/-1/dapc", "{\"value\": 1}", 400, kError + "400"},
      {"PUT", "/api/v1/bus/1/device/abc/command", "{\"command\": 5}", 400, kError + "400"},
      {"PUT", "/api/v1/bus/1/device/5/command", "{\"command\": 5}", 204, ""},
      {"PUT", "/api/v1/bus/1/device/5/command", "{\"command\": 256}", 400, kError + "400"},
      {"PUT", "/api/v1/bus/1/group/1/dapc", "{\"value\": 7}", 204, ""},
      {"PUT", "/api/v1/bus/1/group/16/command", "{\"command\": 0}", 500, kError + "500"},
      {"PUT", "/api/v1/bus/1/broadcast/dapc", "{\"value\": 7}", 204, ""},
      {"PUT", "/api/v1/bus/1/broadcast/command", "{\"command\": 0}", 204, ""},
      {"PUT", "/api/v1/bus/2/broadcast/command", "{\"command\": 0}", 500,
       "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"bus with specified ID "
       "does not exist\"}\n"},
      {"PUT", "/api/v1/bus/1/scene/16", "", 500,
       "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"invalid DALI scene "
       "number\"}\n"},
      {"PUT", "/api/v1/bus/1/scene/300", "", 400, "{}"},
      {"PUT", "/api/v1/bus/1/scene/2", "", 204, ""},
      {"PUT", "/api/v1/bus/x/scene/2", "", 400, "{}"},
      {"GET", "/api/v1/module/32/status", "", 200, "{\"isPresent\":true}\n"},
      {"GET", "/api/v1/module/33/status", "", 200, "{\"isPresent\":false}\n"},
      {"GET", "/api/v1/module/288/status", "", 400, "{}"},
      {"GET", "/api/v1/bus/1/async-scan/status", "", 200,
       "{\"isCompleted\":true,\"progress\":0,\"currentStep\":{\"step\":\"\",\"param\":null},"
       "\"result\":{\"devices\":[],\"groups\":[],\"scenes\":[]}}\n"},
      {"GET", "/api/v1/bus/q/async-scan/status", "", 400, "{}"},
      {"PUT", "/api/v1/bus/q/async-scan/start", "", 400, "{}"},
      {"PUT", "/api/v1/bus/q/scan", "", 400, "{}"},
      {"PUT", "/api/v1/bus/9/scan", "", 500, kError + "500"},
      {"PUT", "/api/v1/bus/q/reload", "", 400, "{}"},
      {"POST", "/api/v1/instance/30/command/setLevel", "{\"params\": [3.9]}", 204, ""},
      {"POST", "/api/v1/instance/30/command/setLevel", "{\"params\": 300}", 500, kError + "500"},
      {"POST", "/api/v1/instance/30/command/setLevel", "{}", 204, ""},
      {"POST", "/api/v1/instance/30/command/setLevel", "", 400, kError + "400"},
      {"POST", "/api/v1/instance/abc/command/setLevel", "{}", 400, kError + "400"},
      {"POST", "/api/v1/instance/31/command/setLevel", "{}", 500, kError + "500"},
      {"PUT", "/api/v1/instance/abc/reload", "", 400, kError + "400"},
      {"PUT", "/api/v1/instance/30/reload", "", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto response = Send(c.method, c.target, c.body);
    EXPECT_EQ(response.status, c.status);
    // Tells a prefix from a whole body by length: the prefix has 14 characters, 17 with a status
    // code, while the full error records are well over 20.
    if (c.want.rfind(kError, 0) == 0 && c.want.size() < 20)
      EXPECT_EQ(response.body.rfind(c.want, 0), 0u) << response.body;
    else
      EXPECT_EQ(response.body, c.want);
  }
}

// Checks the address byte built for each kind of target. Device 5 gives 5 << 1 = 0x0A for a direct
// level; group 1 gives 0x80 + (1 << 1) + 1 = 0x83, the last bit marking a command. Broadcast is
// 0xFE for a level and 0xFF for a command, and scene 3 is sent to all as command 0x10 + 3 = 0x13.
TEST_F(RouterTest, FramesOfTheDirectRoutes) {
  struct Case {
    std::string target, body;
    std::array<uint8_t, 2> frame;
  } cases[] = {
      {"/api/v1/bus/1/device/5/dapc", "{\"value\": 100}", {0x0A, 100}},
      {"/api/v1/bus/1/group/1/command", "{\"command\": 5}", {0x83, 5}},
      {"/api/v1/bus/1/broadcast/dapc", "{\"value\": 254}", {0xFE, 254}},
      {"/api/v1/bus/1/scene/3", "", {0xFF, 0x13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Drops what SetUp or the previous case sent; the comparison below is with the whole list, so
    // an extra or repeated frame fails too.
    module->module->ClearSentFrames();
    EXPECT_EQ(Send("PUT", c.target, c.body).status, 204);
    EXPECT_EQ(module->module->SentFrames(), (std::vector<std::array<uint8_t, 2>>{c.frame}));
  }
}

// Runs the blocking scan first, then the background one. Device 3 has types 6 and 9, which read
// "LEDLamp" and "unknown", and its group bit comes back twice: in the device's own list and as
// group 1 with its members.
TEST_F(RouterTest, ScansAndTypes) {
  auto scan = Send("PUT", "/api/v1/bus/1/scan");
  ASSERT_EQ(scan.status, 200);
  EXPECT_EQ(
      scan.body,
      "{\"devices\":[{\"id\":3,\"types\":[\"LEDLamp\",\"unknown\"],\"groups\":[1],\"scenes\":[]},"
      "{\"id\":5,\"types\":[],\"groups\":[],\"scenes\":[]}],\"groups\":[{\"id\":1,"
      "\"devices\":[3]}],\"scenes\":[]}\n");
  auto start = Send("PUT", "/api/v1/bus/1/async-scan/start");
  EXPECT_EQ(start.status, 201);
  EXPECT_EQ(start.body, "{}");
  nlohmann::json status;
  // Polls up to 1000 times with 5 ms between, so a scan that hangs fails the checks below after
  // some five seconds instead of blocking the run.
  for (int i = 0; i < 1000; ++i) {
    status = nlohmann::json::parse(Send("GET", "/api/v1/bus/1/async-scan/status").body);
    if (status["isCompleted"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Progress tells a finished scan from none at all: before the first scan the status is also
  // completed, but with progress 0.
  EXPECT_EQ(status["progress"], 100);
  EXPECT_EQ(status["currentStep"]["step"], "finished");
  EXPECT_FALSE(status.contains("error"));
  EXPECT_EQ(status["result"]["devices"].size(), 2u);
}

// Types 0 to 6 have names; 7 is the first without one, and 254 checks the far end of the range.
TEST(DALITypesTest, Names) {
  const char* names[] = {"fluorescentLamp",  "emergencyLighting",  "HIDLamp", "lowVoltageHalogen",
                         "incandescentLamp", "DCControlledDimmer", "LEDLamp", "unknown"};
  for (int t = 0; t < 8; ++t) EXPECT_EQ(daliTypesToString(static_cast<uint8_t>(t)), names[t]);
  EXPECT_EQ(daliTypesToString(254), "unknown");
}

}  // namespace
}  // namespace zorian::dali::router
