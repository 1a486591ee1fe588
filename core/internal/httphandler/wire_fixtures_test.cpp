// The InstanceDTO of one instance per connector, as GET /com/v1/instance/{id}
// writes it: the records the transceiver suites feed their fake core.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/httphandler/golden_support.h"
#include "core/internal/httphandler/instance_handler.h"
#include "core/internal/httphandler/route_test_support.h"
#include "test/mocks/mock_instance_service.h"

namespace zorian::httphandler {
namespace {

using routetest::ReadFixture;
using ::testing::Return;

// Uses EXPECT because ASSERT needs a function returning void. A template that fails to decode is
// reported with its path and replaced by an empty one, so the caller can carry on without
// dereferencing an error.
DeviceTemplate TemplateFrom(const std::string& path) {
  auto t = DecodeDeviceTemplate(ReadFixture(path));
  EXPECT_TRUE(t) << path << ": " << (t ? "" : t.error().message());
  return t ? *t : DeviceTemplate{};
}

// Reads the templates from the embedded device folder of the source tree, so an edit to one of
// those files can change the golden records as well.
DeviceTemplate DALITemplate(const char* file) {
  return TemplateFrom(std::string(ZORIAN_SOURCE_DIR) + "/core/internal/embedded/devices/dali/" +
                      file);
}

DeviceTemplate TemplateText(const char* text) {
  auto t = DecodeDeviceTemplate(text);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? *t : DeviceTemplate{};
}

// The test never talks to such a device; it only decodes this template and writes it out again.
// Its parts still fit together: a reply "STATUS ON" matches the regex with ON in the group,
// transformCode maps ON to 1, and 1 is the trigger of state 1. In the raw string \r\n and \" stay
// as backslash pairs for the JSON parser to resolve.
const char* kTCPRawTemplate = R"json({
  "schemaVersion": "v1.0", "templateUUID": "3c0f5b1e-8a61-4d7c-9e2a-5b4c3d2e1f00", "deviceName": "Raw TCP relay box",
  "states": [{"stateId": 0, "description": {"en": "Off"}, "icon": "relay-off", "trigger": {"variables": ["relay"], "code": "_relay == 0"}},
             {"stateId": 1, "description": {"en": "On"}, "icon": "relay-on", "trigger": {"variables": ["relay"], "code": "_relay == 1"}}],
  "inputValues": {"status": {}},
  "outputValues": {"relay": {"type": "number", "transform": {"components": ["status"], "transformCode": "_status == \"ON\" ? 1 : 0"}}},
  "commands": {"switch": {"connectors": {"tcpRaw": {"type": "normal", "params": ["ON"], "query": "setRelay"}}}},
  "variables": {"relay": {"name": {"en": "Relay"}, "aggregationType": "single", "outputValue": "relay", "defaultInterval": 5000}},
  "connectors": {"tcpRaw": {"settings": {"port": {"default": 4001}}, "queries": {
    "readStatus": {"scheduled": true, "minimalInterval": 1000, "inputValues": [{"inputValue": "status", "transform": "_response"}],
                   "message": ["GET STATUS\r\n"], "responseRegex": "STATUS (ON|OFF)"},
    "setRelay": {"scheduled": false, "minimalInterval": 0, "inputValues": null, "message": ["SET ", "${0}", "\r\n"], "responseRegex": ""}}}}
})json";

// Mixes null, empty objects and empty strings on purpose-built queries, so the round trip covers
// each of these spellings. The placeholder ${station} belongs to the "station" parameter that
// Fixtures sets on the instance, and the two names must stay the same.
const char* kTCPHTTPTemplate = R"json({
  "schemaVersion": "v1.0", "templateUUID": "7d2e4f60-1b3a-4c5d-8e9f-0a1b2c3d4e5f", "deviceName": "HTTP weather station",
  "states": [{"stateId": 0, "description": {"en": "Online"}, "icon": "weather", "trigger": {"variables": null, "code": ""}}],
  "inputValues": {"temperature": {}},
  "outputValues": {"temperature": {"type": "number", "unit": "°C", "precision": 1, "transform": {"components": ["temperature"], "transformCode": "_temperature"}}},
  "commands": {"reset": {"connectors": {"tcpHTTP": {"type": "normal", "params": null, "query": "reset"}}}},
  "variables": {"temperature": {"name": {"en": "Temperature"}, "aggregationType": "average", "outputValue": "temperature", "defaultFrameSize": 6, "defaultInterval": 10000}},
  "connectors": {"tcpHTTP": {"settings": {}, "params": null, "queries": {
    "readTemperature": {"scheduled": true, "minimalInterval": 10000, "inputValues": [{"inputValue": "temperature", "transform": "JSON(_response, \"t\")"}],
                        "method": "GET", "url": "/api/current", "absoluteUrl": false, "contentType": "", "searchParams": {"station": "${station}"},
                        "body": "", "headers": {"Accept": "application/json"}},
    "reset": {"scheduled": false, "minimalInterval": 0, "inputValues": null, "method": "POST", "url": "/api/reset", "absoluteUrl": false,
              "contentType": "application/json", "searchParams": null, "body": "{\"hard\":false}", "headers": null}}}}
})json";

// Fills what all connectors share. The room is set on the instance and again in its configuration,
// and both must name the same one for the record to agree with itself.
model::Instance Base(int32_t id, DeviceTemplate t, int32_t state) {
  model::Instance i;
  i.ID = id;
  i.RoomID = 2;
  // Has to read the UUID before t is moved from below. A template without one gives an instance
  // with no DeviceUUID rather than an empty string.
  i.DeviceUUID = t.TemplateUUID.empty() ? std::nullopt : std::optional<std::string>(t.TemplateUUID);
  i.StateID = state;
  i.Device = std::move(t);
  i.Configuration.RoomID = 2;
  return i;
}

model::Instance DALIInstance(int32_t id, const char* file, const char* name, uint16_t address) {
  model::Instance i = Base(id, DALITemplate(file), 0);
  // The bus number 2 is held in three places, here, in the configuration and in the connector
  // settings; change them together.
  i.HardwareBusID = 2;
  i.Configuration.ActiveConnector = connector_type::DALI;
  i.Configuration.Name = name;
  i.Configuration.BusID = 2;
  i.Configuration.ConnectorSettings.DALI = ConnectorSettingsDALI{{address}, 2};
  i.Configuration.Variables["level"] = InstanceConfigurationVariable{0, 0, 1};
  return i;
}

// The instance plays two parts: it is what the mock returns and what the decoded answer is
// compared with. The file names the golden record.
struct Fixture {
  const char* file;
  model::Instance instance;
};

// Builds one record for each DALI kind and each TCP connector. The IDs, 21 to 23 and 31 to 33,
// must stay distinct because the test's mock expectations are matched by ID.
std::vector<Fixture> Fixtures() {
  std::vector<Fixture> out;
  out.push_back(
      {"instance_dali_device.json", DALIInstance(21, "light_dimmable.json", "Hall light", 17)});
  // The same builder serves a group; only the template and the number passed as address differ,
  // here 3 against 17 for the single light.
  out.push_back(
      {"instance_dali_group.json", DALIInstance(22, "group_dimmable.json", "Corridor lights", 3)});
  out.push_back({"instance_dali_scene_controller.json",
                 DALIInstance(23, "scene_controller.json", "Scenes", 0)});

  // This template comes from the test fixtures, not from the embedded devices.
  model::Instance modbusTCP =
      Base(31, TemplateFrom(std::string(ZORIAN_FIXTURE_DIR) + "/templates/rs485_meter.json"), 0);
  modbusTCP.Configuration.ActiveConnector = connector_type::TCPModbusTCP;
  modbusTCP.Configuration.Name = "Meter over TCP";
  modbusTCP.Configuration.ModelName = "EM340-DIN.AV2.3.X.S1.X";
  modbusTCP.Configuration.ConnectorSettings.TCPModbusTCP =
      ConnectorSettingsTCPModbusTCP{{"192.168.1.40", 502, 1}};
  modbusTCP.Configuration.Variables["power"] = InstanceConfigurationVariable{2000, 0, 1};
  out.push_back({"instance_tcp_modbus_tcp.json", modbusTCP});

  // The one instance that is not in state 0: 1 is the "On" state of the template, so a state lost
  // on the way would show in the golden file.
  model::Instance raw = Base(32, TemplateText(kTCPRawTemplate), 1);
  raw.Configuration.ActiveConnector = connector_type::TCPRaw;
  raw.Configuration.Name = "Relay box";
  raw.Configuration.ConnectorSettings.TCPRaw = ConnectorSettingsTCPRaw{{"192.168.1.41", 4001}};
  // The 5000 repeats the template's defaultInterval for "relay", as the port above repeats its
  // default of 4001.
  raw.Configuration.Variables["relay"] = InstanceConfigurationVariable{5000, 0, 1};
  out.push_back({"instance_tcp_raw.json", raw});

  model::Instance http = Base(33, TemplateText(kTCPHTTPTemplate), 0);
  http.Configuration.ActiveConnector = connector_type::TCPHTTP;
  http.Configuration.Name = "Weather";
  ConnectorSettingsTCPHttp settings{{"http://192.168.1.42", 8080}, {}};
  // The parameter map starts empty and is filled by key, the value being wrapped as a Dynamic.
  settings.Parameters["station"] = Dynamic("roof");
  http.Configuration.ConnectorSettings.TCPHTTP = settings;
  // Here 10000 and 6 repeat the template's defaultInterval and defaultFrameSize, and 60000 is
  // their product. It is the only variable here with a middle value other than 0.
  http.Configuration.Variables["temperature"] = InstanceConfigurationVariable{10000, 60000, 6};
  out.push_back({"instance_tcp_http.json", http});
  return out;
}

// Each instance goes from the mock through the handler to JSON, is compared with its golden file,
// and is then decoded and compared with the original. The first comparison catches a changed wire
// format, the second a value that is written but not read back.
TEST(WireFixtures, InstancePerConnector) {
  auto service = std::make_shared<::testing::NiceMock<testing::MockInstanceService>>();
  webserver::RouterDeps deps;
  deps.instances = service.get();
  routetest::RouteHarness harness(deps);
  // Gives any instance an empty controller list. ON_CALL sets only the answer and does not require
  // the call to happen.
  ON_CALL(*service, GetControllerInstanceXrefByInstanceID(::testing::_))
      .WillByDefault(Return(std::vector<model::ControllerInstanceXref>{}));
  for (const auto& f : Fixtures()) {
    SCOPED_TRACE(f.file);
    // Set inside the loop, so every request has its own expectation and the handler must load the
    // instance exactly once.
    EXPECT_CALL(*service, GetInstanceByID(f.instance.ID)).WillOnce(Return(f.instance));
    auto a = harness.Call("GET", "/com/v1/instance/" + std::to_string(f.instance.ID), "", "");
    // Stops the whole test, not just this pass, since an error body would make the later checks
    // meaningless.
    ASSERT_EQ(a.status, 200) << a.body;
    routetest::ExpectGolden(f.file, a.body);
    dto::InstanceDTO decoded;
    ASSERT_TRUE(dto::FromJson(a.Json(), decoded));
    // Only the template and the configuration are compared after decoding; room, state and the
    // other outer fields are left to the golden file.
    EXPECT_EQ(decoded.Device.Template, f.instance.Device);
    EXPECT_EQ(decoded.Configuration, f.instance.Configuration);
  }
}

}  // namespace
}  // namespace zorian::httphandler
