#include "test/e2e/field_gateway_fixture.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/pkg/utils/files.h"
#include "test/support/test_stores.h"

namespace zorian::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

}  // namespace

nlohmann::json ThermostatTemplate() {
  return ThermostatTemplate(SourceDir() + "/test/fixtures/templates/rs485_meter.json");
}

void FieldGatewayTest::StartCore(CoreDaemonOptions options) {
  StartDaemon(std::move(options));
  ASSERT_TRUE(WaitHealthy());
  token_ = Login();
  ASSERT_FALSE(token_.empty());
  ASSERT_EQ(User("POST", "/api/v1/section", R"({"name":"Ground floor"})").statusCode, 201);
  json sections = parse(User("GET", "/api/v1/section").body);
  ASSERT_TRUE(sections.is_array() && sections.size() == 1) << sections.dump();
  ASSERT_EQ(
      User("POST", "/api/v1/room", json{{"name", "Hall"}, {"sectionId", sections[0]["id"]}}.dump())
          .statusCode,
      201);
  sections = parse(User("GET", "/api/v1/section").body);
  ASSERT_EQ(sections[0]["rooms"].size(), 1u) << sections.dump();
  roomId_ = sections[0]["rooms"][0]["id"].get<int>();
}

bool FieldGatewayTest::Eventually(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

httpclient::Response FieldGatewayTest::User(const std::string& method, const std::string& path,
                                            const std::string& body) {
  return Call(method, path, body, token_);
}

int FieldGatewayTest::AddTemplate(const json& document) {
  auto device = User("POST", "/api/v1/device/from-json", document.dump());
  EXPECT_EQ(device.statusCode, 200) << device.body;
  json made = parse(device.body);
  if (!made.is_object() || !made.contains("deviceId")) {
    ADD_FAILURE() << "no device id: " << device.body;
    return 0;
  }
  const int id = made["deviceId"].get<int>();
  auto committed = User("POST", "/api/v1/device/" + std::to_string(id) + "/commit");
  EXPECT_EQ(committed.statusCode, 200) << committed.body;
  return id;
}

namespace {

int busIdWhere(const json& buses, const std::function<bool(const json&)>& match) {
  if (!buses.is_array()) return 0;
  for (const auto& bus : buses)
    if (match(bus)) return bus["id"].get<int>();
  return 0;
}

}  // namespace

int FieldGatewayTest::SetDefaultRS485Bus(const json& properties) {
  json bus = {{"id", 0},
              {"name", "Default RS485"},
              {"type", "rs485"},
              {"properties",
               {{"address", 0},
                {"portPath", "onboard"},
                {"baud", 19200},
                {"parity", "N"},
                {"data", 8},
                {"stop", 1},
                {"terminator", true},
                {"protocol", "modbusRTU"},
                {"swapAB", false}}}};
  for (const auto& [key, value] : properties.items()) bus["properties"][key] = value;
  auto answer = User("PUT", "/api/v1/hardware-bus/default-rs485", bus.dump());
  EXPECT_EQ(answer.statusCode, 200) << answer.body;
  json buses = parse(Call("GET", "/com/v1/hw-interface?interfaceType=rs485").body);
  int id = busIdWhere(buses, [](const json& b) { return b.value("isLocal", false); });
  EXPECT_NE(id, 0) << buses.dump();
  return id;
}

int FieldGatewayTest::AddDALIBus(int moduleAddress) {
  json bus = {{"name", "DALI line"},
              {"type", "dali"},
              {"properties",
               {{"address", moduleAddress},
                {"portPath", ""},
                {"baud", 0},
                {"parity", ""},
                {"data", 0},
                {"stop", 0},
                {"terminator", false},
                {"protocol", "dali"},
                {"swapAB", false}}}};
  auto answer = User("POST", "/api/v1/hardware-bus", bus.dump());
  EXPECT_EQ(answer.statusCode, 201) << answer.body;
  json buses = parse(Call("GET", "/com/v1/hw-interface?interfaceType=dali").body);
  int id = busIdWhere(buses, [moduleAddress](const json& b) {
    return b["properties"].value("address", -1) == moduleAddress;
  });
  EXPECT_NE(id, 0) << buses.dump();
  return id;
}

int FieldGatewayTest::AddInstance(int deviceId, std::optional<int> busId,
                                  const std::string& connector, const json& settings,
                                  const std::string& name) {
  json create{{"deviceId", deviceId},       {"name", name},
              {"modelName", "RT-1"},        {"roomId", roomId_},
              {"connectorType", connector}, {"connectorSettings", {{connector, settings}}}};
  if (busId) create["busId"] = *busId;
  auto made = User("POST", "/api/v1/instance/create", create.dump());
  EXPECT_EQ(made.statusCode, 200) << made.body;
  json body = parse(made.body);
  if (!body.is_object() || !body.contains("general")) return 0;
  return body["general"]["instanceId"].get<int>();
}

int FieldGatewayTest::AddDALILight(int busId, int shortAddress, const std::string& name) {
  json create{{"name", name},      {"busId", busId},
              {"roomId", roomId_}, {"daliDeviceType", "device"},
              {"dimmable", true},  {"address", shortAddress}};
  auto made = User("POST", "/api/v1/instance/create-dali", create.dump());
  EXPECT_EQ(made.statusCode, 200) << made.body;
  json body = parse(made.body);
  if (!body.is_object() || !body.contains("general")) return 0;
  return body["general"]["instanceId"].get<int>();
}

void FieldGatewayTest::ChangeConfiguration(int id, const std::function<void(json&)>& change) {
  json instance = parse(Call("GET", "/com/v1/instance/" + std::to_string(id)).body);
  ASSERT_TRUE(instance.is_object() && instance.contains("configuration")) << instance.dump();
  json configuration = instance["configuration"];
  change(configuration);
  auto answer = User("PUT", "/api/v1/instance/" + std::to_string(id) + "/configuration",
                     configuration.dump());
  ASSERT_LT(answer.statusCode, 300) << answer.body;
}

httpclient::Response FieldGatewayTest::Command(int id, const std::string& name,
                                               const json& params) {
  return User("PUT", "/api/v1/instance/" + std::to_string(id) + "/command/" + name,
              json{{"params", params}}.dump());
}

std::optional<double> FieldGatewayTest::InfluxLast(int id, const std::string& variable) {
  auto influx = TestInflux();
  auto client = httpclient::NewClient({.timeout = 5s});
  // Both values are the test's own: an integer and a fixed name.
  std::string q = "SELECT variableValue FROM variable WHERE instanceID='" + std::to_string(id) +
                  "' AND variableName='" + variable + "' ORDER BY time DESC LIMIT 1";
  httpclient::Request query{.method = "GET",
                            .url = influx.url +
                                   "/query?db=" + httpclient::QueryEscape(InfluxDbName()) +
                                   "&q=" + httpclient::QueryEscape(q)};
  query.basicAuth = httpclient::BasicAuth{influx.user, influx.password};
  auto answer = client->Do(query);
  if (!answer || answer->statusCode != 200) return std::nullopt;
  json series = parse(answer->body)["results"][0]["series"];
  if (!series.is_array() || series.empty()) return std::nullopt;
  const json& value = series[0]["values"][0][1];
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<double> FieldGatewayTest::ApiLast(int id, const std::string& variable) {
  auto recent = User("GET", "/api/v1/instance/" + std::to_string(id) + "/recent-variables");
  if (recent.statusCode != 200) return std::nullopt;
  json variables = parse(recent.body);
  if (!variables.is_object() || !variables.contains(variable)) return std::nullopt;
  const json& value = variables[variable]["value"];
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

::testing::AssertionResult FieldGatewayTest::WaitStored(int id, const std::string& variable,
                                                        double want,
                                                        std::chrono::milliseconds limit) {
  std::optional<double> influx, api;
  bool stored = Eventually(
      [&] {
        influx = InfluxLast(id, variable);
        api = ApiLast(id, variable);
        return influx == want && api == want;
      },
      limit);
  if (stored) return ::testing::AssertionSuccess();
  auto show = [](const std::optional<double>& v) {
    return v ? std::to_string(*v) : std::string("nothing");
  };
  return ::testing::AssertionFailure()
         << "instance " << id << " " << variable << ": wanted " << want << ", InfluxDB has "
         << show(influx) << ", /api/v1 has " << show(api);
}

int FieldGatewayTest::StateOf(int id) {
  json instance = parse(User("GET", "/api/v1/instance/" + std::to_string(id)).body);
  if (!instance.is_object() || !instance.contains("activeState")) return -100;
  return instance["activeState"].value("id", -100);
}

::testing::AssertionResult FieldGatewayTest::WaitState(int id, int want,
                                                       std::chrono::milliseconds limit) {
  int last = -100;
  if (Eventually(
          [&] {
            last = StateOf(id);
            return last == want;
          },
          limit))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "instance " << id << " stayed in state " << last << ", wanted " << want;
}

std::unique_ptr<FakeRTUSlave> FieldGatewayTest::StartRTUSlave(std::set<uint8_t> slaveIDs) {
  auto slave = FakeRTUSlave::Start(RunDir() + "/rtu", std::move(slaveIDs));
  if (!slave) {
    ADD_FAILURE() << "RTU slave: " << slave.error().message();
    return nullptr;
  }
  fs::create_directories(SimulationDir() + "/dev");
  fs::remove(SimulationDir() + "/dev/ttyAMA0");
  fs::create_symlink((*slave)->DevicePath(), SimulationDir() + "/dev/ttyAMA0");
  return std::move(*slave);
}

void FieldGatewayTest::WriteDALIPopulation(const std::string& text) {
  std::ofstream(SimulationDir() + "/dali.json") << text;
}

std::vector<std::string> FieldGatewayTest::DALIFrames() {
  std::istringstream in(utils::ReadFile(SimulationDir() + "/dali-frames.log").value_or(""));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::map<std::string, std::string> FieldGatewayTest::TrafficLogs() {
  std::map<std::string, std::string> logs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(LogDir() + "/hardware", ec))
    logs[entry.path().filename().string()] = utils::ReadFile(entry.path().string()).value_or("");
  return logs;
}

}  // namespace zorian::testing
