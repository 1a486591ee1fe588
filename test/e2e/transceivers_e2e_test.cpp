// The three transceiver daemons against the real core on a simulated
// gateway: a value from a field device of ours to InfluxDB and the user API,
// a command from the user API to the device's registers or frames, changes
// made over the user API reaching the daemons, and device states.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>

#include "core/pkg/httpclient/test_http_server.h"
#include "test/e2e/field_gateway_fixture.h"
#include "test/fakes/modbus/fake_tcp_slave.h"
#include "test/fakes/rawtcp/fake_raw_peer.h"
#include "test/support/closed_port.h"

namespace zorian::testing {
namespace {
using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using nlohmann::json;
using Fault = FakeRTUSlave::Fault;

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

json rtuSettings(int slaveId) {
  return {{"settings",
           {{"speed", 19200},
            {"parity", "N"},
            {"data", 8},
            {"stop", 1},
            {"terminator", false},
            {"slaveId", slaveId}}}};
}

void setFloat(FakeRTUSlave& slave, uint16_t reg, float value) {
  auto [high, low] = Float32Registers(value);
  slave.SetHoldingRegister(reg, high);
  slave.SetHoldingRegister(reg + 1, low);
}

// Requests heard for one slave address since `from`.
size_t requestsFor(FakeRTUSlave& slave, uint8_t address, size_t from = 0) {
  auto requests = slave.Requests();
  return std::count_if(requests.begin() + std::min(from, requests.size()), requests.end(),
                       [address](const auto& frame) { return frame[0] == address; });
}

class RS485EndToEndTest : public FieldGatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartCore());
    slave_ = StartRTUSlave({7, 8});
    ASSERT_TRUE(slave_);
    setFloat(*slave_, 100, 12.5f);  // 4148 0000
    slave_->SetHoldingRegister(200, 20);
    StartTransceiver(Transceiver::RS485);
    ASSERT_TRUE(WaitTransceiverReady(Transceiver::RS485));
    busId_ = SetDefaultRS485Bus();
    deviceId_ = AddTemplate(ThermostatTemplate());
  }

  std::unique_ptr<FakeRTUSlave> slave_;
  int busId_ = 0;
  int deviceId_ = 0;
};

// The default bus as the user sets it is stored and handed to the daemon in
// the serial layer's words, and a register pair holding 4148 0000 arrives
// as 12.5 in InfluxDB and on /api/v1; the frames reach the core's
// bus-traffic log.
TEST_F(RS485EndToEndTest, RegisterPairBecomesTheStoredValueAndFramesAreLogged) {
  json bus = parse(Call("GET", "/com/v1/hw-interface/" + std::to_string(busId_)).body);
  EXPECT_EQ(bus["properties"]["parity"], "N") << bus.dump();
  EXPECT_EQ(bus["properties"]["portPath"], "onboard") << bus.dump();
  EXPECT_EQ(bus["name"], "Default RS485") << bus.dump();

  const int id = AddInstance(deviceId_, busId_, "rs485ModbusRTU", rtuSettings(7), "Hall");
  EXPECT_TRUE(WaitStored(id, "temperature", 12.5));
  EXPECT_TRUE(WaitStored(id, "setpoint", 20));
  EXPECT_TRUE(WaitState(id, 0));

  // Function 3 from register 100, two registers, to slave 7.
  std::map<std::string, std::string> logs;
  std::string name;
  EXPECT_TRUE(Eventually([&] {
    logs = TrafficLogs();
    for (const auto& [file, text] : logs) {
      std::string lower = text;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (file.rfind("rs485-", 0) == 0 && lower.find("07 03 00 64 00 02") != std::string::npos &&
          lower.find("-->") != std::string::npos && lower.find("<--") != std::string::npos) {
        name = file;
        return true;
      }
    }
    return false;
  })) << "bus-traffic logs: "
      << json(logs).dump();
  EXPECT_EQ(name, "rs485-" + std::to_string(busId_) + "-(Default-RS485).log");
}

// A command's parameter lands in the slave's register and comes back as the
// stored value; an update command reads, adds and writes; a parameter the
// daemon refuses gives the caller an error and leaves the register alone.
TEST_F(RS485EndToEndTest, CommandsReachTheRegistersAndComeBackAsValues) {
  const int id = AddInstance(deviceId_, busId_, "rs485ModbusRTU", rtuSettings(7), "Hall");
  ASSERT_TRUE(WaitStored(id, "setpoint", 20));

  auto set = Command(id, "setSetpoint", json::array({42}));
  EXPECT_EQ(set.statusCode, 200) << set.body;
  EXPECT_EQ(slave_->HoldingRegister(200), 42);
  EXPECT_TRUE(WaitStored(id, "setpoint", 42));

  auto bump = Command(id, "bumpSetpoint", json::array({5}));
  EXPECT_EQ(bump.statusCode, 200) << bump.body;
  EXPECT_EQ(slave_->HoldingRegister(200), 47);
  EXPECT_TRUE(WaitStored(id, "setpoint", 47));

  auto refused = Command(id, "setSetpoint", json::array({70000}));
  EXPECT_GE(refused.statusCode, 400) << refused.body;
  EXPECT_NE(refused.body.find("transceiver response"), std::string::npos) << refused.body;
  EXPECT_EQ(slave_->HoldingRegister(200), 47);

  auto unknown = Command(id, "openWindow", nullptr);
  EXPECT_GE(unknown.statusCode, 400) << unknown.body;
}

// A slave that answers noise, then one that is switched off, shows the
// instance offline (-1) in the core; answering again brings it back to 0.
TEST_F(RS485EndToEndTest, SlaveAnsweringGarbageOrOffIsOfflineThenBack) {
  const int id = AddInstance(deviceId_, busId_, "rs485ModbusRTU", rtuSettings(7), "Hall");
  ASSERT_TRUE(WaitStored(id, "temperature", 12.5));
  ASSERT_TRUE(WaitState(id, 0));

  // Noise for a second of polls: long enough for the state to be seen
  // between two reads of it, also on a loaded machine.
  for (int i = 0; i < 10; ++i) slave_->Push({.fault = Fault::Garbage});
  EXPECT_TRUE(WaitState(id, -1));
  EXPECT_TRUE(WaitState(id, 0));

  // Off: no answer at all, until the daemon's read time runs out.
  slave_->Push({.fault = Fault::Silence});
  EXPECT_TRUE(WaitState(id, -1));
  setFloat(*slave_, 100, 13.25f);
  EXPECT_TRUE(WaitState(id, 0));
  EXPECT_TRUE(WaitStored(id, "temperature", 13.25));
}

// Edits made over /api/v1 reach the daemon: a bus setting the serial layer
// refuses takes every instance offline until it is put right; a new slave
// address is polled from then on; a deleted instance is polled no more.
TEST_F(RS485EndToEndTest, EditedBusAndInstanceArePolledWithTheNewSettingsAndDeletedOnesNot) {
  const int id = AddInstance(deviceId_, busId_, "rs485ModbusRTU", rtuSettings(7), "Hall");
  ASSERT_TRUE(WaitStored(id, "temperature", 12.5));
  ASSERT_TRUE(WaitState(id, 0));

  SetDefaultRS485Bus({{"baud", 12345}});
  EXPECT_TRUE(WaitState(id, -1));
  EXPECT_TRUE(WaitForTransceiverOutput(Transceiver::RS485, "unsupported baud rate 12345"));
  SetDefaultRS485Bus();
  EXPECT_TRUE(WaitState(id, 0));

  ASSERT_NO_FATAL_FAILURE(ChangeConfiguration(id, [](json& configuration) {
    configuration["connectorSettings"]["rs485ModbusRTU"]["settings"]["slaveId"] = 8;
  }));
  EXPECT_TRUE(Eventually([&] { return requestsFor(*slave_, 8) > 2; }));
  // Once slave 8 is polled, slave 7 is not any more.
  size_t mark = slave_->Requests().size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(requestsFor(*slave_, 7, mark), 0u);
  setFloat(*slave_, 100, 30.5f);
  EXPECT_TRUE(WaitStored(id, "temperature", 30.5));

  auto deleted = User("DELETE", "/api/v1/instance/" + std::to_string(id));
  EXPECT_LT(deleted.statusCode, 300) << deleted.body;
  // A poll already under way may still finish.
  std::this_thread::sleep_for(400ms);
  mark = slave_->Requests().size();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(slave_->Requests().size(), mark);
  EXPECT_TRUE(TransceiverRunning(Transceiver::RS485)) << TransceiverOutput(Transceiver::RS485);
}

class TCPEndToEndTest : public FieldGatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartCore());
    StartTransceiver(Transceiver::TCP);
    ASSERT_TRUE(WaitTransceiverReady(Transceiver::TCP));
    deviceId_ = AddTemplate(ThermostatTemplate());
  }
  int deviceId_ = 0;
};

// A Modbus TCP slave, a raw TCP device and an HTTP device each become
// stored values; commands reach the Modbus register and the raw device; the
// pass-through reaches the daemon while it runs and answers 502 after.
TEST_F(TCPEndToEndTest, ModbusRawAndHttpDevicesBecomeStoredValuesAndTakeCommands) {
  auto modbus = FakeTCPSlave::Start();
  ASSERT_TRUE(modbus) << modbus.error().message();
  auto [high, low] = Float32Registers(12.5f);
  (*modbus)->SetHoldingRegister(100, high);
  (*modbus)->SetHoldingRegister(101, low);
  (*modbus)->SetHoldingRegister(200, 18);
  FakeRawPeer raw([](const std::string& message, FakeRawConnection& c) {
    c.Write(message.rfind("READ", 0) == 0 ? R"({"t": 21.5})" : "OK\r\n");
  });
  TestHttpServer web([](const TestHttpRequest& r, TestHttpConnection& c) {
    if (r.method == "GET" && r.Path() == "/current")
      c.Respond("200 OK", R"({"t": -3.5})", {{"Content-Type", "application/json"}});
    else
      c.Respond("404 Not Found", "");
  });

  const int viaModbus = AddInstance(
      deviceId_, std::nullopt, "tcpModbusTCP",
      {{"settings", {{"address", "127.0.0.1"}, {"port", (*modbus)->Port()}, {"slaveId", 1}}}},
      "Office");
  const int viaRaw =
      AddInstance(deviceId_, std::nullopt, "tcpRaw",
                  {{"settings", {{"address", "127.0.0.1"}, {"port", raw.Port()}}}}, "Workshop");
  const int viaHttp = AddInstance(
      deviceId_, std::nullopt, "tcpHTTP",
      // The port belongs in the address; the "port" setting is not used.
      {{"settings", {{"url", web.url()}, {"port", 1}}}, {"parameters", json::object()}}, "Garden");

  EXPECT_TRUE(WaitStored(viaModbus, "temperature", 12.5));
  EXPECT_TRUE(WaitStored(viaModbus, "setpoint", 18));
  EXPECT_TRUE(WaitStored(viaRaw, "temperature", 21.5));
  EXPECT_TRUE(WaitStored(viaHttp, "temperature", -3.5));

  auto set = Command(viaModbus, "setSetpoint", json::array({23}));
  EXPECT_EQ(set.statusCode, 200) << set.body;
  EXPECT_EQ((*modbus)->HoldingRegister(200), 23);
  EXPECT_TRUE(WaitStored(viaModbus, "setpoint", 23));

  auto sent = Command(viaRaw, "setSetpoint", json::array({"19"}));
  EXPECT_EQ(sent.statusCode, 200) << sent.body;
  auto messages = raw.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "SET 19\r\n"), messages.end());

  auto status = User("GET", "/api/v1/transceiver/tcp/status");
  EXPECT_EQ(status.statusCode, 200) << status.body;
  EXPECT_EQ(parse(status.body)["status"], "ok") << status.body;
  EXPECT_EQ(StopTransceiver(Transceiver::TCP), 0) << TransceiverOutput(Transceiver::TCP);
  EXPECT_EQ(User("GET", "/api/v1/transceiver/tcp/status").statusCode, 502);
}

// A device that refuses connections is offline and its commands fail for
// the caller; a deleted instance stops being polled while the others run.
TEST_F(TCPEndToEndTest, RefusingDeviceIsOfflineAndADeletedInstanceStopsWhileOthersRun) {
  FakeRawPeer raw([](const std::string&, FakeRawConnection& c) { c.Write(R"({"t": 4})"); });
  FakeRawPeer other([](const std::string&, FakeRawConnection& c) { c.Write(R"({"t": 5})"); });
  const int refusing = AddInstance(
      deviceId_, std::nullopt, "tcpModbusTCP",
      {{"settings", {{"address", "127.0.0.1"}, {"port", ClosedPort()}, {"slaveId", 1}}}}, "Cellar");
  const int doomed =
      AddInstance(deviceId_, std::nullopt, "tcpRaw",
                  {{"settings", {{"address", "127.0.0.1"}, {"port", raw.Port()}}}}, "Attic");
  const int staying =
      AddInstance(deviceId_, std::nullopt, "tcpRaw",
                  {{"settings", {{"address", "127.0.0.1"}, {"port", other.Port()}}}}, "Porch");

  EXPECT_TRUE(WaitState(refusing, -1));
  auto refused = Command(refusing, "setSetpoint", json::array({1}));
  EXPECT_GE(refused.statusCode, 400) << refused.body;
  EXPECT_NE(refused.body.find("transceiver response"), std::string::npos) << refused.body;

  ASSERT_TRUE(WaitStored(doomed, "temperature", 4));
  ASSERT_TRUE(WaitStored(staying, "temperature", 5));
  auto deleted = User("DELETE", "/api/v1/instance/" + std::to_string(doomed));
  EXPECT_LT(deleted.statusCode, 300) << deleted.body;
  std::this_thread::sleep_for(400ms);
  size_t mark = raw.Messages().size();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(raw.Messages().size(), mark);
  size_t before = other.Messages().size();
  EXPECT_TRUE(Eventually([&] { return other.Messages().size() > before + 2; }));
  EXPECT_TRUE(TransceiverRunning(Transceiver::TCP)) << TransceiverOutput(Transceiver::TCP);
  EXPECT_EQ(StopTransceiver(Transceiver::TCP), 0);
}

// Values of an instance that the core no longer has are answered 500: the
// daemon takes that as final, goes on, and the values of its other
// instances still arrive. The core here misses the delete's reload
// notice (it is told another port for the daemon), so the daemon keeps
// polling the deleted instance.
TEST_F(TCPEndToEndTest, ValuesOfADeletedInstanceAnswered500LeaveTheOthersFlowing) {
  std::atomic<int> porch{5};
  FakeRawPeer raw([](const std::string&, FakeRawConnection& c) { c.Write(R"({"t": 4})"); });
  FakeRawPeer other([&porch](const std::string&, FakeRawConnection& c) {
    c.Write(R"({"t": )" + std::to_string(porch.load()) + "}");
  });
  const int doomed =
      AddInstance(deviceId_, std::nullopt, "tcpRaw",
                  {{"settings", {{"address", "127.0.0.1"}, {"port", raw.Port()}}}}, "Attic");
  const int staying =
      AddInstance(deviceId_, std::nullopt, "tcpRaw",
                  {{"settings", {{"address", "127.0.0.1"}, {"port", other.Port()}}}}, "Porch");
  ASSERT_TRUE(WaitStored(doomed, "temperature", 4));
  ASSERT_TRUE(WaitStored(staying, "temperature", 5));

  ASSERT_EQ(Stop(), 0);
  StartDaemon(
      {.environment = {{TransceiverPortVariable(Transceiver::TCP), std::to_string(ClosedPort())}}});
  ASSERT_TRUE(WaitHealthy());
  auto deleted = User("DELETE", "/api/v1/instance/" + std::to_string(doomed));
  EXPECT_LT(deleted.statusCode, 300) << deleted.body;

  const std::string refusal =
      "/com/v1/instance/" + std::to_string(doomed) + "/output-value/temperature: 500";
  EXPECT_TRUE(WaitForTransceiverOutput(Transceiver::TCP, refusal));
  porch = 6;
  EXPECT_TRUE(WaitStored(staying, "temperature", 6));
  EXPECT_TRUE(TransceiverRunning(Transceiver::TCP)) << TransceiverOutput(Transceiver::TCP);
  EXPECT_EQ(StopTransceiver(Transceiver::TCP), 0);
}

class DALIEndToEndTest : public FieldGatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartCore());
    WriteDALIPopulation(R"({"modules": [{"address": 32, "busyMs": 2,
        "gear": [{"address": 3, "types": [6], "level": 0}]}]})");
    StartTransceiver(Transceiver::DALI);
    ASSERT_TRUE(WaitTransceiverReady(Transceiver::DALI));
  }
};

// A level set through the pass-through arrives as "level" in percent; a
// command through the core is seen on the bus as its frame.
TEST_F(DALIEndToEndTest, LevelThroughThePassThroughIsStoredInPercentAndCommandsAreFrames) {
  const int busId = AddDALIBus(32);
  const int id = AddDALILight(busId, 3, "Stairs");
  ASSERT_NE(id, 0);

  auto dapc =
      User("PUT", "/api/v1/transceiver/dali/bus/" + std::to_string(busId) + "/device/3/dapc",
           R"({"value":127})");
  EXPECT_LT(dapc.statusCode, 300) << dapc.body;
  EXPECT_TRUE(WaitStored(id, "level", 50));
  auto frames = DALIFrames();
  EXPECT_NE(std::find(frames.begin(), frames.end(), "32 06 7f"), frames.end())
      << json(frames).dump();

  auto on = Command(id, "turnOn", nullptr);
  EXPECT_LT(on.statusCode, 300) << on.body;
  // RECALL MAX LEVEL to short address 3.
  EXPECT_TRUE(Eventually([&] {
    frames = DALIFrames();
    return std::find(frames.begin(), frames.end(), "32 07 05") != frames.end();
  })) << json(frames).dump();
  EXPECT_TRUE(WaitStored(id, "level", 100));

  EXPECT_EQ(StopTransceiver(Transceiver::DALI), 0) << TransceiverOutput(Transceiver::DALI);
  EXPECT_EQ(User("GET", "/api/v1/transceiver/dali/status").statusCode, 502);
}

// Daemons started before the core wait for it, then load what the core
// stores and poll it; after the core is restarted values flow again; a stop
// signal ends every daemon with status 0.
TEST_F(FieldGatewayTest, DaemonsWaitForTheCoreLoadAndSurviveItsRestart) {
  constexpr Transceiver all[] = {Transceiver::RS485, Transceiver::TCP, Transceiver::DALI};
  ASSERT_NO_FATAL_FAILURE(StartCore());
  auto rtu = StartRTUSlave({7});
  ASSERT_TRUE(rtu);
  auto modbus = FakeTCPSlave::Start();
  ASSERT_TRUE(modbus) << modbus.error().message();
  auto setBoth = [&](float value) {
    setFloat(*rtu, 100, value);
    auto [high, low] = Float32Registers(value);
    (*modbus)->SetHoldingRegister(100, high);
    (*modbus)->SetHoldingRegister(101, low);
  };
  setBoth(12.5f);
  WriteDALIPopulation(R"({"modules": [{"address": 32, "gear": [{"address": 3}]}]})");

  // The gateway set up while its daemons run.
  for (auto which : all) StartTransceiver(which);
  for (auto which : all) ASSERT_TRUE(WaitTransceiverReady(which));
  const int busId = SetDefaultRS485Bus();
  const int deviceId = AddTemplate(ThermostatTemplate());
  const int onBus = AddInstance(deviceId, busId, "rs485ModbusRTU", rtuSettings(7), "Hall");
  const int onNet = AddInstance(
      deviceId, std::nullopt, "tcpModbusTCP",
      {{"settings", {{"address", "127.0.0.1"}, {"port", (*modbus)->Port()}, {"slaveId", 1}}}},
      "Office");
  EXPECT_NE(AddDALILight(AddDALIBus(32), 3, "Stairs"), 0);
  EXPECT_TRUE(WaitStored(onBus, "temperature", 12.5));
  EXPECT_TRUE(WaitStored(onNet, "temperature", 12.5));
  auto codes = StopTransceivers();
  for (auto which : all) EXPECT_EQ(codes[which], 0) << TransceiverName(which);
  ASSERT_EQ(Stop(), 0);

  // Daemons first: they wait and touch no device.
  setBoth(17.75f);
  size_t rtuHeard = rtu->Requests().size();
  size_t netHeard = (*modbus)->Requests().size();
  for (auto which : all) StartTransceiver(which);
  for (auto which : all)
    EXPECT_TRUE(WaitForTransceiverOutput(which, "waiting for remote API to start"));
  std::this_thread::sleep_for(500ms);
  for (auto which : all) EXPECT_TRUE(TransceiverRunning(which)) << TransceiverOutput(which);
  EXPECT_EQ(rtu->Requests().size(), rtuHeard);
  EXPECT_EQ((*modbus)->Requests().size(), netHeard);

  // Then the core: they load what it stores and poll it.
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());
  for (auto which : all) EXPECT_TRUE(WaitForTransceiverOutput(which, "remote API started"));
  EXPECT_TRUE(WaitStored(onBus, "temperature", 17.75));
  EXPECT_TRUE(WaitStored(onNet, "temperature", 17.75));

  // A core restart under running daemons.
  ASSERT_EQ(Stop(), 0);
  setBoth(20.25f);
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());
  EXPECT_TRUE(WaitStored(onBus, "temperature", 20.25));
  EXPECT_TRUE(WaitStored(onNet, "temperature", 20.25));

  codes = StopTransceivers();
  for (auto which : all)
    EXPECT_EQ(codes[which], 0) << TransceiverName(which) << ":\n" << TransceiverOutput(which);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zorian::testing
