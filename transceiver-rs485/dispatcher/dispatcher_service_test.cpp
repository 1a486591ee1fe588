/*
 * Runs the dispatcher end to end between two fakes: an RTU slave on a serial device and a core
 * that answers canned HTTP requests and records what it receives. The fixture starts the slave,
 * points the USB adapter at it and fills in the core's answers; a test may replace an answer
 * before it loads a bus or an instance. Polling and posting go on in the background, so tests wait
 * for a number of recorded requests before they judge results. Other tests look at GPIO levels,
 * slave registers or error texts after a direct call.
 */
#include "transceiver-rs485/dispatcher/dispatcher_service_impl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "test/fakes/core/fake_core.h"
#include "transceiver-common/coreclient/zorian_service_impl.h"
#include "transceiver-rs485/busservice/recording_forwarder.h"
#include "transceiver-rs485/errors/rs485_errors.h"
#include "transceiver-rs485/modbusrtu/rtu_test_support.h"
#include "transceiver-rs485/modbusrtu/serial_settings.h"

namespace zorian::rs485 {
namespace {

using namespace std::chrono_literals;
using Fault = testing::FakeRTUSlave::Fault;
using nlohmann::json;

// Every port path names the fake slave's device.
struct OneAdapter : USBSerialService {
  Result<std::vector<UsbPort>> GetAllPorts() override { return std::vector<UsbPort>{}; }
  Result<std::string> GetSystemPath(const std::string& portPath) override {
    if (portPath == "1-1.2") return path;
    return fail(ErrNoBusForPortPath);
  }
  // Filled in by the fixture's SetUp, since the slave's device path is known once it has started.
  std::string path;
};

// The default bus exactly as the core writes it opens a serial line: its
// settings are in the words the serial layer takes.
TEST(WireBusTest, TheCoresDefaultBusHasSettingsTheSerialLayerTakes) {
  auto bus = json::parse(testing::WireFixture("hardware_bus_rs485.json"));
  const auto& p = bus["properties"];
  // The four values go in the order baud, parity, data bits, stop bits. Parity enters as the
  // core's text and comes out as one letter, so a change of wording in the core's record fails
  // here.
  auto settings = CheckSerialConfig({p["baud"].get<int>(), p["parity"].get<std::string>(),
                                     p["data"].get<int>(), p["stop"].get<int>()});
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->parity, 'N');
  EXPECT_EQ(settings->baud, 9600);
}

// Starts from the core's own fixture so that fields a test does not care about stay realistic. The
// id is left as it is; the requests below address the bus as 1.
json Bus(std::string portPath, bool isLocal = true) {
  auto bus = json::parse(testing::WireFixture("hardware_bus_rs485.json"));
  bus["properties"]["portPath"] = std::move(portPath);
  bus["properties"]["baud"] = 19200;
  bus["isLocal"] = isLocal;
  return bus;
}

// An instance on bus 1, slave 1: "level" reads holding register 0 every
// 100 ms into "raw"; output value "level" = raw * 2; "setLevel" writes
// register 0, "bump" reads it and writes it plus params[0].
json Instance(int id) {
  auto instance = json::parse(testing::WireFixture("instance_rs485_modbus_rtu.json"));
  instance["general"]["instanceId"] = id;
  auto& configuration = instance["configuration"];
  configuration["busId"] = 1;
  configuration["connectorSettings"]["rs485ModbusRTU"]["settings"]["slaveId"] = 1;
  // The configured interval equals the template's minimalInterval below, so neither 100 ms setting
  // asks for slower polling than the other.
  configuration["variables"] = {{"level", {{"interval", 100}}}};
  auto& device = instance["device"];
  device["variables"] = {
      {"level",
       {{"outputValue", "level"}, {"minimalInterval", 100}, {"aggregationType", "single"}}}};
  device["outputValues"] = {
      {"level",
       {{"type", "number"},
        {"transform", {{"components", {"raw"}}, {"transformCode", "_raw * 2"}}}}}};
  // Both queries address the single register 0. What sets them apart is the function code and
  // `scheduled`: "read" is polled, while "write" is there for commands to use.
  auto query = [](bool scheduled, int function, json inputValues) {
    return json{{"scheduled", scheduled}, {"minimalInterval", 0}, {"inputValues", inputValues},
                {"function", function},   {"register", 0},        {"registersCount", 1}};
  };
  // json::array is spelled out because plain braces around one element can collapse into that
  // element, and empty braces would give null instead of an empty list.
  device["connectors"]["rs485ModbusRTU"]["queries"] = {
      {"read", query(true, 3, json::array({{{"inputValue", "raw"}, {"transform", "_0"}}}))},
      {"write", query(false, 6, json::array())}};
  auto command = [](json connector) {
    return json{{"connectors", {{"rs485ModbusRTU", std::move(connector)}}}};
  };
  // "setLevel" and "bump" are the working commands. "bumpOne" yields a bare number where "bump"
  // yields a list, "strange" has an unknown type, and "otherConnector" has no entry for this
  // connector; Commands expects a distinct error from each of the three.
  device["commands"] = {
      {"setLevel", command({{"type", "normal"}, {"query", "write"}})},
      {"bump", command({{"type", "update"},
                        {"updateCommand",
                         {{"readQuery", "read"},
                          {"writeQuery", "write"},
                          {"transform", "[_raw + params[0]]"}}}})},
      {"bumpOne",
       command({{"type", "update"},
                {"updateCommand",
                 {{"readQuery", "read"}, {"writeQuery", "write"}, {"transform", "_raw + 1"}}}})},
      {"strange", command({{"type", "sideways"}})},
      {"otherConnector", json{{"connectors", {{"tcpModbusTCP", {{"query", "write"}}}}}}},
  };
  return instance;
}

class DispatcherTest : public RTUSlaveTest {
 protected:
  void SetUp() override {
    StartSlave({1}, 300ms);
    // Has to follow StartSlave, which creates the device.
    usb_.path = slave_->DevicePath();
    // The single record and the list below describe the same bus, so a load through either request
    // sees the same settings. The instance is answered in both forms for the same reason.
    core_.Answer("GET", "/com/v1/hw-interface/1", 200, Bus("1-1.2").dump());
    core_.Answer("GET", "/com/v1/hw-interface?interfaceType=rs485", 200,
                 json::array({Bus("1-1.2")}).dump());
    core_.AnswerFixture("GET", "/com/v1/capabilities", "system_hardware_capabilities_06.json");
    core_.Answer("GET", "/com/v1/instance/5", 200, Instance(5).dump());
    core_.Answer("GET", "/com/v1/instance?hwInterfaceId=1", 200, json::array({Instance(5)}).dump());
    // States and values are accepted with an empty body; the tests read them back from the fake
    // core's request record.
    core_.Answer("PUT", "/com/v1/instance/5/state", 200, "");
    core_.Answer("POST", "/com/v1/instance/5/output-value/level", 200, "");
  }
  // The default onboard device does not exist, so a bus on "onboard" cannot be opened here, while
  // one on "1-1.2" reaches the slave through the adapter.
  std::unique_ptr<DispatcherServiceImpl> Dispatcher(std::string onboard = "/nonexistent/ttyAMA0") {
    return std::make_unique<DispatcherServiceImpl>(core_service_, usb_, forwarder_, gpio_, *lines_,
                                                   DispatcherOptions{.onboardDevice = onboard});
  }
  // Gives the states in the order the core received them, as JSON text: a posted -1 appears as
  // "-1". Duplicates are kept, because the tests count them.
  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const auto& r : core_.Requests("PUT", "/com/v1/instance/5/state")) {
      states.push_back(json::parse(r.body)["newState"].dump());
    }
    return states;
  }

  testing::FakeCore core_;
  std::unique_ptr<loopback::Client> client_ = loopback::NewClient();
  transceiver::RealSleeper sleeper_;
  transceiver::CancelToken cancel_;
  // Members are initialised in the order they are declared, so the core, client, sleeper and token
  // used here must stay above this line.
  transceiver::ZorianServiceImpl core_service_{core_.BaseURL(), *client_, sleeper_, cancel_};
  OneAdapter usb_;
  RecordingForwarder forwarder_;
  SimulatedGpioLines gpio_;
};

TEST_F(DispatcherTest, ScheduledReadsBecomeOutputValuesAndStateZeroOnce) {
  slave_->SetHoldingRegister(0, 21);
  auto dispatcher = Dispatcher();
  ASSERT_TRUE(dispatcher->ReloadAllBuses());
  // Three values prove that polling repeats; with a single one, the check for just one state 0
  // would show nothing.
  ASSERT_TRUE(core_.WaitForRequests("POST", "/com/v1/instance/5/output-value/level", 3));
  auto posted = core_.Requests("POST", "/com/v1/instance/5/output-value/level");
  // Register value 21 becomes raw = 21, and the output transform doubles it to 42.
  EXPECT_EQ(json::parse(posted.front().body)["value"], 42);
  EXPECT_EQ(States(), std::vector<std::string>{"0"});

  auto status = dispatcher->GetTransceiverStatus();
  ASSERT_EQ(status.RS485ModbusRTU.size(), 1u);
  // The status shows the resolved device file, not the port path "1-1.2" stored in the bus record.
  EXPECT_EQ(status.RS485ModbusRTU[0].BusAddress, slave_->DevicePath());
  EXPECT_EQ(status.RS485ModbusRTU[0].ScheduledInstances,
            std::vector<TransceiverStatusScheduledDevice>{{5}});
  EXPECT_FALSE(forwarder_.Records().empty());
  dispatcher->Stop();
}

TEST_F(DispatcherTest, FrameLinesReachTheCoresBusTrafficLog) {
  core_.Answer("POST", "/com/v1/log/hardware", 200, "");
  // Declared before the dispatcher so that it is destroyed after it; the dispatcher keeps a
  // reference to it.
  transceiver::DefaultZorianLogger forwarder(&core_service_);
  DispatcherServiceImpl dispatcher(core_service_, usb_, forwarder, gpio_, *lines_);
  ASSERT_TRUE(dispatcher.ReloadAllBuses());
  ASSERT_TRUE(core_.WaitForRequests("POST", "/com/v1/log/hardware", 2));
  dispatcher.Stop();
  auto first = json::parse(core_.Requests("POST", "/com/v1/log/hardware").front().body);
  EXPECT_EQ(first["transceiver"], "rs485");
  EXPECT_EQ(first["protocol"], "modbusRTU");
  // The first line logged is the outgoing request, so the arrow points from the gateway to the
  // device.
  EXPECT_EQ(first["direction"], "-->");
  EXPECT_EQ(first["bus"], "1 (Default RS485)");
  // Slave 01, function 03, address 00 00, count 00 01, then the CRC 0x0A84 sent low byte first as
  // 84 0a.
  EXPECT_EQ(first["data"], "01 03 00 00 00 01 84 0a\n");
}

TEST_F(DispatcherTest, ASlaveSwitchedOffAndOnPostsMinusOneThenZeroOnce) {
  auto dispatcher = Dispatcher();
  ASSERT_TRUE(dispatcher->ReloadAllBuses());
  // Waits for the first state 0 before breaking the slave, otherwise the sequence could begin with
  // -1.
  ASSERT_TRUE(core_.WaitForRequests("PUT", "/com/v1/instance/5/state", 1));
  // Each pushed fault leaves one transaction unanswered, and every failed read posts its own -1.
  // Two faults therefore give two -1, which with the 0 before and the 0 after makes the four
  // requests awaited below.
  slave_->Push({.fault = Fault::Silence});
  slave_->Push({.fault = Fault::Silence});
  ASSERT_TRUE(core_.WaitForRequests("PUT", "/com/v1/instance/5/state", 4));
  // Counted after recovery, so the three further values come from good reads. They give a repeated
  // 0 time to arrive, which would make the final list longer than four.
  size_t values = core_.Requests("POST", "/com/v1/instance/5/output-value/level").size();
  ASSERT_TRUE(core_.WaitForRequests("POST", "/com/v1/instance/5/output-value/level", values + 3));
  dispatcher->Stop();
  EXPECT_EQ(States(), (std::vector<std::string>{"0", "-1", "-1", "0"}));
}

TEST_F(DispatcherTest, RevisionsDriveTheBusLines) {
  struct Case {
    std::string fixture;
    std::optional<int> terminator, swap;
  } cases[] = {
      // 05: terminator active low, no swap line.
      {"system_hardware_capabilities_05.json", 0, std::nullopt},
      // 06: both active high; the bus's swapAB is false.
      {"system_hardware_capabilities_06.json", 1, 0},
  };
  for (const auto& c : cases) {
    // A new board for each revision, so a level left by the previous case cannot satisfy this one.
    SimulatedGpioLines gpio;
    core_.AnswerFixture("GET", "/com/v1/capabilities", c.fixture);
    core_.Answer("GET", "/com/v1/hw-interface/1", 200, Bus("onboard").dump());
    // The slave's device plays the onboard port, which lets the load succeed all the way through.
    DispatcherServiceImpl dispatcher(core_service_, usb_, forwarder_, gpio, *lines_,
                                     {.onboardDevice = slave_->DevicePath()});
    ASSERT_TRUE(dispatcher.ReloadBus(1)) << c.fixture;
    // The terminator is wanted in both cases: active low drives the line to 0, active high to 1.
    // An empty optional means the line was not driven at all.
    EXPECT_EQ(gpio.OutputLevel("GPIO26"), c.terminator) << c.fixture;
    EXPECT_EQ(gpio.OutputLevel("GPIO23"), c.swap) << c.fixture;
    dispatcher.Stop();
  }
}

TEST_F(DispatcherTest, AMissingOnboardPortFailsAfterTheLinesWereSet) {
  core_.Answer("GET", "/com/v1/hw-interface/1", 200, Bus("onboard").dump());
  auto dispatcher = Dispatcher();
  auto loaded = dispatcher->ReloadBus(1);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(is(loaded.error(), ErrOnboardSerialNotPresent));
  // The terminator line keeps its level although the load failed: lines are set before the device
  // is looked up and are not put back.
  EXPECT_EQ(gpio_.OutputLevel("GPIO26"), 1);
  // A bus that failed to load is not kept, so the status lists none.
  EXPECT_TRUE(dispatcher->GetTransceiverStatus().RS485ModbusRTU.empty());
}

TEST_F(DispatcherTest, BadPolarityOrMissingLineFailsTheBus) {
  struct Case {
    std::string caps;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {R"({"hardwareRevision":"06A","rs485TerminatorPresent":true})",
       SimulatedGpioLines::BoardLineNames(), "invalid polarity: "},
      {R"({"hardwareRevision":"06A","rs485TerminatorPresent":true,"rs485TerminatorPolarity":"up"})",
       SimulatedGpioLines::BoardLineNames(), "invalid polarity: up"},
      {R"({"hardwareRevision":"06A","rs485TerminatorPresent":true,"rs485TerminatorPolarity":"high"})",
       {"GPIO23"},
       "not possible to enable terminator: GPIO26 not found"},
      {R"({"hardwareRevision":"06A","rs485ConnectorSwappable":true,"rs485ConnectorSwapPolarity":"low"})",
       {"GPIO26"},
       "not possible to swap AB: GPIO23 not found"},
  };
  for (const auto& c : cases) {
    SimulatedGpioLines gpio(c.lines);
    // The bus is still the fixture's default on the USB adapter. It is marked local, and that is
    // enough for its lines to be driven.
    core_.Answer("GET", "/com/v1/capabilities", 200, c.caps);
    DispatcherServiceImpl dispatcher(core_service_, usb_, forwarder_, gpio, *lines_);
    auto loaded = dispatcher.ReloadBus(1);
    ASSERT_FALSE(loaded) << c.caps;
    EXPECT_EQ(loaded.error().message(), c.want);
    dispatcher.Stop();
  }
}

TEST_F(DispatcherTest, Commands) {
  // The register value carries through the whole test: 10 at the start, 7 after "setLevel", 7 + 3
  // = 10 after "bump", and so 10 + 1 = 11 in the "bumpOne" error. Reordering the steps changes the
  // expected text.
  slave_->SetHoldingRegister(0, 10);
  auto dispatcher = Dispatcher();
  ASSERT_TRUE(dispatcher->ReloadAllBuses());

  auto set = dispatcher->PerformInstanceCommand(5, "setLevel", Dynamic::List{Dynamic(7.0)});
  ASSERT_TRUE(set) << set.error().message();
  // Read straight after the call, with no waiting: the command returns once its write has reached
  // the slave.
  EXPECT_EQ(slave_->HoldingRegister(0), 7);

  auto bump = dispatcher->PerformInstanceCommand(5, "bump", Dynamic::List{Dynamic(3.0)});
  ASSERT_TRUE(bump) << bump.error().message();
  EXPECT_EQ(slave_->HoldingRegister(0), 10);

  struct Case {
    int instance;
    std::string command;
    std::string want;
  } cases[] = {
      {9, "setLevel", "nonexistent instance"},
      {5, "missing", "nonexistent command"},
      {5, "otherConnector", "specified query does not exist"},
      {5, "strange", "invalid command type: sideways"},
      {5, "bumpOne", "parameters are not slice: got (float64): 11"},
  };
  for (const auto& c : cases) {
    // The parameters can be empty because none of these commands gets as far as using them.
    auto done = dispatcher->PerformInstanceCommand(c.instance, c.command, Dynamic::List{});
    ASSERT_FALSE(done) << c.command;
    EXPECT_EQ(done.error().message(), c.want) << c.command;
  }
  dispatcher->Stop();
}

TEST_F(DispatcherTest, IncompleteInstancesFailToLoad) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string want;
  } cases[] = {
      {"no bus", [](json& i) { i["configuration"]["busId"] = nullptr; }, "instance 5 has no bus"},
      {"no settings",
       [](json& i) { i["configuration"]["connectorSettings"]["rs485ModbusRTU"] = nullptr; },
       "instance 5 has no rs485ModbusRTU connector settings"},
      {"no connector", [](json& i) { i["device"]["connectors"]["rs485ModbusRTU"] = nullptr; },
       "instance 5 has a template without the rs485ModbusRTU connector"},
      {"other connector", [](json& i) { i["configuration"]["activeConnector"] = "tcpModbusTCP"; },
       "cannot start, invalid connector: tcpModbusTCP"},
  };
  // No bus is loaded beforehand; the errors expected here name what is wrong in the instance
  // record itself.
  auto dispatcher = Dispatcher();
  for (const auto& c : cases) {
    // Each case edits a new copy, so one case's damage does not leak into the next.
    auto instance = Instance(5);
    c.edit(instance);
    core_.Answer("GET", "/com/v1/instance/5", 200, instance.dump());
    auto loaded = dispatcher->ReloadInstance(5);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), c.want) << c.name;
  }
  dispatcher->Stop();
}

}  // namespace
}  // namespace zorian::rs485
