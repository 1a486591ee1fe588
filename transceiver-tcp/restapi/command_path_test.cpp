// A command's whole path in the TCP daemon: the REST API, the dispatcher,
// the Modbus TCP service and a Modbus TCP slave on loopback, with the fake
// core serving the instance.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pkg/loopbackclient/client.h"
#include "test/fakes/core/fake_core.h"
#include "test/fakes/modbus/fake_tcp_slave.h"
#include "transceiver-common/coreclient/zorian_service_impl.h"
#include "transceiver-common/lifecycle/cancel_token.h"
#include "transceiver-tcp/dispatcher/dispatcher_service_impl.h"
#include "transceiver-tcp/restapi/api_server.h"
#include "transceiver-tcp/services/connector_services.h"

namespace zorian::tcp {
namespace {

using nlohmann::json;

// Instance 31 on the slave at `port`: "readMeter" reads input registers
// 100..113, "setLimit" writes holding register 1500. No variable is
// configured, so nothing polls by itself.
json Instance(int port) {
  // The fixture is edited in place, so whatever is not set here, such as the active connector,
  // keeps the fixture's value.
  auto instance = json::parse(testing::WireFixture("instance_tcp_modbus_tcp.json"));
  instance["configuration"]["connectorSettings"]["tcpModbusTCP"]["settings"] = {
      {"address", "127.0.0.1"}, {"port", port}, {"slaveId", 1}};
  instance["configuration"]["variables"] = json::object();
  auto& tcp = instance["device"]["connectors"]["tcpModbusTCP"]["queries"];
  tcp["readPower"]["register"] = 100;
  // The transforms name registers by absolute address: with 150 in register 112 and 2301 in
  // register 100, powerRaw is 150 and voltageRaw 2301. nlohmann makes an object of a brace list
  // whose elements are all pairs starting with a string, and an array of other lists, so this is
  // an array of two objects.
  tcp["readPower"]["inputValues"] = {{{"inputValue", "powerRaw"}, {"transform", "_112"}},
                                     {{"inputValue", "voltageRaw"}, {"transform", "_100"}}};
  // json::array() is spelled out because empty braces would become null. Function 6 is Modbus's
  // write of a single holding register, hence the count of 1.
  tcp["writeLimit"] = {{"scheduled", false}, {"minimalInterval", 0}, {"inputValues", json::array()},
                       {"function", 6},      {"register", 1500},     {"registersCount", 1}};
  // The URL carries the command's name and this table leads from it to the query: readMeter runs
  // readPower, setLimit runs writeLimit.
  auto& commands = instance["device"]["commands"];
  commands["readMeter"] = {{"connectors", {{"tcpModbusTCP", {{"query", "readPower"}}}}}};
  commands["setLimit"] = {
      {"connectors", {{"tcpModbusTCP", {{"type", "normal"}, {"query", "writeLimit"}}}}}};
  return instance;
}

class CommandPathTest : public ::testing::Test {
 protected:
  // The slave starts first because its port goes into the instance that the fake core hands out,
  // and the server starts last, when the core's answers are in place.
  void SetUp() override {
    auto slave = testing::FakeTCPSlave::Start();
    ASSERT_TRUE(slave) << slave.error().message();
    slave_ = std::move(*slave);
    core_.Answer("GET", "/com/v1/instance/31", 200, Instance(slave_->Port()).dump());
    core_.Answer("PUT", "/com/v1/instance/31/state", 200, "");
    core_.Answer("POST", "/com/v1/instance/31/output-value/power", 200, "");
    core_.Answer("POST", "/com/v1/instance/31/output-value/voltage", 200, "");
    ASSERT_TRUE(server_.Listen());
  }

  loopback::Response Send(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    loopback::Request request{.method = method,
                              .host = "127.0.0.1",
                              .port = server_.Port(),
                              .target = target,
                              .body = body};
    request.headers.Set("Content-Type", "application/json");
    auto response = client_->Do(request);
    EXPECT_TRUE(response.has_value()) << response.error().message();
    return response.value_or(loopback::Response{});
  }

  // Declared in order of dependency: core_service_ is built from members above it, dispatcher_
  // from core_service_ and the three services, server_ from dispatcher_. C++ destroys members in
  // reverse, so the server goes before the dispatcher and the dispatcher before what it uses. Keep
  // this order when adding members.
  std::unique_ptr<testing::FakeTCPSlave> slave_;
  testing::FakeCore core_;
  std::unique_ptr<loopback::Client> client_ = loopback::NewClient();
  transceiver::RealSleeper sleeper_;
  transceiver::CancelToken cancel_;
  transceiver::ZorianServiceImpl core_service_{core_.BaseURL(), *client_, sleeper_, cancel_};
  std::unique_ptr<ConnectorService> modbus_ = NewModbusService();
  std::unique_ptr<ConnectorService> raw_ = NewRAWService();
  std::unique_ptr<ConnectorService> http_ = NewHTTPService();
  DispatcherServiceImpl dispatcher_{core_service_, {*modbus_, *raw_, *http_}};
  APIServer server_{0, dispatcher_};
};

// The steps form one sequence and cannot be reordered: a command before the reload must fail, the
// reload makes the instance known, and the read and the writes then depend on it.
TEST_F(CommandPathTest, ReloadThenReadAndWriteThroughTheSlave) {
  slave_->SetInputRegister(100, 2301);
  slave_->SetInputRegister(112, 150);
  // The id is well formed but instance 31 has not been loaded yet, so the failure comes from the
  // dispatcher and is a 500, not a 400.
  EXPECT_EQ(Send("POST", "/api/v1/instance/31/command/readMeter", "{}").status, 500);

  auto reload = Send("PUT", "/api/v1/instance/31/reload");
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(reload.body, "{\"status\":\"ok\"}\n");

  auto read = Send("POST", "/api/v1/instance/31/command/readMeter", "{}");
  ASSERT_EQ(read.status, 200) << read.body;
  std::map<std::string, json> values;
  // The parsed answer gets a name so that it lives through the loop; ranging over a subscript of
  // the temporary would, before C++23, leave a reference into a destroyed object.
  const json answer = json::parse(read.body);
  for (const auto& value : answer["inputValues"]) {
    values[value["Name"]] = value["Value"]["Value"];
  }
  // Collected by name, so the check does not depend on the order of the values in the answer.
  EXPECT_EQ(values, (std::map<std::string, json>{{"powerRaw", 150}, {"voltageRaw", 2301}}));
  // The values travel on to the core as output values.
  ASSERT_TRUE(core_.WaitForRequests("POST", "/com/v1/instance/31/output-value/voltage", 1));
  // The raw 2301 reaches the core as 230.1, while the command's answer above shows it unscaled.
  // The wait before this check is needed because PerformQuery passes its results on from a
  // separate thread, so the HTTP answer can arrive first.
  EXPECT_EQ(
      json::parse(
          core_.Requests("POST", "/com/v1/instance/31/output-value/voltage").front().body)["value"],
      230.1);

  auto write = Send("POST", "/api/v1/instance/31/command/setLimit", "{\"params\":[7]}");
  EXPECT_EQ(write.status, 200) << write.body;
  // Read from the slave itself, so the write is proved at the device and not only by the status.
  EXPECT_EQ(slave_->HoldingRegister(1500), 7);

  // A slave that answers with an exception fails the command.
  slave_->Push({.fault = testing::FakeTCPSlave::Fault::Exception, .exceptionCode = 2});
  // Apart from the value, the request equals the one that succeeded, so the 500 is down to the
  // slave's exception.
  auto failed = Send("POST", "/api/v1/instance/31/command/setLimit", "{\"params\":[8]}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(json::parse(failed.body)["error"].is_string()) << failed.body;
  // Stops the dispatcher while the services, the fake core and the slave all still exist, rather
  // than leaning on destruction order.
  dispatcher_.Stop();
}

}  // namespace
}  // namespace zorian::tcp
