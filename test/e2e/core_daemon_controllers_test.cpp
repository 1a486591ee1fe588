// The core daemon with its controllers, end to end: the real binary on a
// simulated gateway, a fake Fibaro HC2 and HC3 (port 80 of loopback
// addresses of their own), a fake RIRI service on the daemon's ririURL and
// a fake RS485 transceiver. An instance is exported to all three over the
// user API; its values then reach the controllers, and the controllers'
// buttons reach the transceiver as the instance's commands.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/utils/files.h"
#include "test/e2e/core_daemon_fixture.h"
#include "test/fakes/hc2/fake_hc2.h"
#include "test/fakes/hc3/fake_hc3.h"
#include "test/fakes/riri/fake_riri.h"
#include "test/support/closed_port.h"
#include "test/support/test_stores.h"

namespace zorian::testing {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using nlohmann::json;

// An icon the daemon ships: the template's icons must be in the catalogue
// for an export.
constexpr const char* kBuiltinIcon = "5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a03";

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

void ReplaceIcons(json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (key == "icon" && value.is_string())
        value = kBuiltinIcon;
      else
        ReplaceIcons(value);
    }
  } else if (j.is_array()) {
    for (auto& value : j) ReplaceIcons(value);
  }
}

// The name of the element whose message carries `command`.
std::string ElementWithCommand(const json& j, const std::string& command) {
  if (j.is_object()) {
    if (j.contains("msg") && j["msg"].is_string() &&
        j["msg"].get<std::string>().find(command) != std::string::npos && j.contains("name"))
      return j["name"].get<std::string>();
    for (const auto& [key, value] : j.items()) {
      auto found = ElementWithCommand(value, command);
      if (!found.empty()) return found;
    }
  } else if (j.is_array()) {
    for (const auto& value : j) {
      auto found = ElementWithCommand(value, command);
      if (!found.empty()) return found;
    }
  }
  return "";
}

class CoreDaemonControllersTest : public CoreDaemonFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hc2_.Start());
    riri_.AddAccount("energy", "riri-account-password");
    StartDaemon({.environment = {
                     {"ZORIAN_TRANSCEIVERRS485PORT", std::to_string(rs485_.port())},
                     {"ZORIAN_RIRIURL", riri_.URL()},
                     {"ZORIAN_FIBAROHC2LISTENPORT", std::to_string(ClosedPort())},
                     {"ZORIAN_FIBAROHC3LISTENPORT", std::to_string(ClosedPort())},
                 }});
    ASSERT_TRUE(WaitHealthy());
    token_ = Login();
    ASSERT_FALSE(token_.empty());
    instance_ = meter();
    ASSERT_NE(0, instance_);
  }

  // The RS485 meter of the fixtures, on a bus of its own, in a room.
  int meter() {
    json document = parse(
        utils::ReadFile(SourceDir() + "/test/fixtures/templates/rs485_meter.json").value_or(""));
    EXPECT_TRUE(document.is_object());
    ReplaceIcons(document);
    document["general"] = json::object();
    document["vendor"] = json::object();
    auto device = Call("POST", "/api/v1/device/from-json", document.dump(), token_);
    EXPECT_EQ(device.statusCode, 200) << device.body;
    const int deviceId = parse(device.body).value("deviceId", 0);
    EXPECT_EQ(Call("POST", "/api/v1/device/" + std::to_string(deviceId) + "/commit", "", token_)
                  .statusCode,
              200);
    auto bus =
        Call("POST", "/api/v1/hardware-bus",
             R"({"name":"Line 1","type":"rs485","properties":{"address":0,"portPath":"ttyUSB0",)"
             R"("baud":19200,"parity":"even","data":8,"stop":1,"terminator":true,)"
             R"("protocol":"modbusRTU","swapAB":false}})",
             token_);
    EXPECT_EQ(bus.statusCode, 201) << bus.body;
    json buses = parse(Call("GET", "/com/v1/hw-interface?interfaceType=rs485").body);
    if (!buses.is_array() || buses.empty()) return 0;
    auto made = Call("POST", "/api/v1/instance/create",
                     MeterInstanceRequest(deviceId, buses[0]["id"].get<int>()), token_);
    EXPECT_EQ(made.statusCode, 200) << made.body;
    return parse(made.body)["general"].value("instanceId", 0);
  }

  // Creates the controller over the user API; its ID.
  int controller(const std::string& type, json settings) {
    auto made = Call("POST", "/api/v1/controller/create",
                     json{{"type", type}, {"name", type}, {"settings", settings}}.dump(), token_);
    EXPECT_EQ(made.statusCode, 201) << made.body;
    json all = parse(Call("GET", "/api/v1/controller", "", token_).body);
    for (const auto& c : all)
      if (c.value("type", "") == type) return c.value("id", 0);
    ADD_FAILURE() << "no controller of type " << type << ": " << all.dump();
    return 0;
  }

  void exportTo(int controllerId, json params = json::object()) {
    auto made = Call("POST",
                     "/api/v1/controller/" + std::to_string(controllerId) + "/device/" +
                         std::to_string(instance_),
                     params.dump(), token_);
    EXPECT_EQ(made.statusCode, 201) << made.body;
  }

  httpclient::Response postPower(double value) {
    return Call(
        "POST", "/com/v1/instance/" + std::to_string(instance_) + "/output-value/power",
        json{{"value", value}, {"valueType", "number"}, {"timestamp", "2026-01-02T03:04:05.123Z"}}
            .dump());
  }

  std::string hc2Property(int device, const std::string& name) {
    auto record = hc2_.Device(device);
    if (!record || !(*record)["properties"].contains(name)) return "";
    const auto& value = (*record)["properties"][name];
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  std::string hc3View(int quickApp, const std::string& component, const std::string& property) {
    auto value = hc3_.ViewValue(quickApp, component, property);
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  // The commands the transceiver got for the instance.
  int commands(const std::string& name) {
    int n = 0;
    for (const auto& r : rs485_.requests())
      n += r.method == "POST" &&
           r.Path() == "/api/v1/instance/" + std::to_string(instance_) + "/command/" + name;
    return n;
  }

  TestHttpServer rs485_{
      [](const TestHttpRequest&, TestHttpConnection& c) { c.Respond("200 OK", "[]"); }};
  FakeHC2 hc2_;
  FakeHC3 hc3_;
  FakeRIRI riri_;
  std::string token_;
  int instance_ = 0;
};

TEST_F(CoreDaemonControllersTest, ValuesReachTheControllersAndTheirButtonsReachTheTransceiver) {
  const int hc2 = controller("fibaro-hc2", {{"ipAddress", hc2_.Address()},
                                            {"username", hc2_.Options().username},
                                            {"password", hc2_.Options().password}});
  const int hc3 = controller("fibaro-hc3", {{"ipAddress", hc3_.Address()},
                                            {"username", hc3_.Options().username},
                                            {"password", hc3_.Options().password}});
  const int riri = controller("riri", {{"username", "energy"},
                                       {"password", "riri-account-password"},
                                       {"buildingId", 7},
                                       {"interval", 1}});
  exportTo(hc2);
  exportTo(hc3);
  exportTo(riri, {{"ririValuesMap",
                   {{"tempOutside", {{"variableName", "power"}, {"transform", "_power / 10"}}}}}});
  ASSERT_EQ(1u, hc2_.DeviceIDs().size());
  ASSERT_EQ(1u, hc3_.QuickAppIDs().size());
  const int device = hc2_.DeviceIDs()[0];
  const int quickApp = hc3_.QuickAppIDs()[0];
  const std::string hc2Global = "zo_" + std::to_string(device) + "_power";
  const std::string hc3Global = "zo_" + std::to_string(quickApp) + "_power";

  // A value from the transceiver: global variables, the label (row 2) and
  // the slider (row 1, "_power/220") on both Fibaro controllers, and the
  // RIRI entry in the next frame.
  ASSERT_EQ(200, postPower(1234.5).statusCode);
  EXPECT_TRUE(Eventually([&] { return hc2_.GlobalVariables()[hc2Global] == "1234.5"; }))
      << hc2_.GlobalVariables()[hc2Global];
  EXPECT_TRUE(Eventually([&] { return hc2Property(device, "ui.Element2.value") != ""; }));
  EXPECT_EQ("P =  1234.5  W", hc2Property(device, "ui.Element2.value"));
  EXPECT_EQ("6", hc2Property(device, "ui.Element1.value"));
  EXPECT_TRUE(Eventually([&] { return hc3_.GlobalVariable(hc3Global) == "1234.5"; }));
  EXPECT_TRUE(Eventually([&] {
    return hc3View(quickApp, "label_value_2", "text") == "P =  1234.5  W";
  })) << hc3View(quickApp, "label_value_2", "text");
  EXPECT_TRUE(Eventually([&] { return hc3View(quickApp, "slider_1", "value") == "6"; }))
      << hc3View(quickApp, "slider_1", "value");
  EXPECT_TRUE(Eventually([&] {
    for (const auto& frame : riri_.Frames()) {
      json body = parse(frame.body);
      if (body.is_object() && body.contains("tempOutside") && body["tempOutside"].is_number() &&
          std::abs(body["tempOutside"].get<double>() - 123.45) < 1e-3)
        return true;
    }
    return false;
  })) << (riri_.Frames().empty() ? "no frame" : riri_.Frames().back().body);

  // A button on each Fibaro controller: the instance's command.
  auto record = hc2_.Device(device);
  ASSERT_TRUE(record);
  const std::string element = ElementWithCommand(*record, "setRelay");
  ASSERT_FALSE(element.empty()) << record->dump();
  ASSERT_TRUE(hc2_.PressButton(device, element));
  EXPECT_TRUE(Eventually([&] { return commands("setRelay") == 1; }));
  ASSERT_TRUE(hc3_.Press(quickApp, "button_0_0"));
  EXPECT_TRUE(Eventually([&] { return commands("setRelay") == 2; })) << commands("setRelay");
  // A slider moved on the HC2: the server reads its position from the HC2
  // with the controller's password, and sends the slider's command.
  ASSERT_TRUE(hc2_.MoveSlider(device, "Element1", 4));
  EXPECT_TRUE(Eventually([&] { return commands("setRelay") == 3; })) << commands("setRelay");
  bool mapped = false;
  for (const auto& r : rs485_.requests()) mapped |= r.body.find("880") != std::string::npos;
  EXPECT_TRUE(mapped);  // "_slider*220"

  EXPECT_EQ(Stop(SIGTERM), 0);
  EXPECT_NE(Output().find("daemon: terminated"), std::string::npos) << Output();
}

TEST_F(CoreDaemonControllersTest, ASilentControllerHoldsNoValueAndGetsTheNewest) {
  const int hc2 = controller("fibaro-hc2", {{"ipAddress", hc2_.Address()},
                                            {"username", hc2_.Options().username},
                                            {"password", hc2_.Options().password}});
  const int hc3 = controller("fibaro-hc3", {{"ipAddress", hc3_.Address()},
                                            {"username", hc3_.Options().username},
                                            {"password", hc3_.Options().password}});
  exportTo(hc2);
  exportTo(hc3);
  ASSERT_EQ(1u, hc2_.DeviceIDs().size());
  const int device = hc2_.DeviceIDs()[0];
  const int quickApp = hc3_.QuickAppIDs()[0];
  const std::string hc2Global = "zo_" + std::to_string(device) + "_power";
  const std::string hc3Global = "zo_" + std::to_string(quickApp) + "_power";

  // The HC2 holds every request that sets the global variable.
  hc2_.Fail("PUT", "/api/globalVariables/" + hc2Global, {FakeHC2Fault::Kind::Silence});
  auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= 40; ++i) {
    auto answer = postPower(100.0 * i);
    ASSERT_EQ(200, answer.statusCode) << answer.body;
  }
  // Every value got its answer while the HC2 held the first one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(1u, hc2_.Requests("PUT", "/api/globalVariables/" + hc2Global).size());
  // The HC3 is not held up by the HC2 and shows the last value: the average
  // of the last ten (3100 to 4000).
  EXPECT_TRUE(Eventually([&] { return hc3_.GlobalVariable(hc3Global) == "3550"; }))
      << hc3_.GlobalVariable(hc3Global).value_or("none");

  // Released, the HC2 gets the held value and then only the newest one.
  hc2_.ClearFaults();
  hc2_.Release();
  EXPECT_TRUE(Eventually([&] { return hc2_.GlobalVariables()[hc2Global] == "3550"; }))
      << hc2_.GlobalVariables()[hc2Global];
  EXPECT_LE(hc2_.Requests("PUT", "/api/globalVariables/" + hc2Global).size(), 2u);

  EXPECT_EQ(Stop(SIGTERM), 0);
  EXPECT_NE(Output().find("daemon: terminated"), std::string::npos) << Output();
}

// A controller that never answers is left at shutdown within its client's
// time limit; the daemon still ends cleanly.
TEST_F(CoreDaemonControllersTest, StopsWhileAControllerHoldsARequest) {
  const int hc2 = controller("fibaro-hc2", {{"ipAddress", hc2_.Address()},
                                            {"username", hc2_.Options().username},
                                            {"password", hc2_.Options().password}});
  exportTo(hc2);
  ASSERT_EQ(1u, hc2_.DeviceIDs().size());
  const std::string hc2Global = "zo_" + std::to_string(hc2_.DeviceIDs()[0]) + "_power";
  hc2_.Fail("PUT", "/api/globalVariables/" + hc2Global, {FakeHC2Fault::Kind::Silence});
  ASSERT_EQ(200, postPower(5).statusCode);
  ASSERT_TRUE(Eventually(
      [&] { return !hc2_.Requests("PUT", "/api/globalVariables/" + hc2Global).empty(); }));
  EXPECT_EQ(Stop(SIGTERM, 25s), 0);
  EXPECT_NE(Output().find("daemon: terminated"), std::string::npos) << Output();
  hc2_.Release();
}

}  // namespace
}  // namespace zorian::testing
