// zorian-simulated-field: the field devices of a simulated gateway
// (script/server) and the instances that show them.
//
//   zorian-simulated-field RUN_DIR CORE_URL METER_TEMPLATE [--rtu-device PATH]
//                          [--modbus-tcp HOST:PORT]
//
// METER_TEMPLATE: test/fixtures/templates/rs485_meter.json, on which the
// thermostat template is built.
//
// Devices: a Modbus RTU thermostat (slave 1) on a socat pty pair whose
// master end RUN_DIR/simulation/dev/ttyAMA0 links to (the simulated
// on-board port), and a Modbus TCP thermostat on a free loopback port. With
// --rtu-device the link names the given device instead (a pty or serial port
// with the user's own slave 1 behind it); with --modbus-tcp the TCP instance
// polls the user's device (unit 1) and no slave of ours runs.
//
// It signs in as the first account (RUN_DIR/root/etc/zorian/admin-password),
// waits until the three transceiver daemons answer and sets up,
// over the user API: the thermostat template, the default RS485 bus, a DALI
// bus on the first module of RUN_DIR/simulation/dali.json, and the
// instances "Thermostat (RTU)", "Thermostat (Modbus TCP)" and a DALI light on
// that module's first control gear. Then, until SIGINT or SIGTERM, the
// thermostats' temperatures drift and the light is dimmed every ten seconds
// through the pass-through, so live values of all three daemons keep coming.
// It prints what runs; it exits 0 on a stop signal, 1 when it cannot set up.

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/httpclient/http_client.h"
#include "core/pkg/utils/files.h"
#include "test/fakes/fielddevices/thermostat_template.h"
#include "test/fakes/modbus/fake_rtu_slave.h"
#include "test/fakes/modbus/fake_tcp_slave.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zorian::testing::FakeRTUSlave;
using zorian::testing::FakeTCPSlave;
using zorian::testing::Float32Registers;

struct Options {
  std::string runDir;
  std::string coreUrl;
  std::string meterTemplate;
  std::string rtuDevice;  // empty: a slave of ours
  std::string modbusHost = "127.0.0.1";
  int modbusPort = 0;  // 0: a slave of ours
};

class Core {
 public:
  explicit Core(std::string url)
      : url_(std::move(url)), http_(zorian::httpclient::NewClient({.timeout = 10s})) {}

  zorian::httpclient::Response Call(const std::string& method, const std::string& path,
                                    const json& body = nullptr) {
    zorian::httpclient::Request request{.method = method, .url = url_ + path};
    if (!body.is_null()) request.SetJsonBody(body.dump());
    if (!token_.empty()) request.headers.emplace_back("Authorization", "Bearer " + token_);
    auto answer = http_->Do(request);
    if (!answer) return {.statusCode = 0, .body = answer.error().message()};
    return *answer;
  }

  // The answer's JSON when its status is `want`, else nothing (and a line
  // on standard error).
  std::optional<json> Expect(int want, const std::string& method, const std::string& path,
                             const json& body = nullptr) {
    auto answer = Call(method, path, body);
    if (answer.statusCode != want) {
      std::cerr << "simulated field: " << method << " " << path << ": " << answer.statusCode << " "
                << answer.body << "\n";
      return std::nullopt;
    }
    auto parsed = json::parse(answer.body, nullptr, false);
    return parsed.is_discarded() ? json(nullptr) : parsed;
  }

  void SetToken(std::string token) { token_ = std::move(token); }

 private:
  std::string url_;
  std::string token_;
  std::unique_ptr<zorian::httpclient::Client> http_;
};

bool stopRequested(sigset_t& signals, std::chrono::milliseconds wait) {
  timespec limit{.tv_sec = static_cast<time_t>(wait.count() / 1000),
                 .tv_nsec = static_cast<long>((wait.count() % 1000) * 1'000'000)};
  return ::sigtimedwait(&signals, nullptr, &limit) > 0;
}

enum class Wait { Up, Stopped, TimedOut };

// Until the daemon answers through the core's pass-through (its API listens
// only after its own wait for the core: up to 5 s and 2 s more).
Wait waitForDaemon(Core& core, const std::string& name, sigset_t& signals) {
  for (int i = 0; i < 60; ++i) {
    if (core.Call("GET", "/api/v1/transceiver/" + name + "/status").statusCode == 200)
      return Wait::Up;
    if (stopRequested(signals, 500ms)) return Wait::Stopped;
  }
  std::cerr << "simulated field: the " << name << " daemon did not come up\n";
  return Wait::TimedOut;
}

struct Population {
  int module = 0;
  int gear = -1;
};

Population firstDALIGear(const std::string& path) {
  auto text = zorian::utils::ReadFile(path);
  json population = json::parse(text.value_or(""), nullptr, false);
  Population out;
  if (!population.is_object() || !population.contains("modules") ||
      !population["modules"].is_array() || population["modules"].empty())
    return out;
  const json& module = population["modules"][0];
  out.module = module.value("address", 0);
  if (module.contains("gear") && module["gear"].is_array() && !module["gear"].empty())
    out.gear = module["gear"][0].value("address", -1);
  return out;
}

struct SetUp {
  int daliBus = 0;
  int daliGear = -1;
};

bool signIn(Core& core, const Options& options) {
  std::string password =
      zorian::utils::ReadFile(options.runDir + "/root/etc/zorian/admin-password").value_or("");
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
    password.pop_back();
  auto login = core.Expect(200, "POST", "/api/v1/auth/login",
                           {{"username", "admin"}, {"password", password}});
  if (!login || !login->contains("accessToken")) return false;
  core.SetToken((*login)["accessToken"].get<std::string>());
  return true;
}

std::optional<SetUp> provision(Core& core, const Options& options, int modbusPort) {
  if (!core.Expect(201, "POST", "/api/v1/section", {{"name", "Simulated floor"}}))
    return std::nullopt;
  auto sections = core.Expect(200, "GET", "/api/v1/section");
  if (!sections || !sections->is_array() || sections->empty()) return std::nullopt;
  if (!core.Expect(201, "POST", "/api/v1/room",
                   {{"name", "Simulated room"}, {"sectionId", (*sections)[0]["id"]}}))
    return std::nullopt;
  sections = core.Expect(200, "GET", "/api/v1/section");
  if (!sections || (*sections)[0]["rooms"].empty()) return std::nullopt;
  const int room = (*sections)[0]["rooms"][0]["id"].get<int>();

  auto device = core.Expect(200, "POST", "/api/v1/device/from-json",
                            zorian::testing::ThermostatTemplate(options.meterTemplate));
  if (!device) return std::nullopt;
  const int deviceId = (*device)["deviceId"].get<int>();
  if (!core.Expect(200, "POST", "/api/v1/device/" + std::to_string(deviceId) + "/commit"))
    return std::nullopt;

  json rs485 = {{"id", 0},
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
  if (!core.Expect(200, "PUT", "/api/v1/hardware-bus/default-rs485", rs485)) return std::nullopt;
  auto buses = core.Expect(200, "GET", "/api/v1/hardware-bus");
  if (!buses || !buses->is_array()) return std::nullopt;
  int rs485Bus = 0;
  for (const auto& bus : *buses)
    if (bus.value("isLocal", false) && bus.value("type", "") == "rs485") rs485Bus = bus["id"];

  auto create = [&](const std::string& name, std::optional<int> bus, const std::string& connector,
                    const json& settings) {
    json body{{"deviceId", deviceId},       {"name", name},
              {"modelName", "RT-1"},        {"roomId", room},
              {"connectorType", connector}, {"connectorSettings", {{connector, settings}}}};
    if (bus) body["busId"] = *bus;
    return core.Expect(200, "POST", "/api/v1/instance/create", body).has_value();
  };
  if (!create("Thermostat (RTU)", rs485Bus, "rs485ModbusRTU",
              {{"settings",
                {{"speed", 19200},
                 {"parity", "N"},
                 {"data", 8},
                 {"stop", 1},
                 {"terminator", false},
                 {"slaveId", 1}}}}))
    return std::nullopt;
  if (!create(
          "Thermostat (Modbus TCP)", std::nullopt, "tcpModbusTCP",
          {{"settings", {{"address", options.modbusHost}, {"port", modbusPort}, {"slaveId", 1}}}}))
    return std::nullopt;

  SetUp out;
  auto population = firstDALIGear(options.runDir + "/simulation/dali.json");
  if (population.module == 0 || population.gear < 0) {
    std::cerr << "simulated field: no control gear in the DALI population; no DALI light\n";
    return out;
  }
  json dali = {{"name", "DALI line"},
               {"type", "dali"},
               {"properties",
                {{"address", population.module},
                 {"portPath", ""},
                 {"baud", 0},
                 {"parity", ""},
                 {"data", 0},
                 {"stop", 0},
                 {"terminator", false},
                 {"protocol", "dali"},
                 {"swapAB", false}}}};
  if (!core.Expect(201, "POST", "/api/v1/hardware-bus", dali)) return std::nullopt;
  buses = core.Expect(200, "GET", "/api/v1/hardware-bus");
  if (!buses) return std::nullopt;
  for (const auto& bus : *buses)
    if (bus.value("type", "") == "dali") out.daliBus = bus["id"];
  if (!core.Expect(200, "POST", "/api/v1/instance/create-dali",
                   {{"name", "Light"},
                    {"busId", out.daliBus},
                    {"roomId", room},
                    {"daliDeviceType", "device"},
                    {"dimmable", true},
                    {"address", population.gear}}))
    return std::nullopt;
  out.daliGear = population.gear;
  return out;
}

void setTemperature(FakeRTUSlave* rtu, FakeTCPSlave* tcp, double seconds) {
  auto set = [](auto* slave, float value) {
    if (!slave) return;
    auto [high, low] = Float32Registers(value);
    slave->SetHoldingRegister(100, high);
    slave->SetHoldingRegister(101, low);
  };
  set(rtu, static_cast<float>(21.0 + 1.5 * std::sin(seconds / 20.0)));
  set(tcp, static_cast<float>(19.0 + 2.0 * std::cos(seconds / 30.0)));
}

int usage() {
  std::cerr << "usage: zorian-simulated-field RUN_DIR CORE_URL METER_TEMPLATE "
               "[--rtu-device PATH] [--modbus-tcp HOST:PORT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return usage();
  options.runDir = args[0];
  options.coreUrl = args[1];
  options.meterTemplate = args[2];
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--rtu-device" && i + 1 < args.size()) {
      options.rtuDevice = args[++i];
    } else if (args[i] == "--modbus-tcp" && i + 1 < args.size()) {
      std::string peer = args[++i];
      auto colon = peer.rfind(':');
      if (colon == std::string::npos) return usage();
      options.modbusHost = peer.substr(0, colon);
      options.modbusPort = std::atoi(peer.c_str() + colon + 1);
      if (options.modbusPort <= 0 || options.modbusPort > 65535) return usage();
    } else {
      return usage();
    }
  }

  // Before any thread: the stop signals are taken by sigtimedwait only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string sim = options.runDir + "/simulation";
  fs::create_directories(sim + "/dev");
  std::unique_ptr<FakeRTUSlave> rtu;
  std::string rtuTarget = options.rtuDevice;
  if (rtuTarget.empty()) {
    auto started = FakeRTUSlave::Start(options.runDir + "/field/rtu", {1});
    if (!started) {
      std::cerr << "simulated field: RTU slave: " << started.error().message() << "\n";
      return 1;
    }
    rtu = std::move(*started);
    rtu->SetHoldingRegister(200, 21);
    rtuTarget = rtu->DevicePath();
  }
  std::error_code ec;
  fs::remove(sim + "/dev/ttyAMA0", ec);
  fs::create_symlink(rtuTarget, sim + "/dev/ttyAMA0", ec);
  if (ec) {
    std::cerr << "simulated field: cannot link " << sim << "/dev/ttyAMA0: " << ec.message() << "\n";
    return 1;
  }

  std::unique_ptr<FakeTCPSlave> tcp;
  int modbusPort = options.modbusPort;
  if (modbusPort == 0) {
    auto started = FakeTCPSlave::Start();
    if (!started) {
      std::cerr << "simulated field: Modbus TCP slave: " << started.error().message() << "\n";
      return 1;
    }
    tcp = std::move(*started);
    tcp->SetHoldingRegister(200, 19);
    modbusPort = tcp->Port();
  }
  setTemperature(rtu.get(), tcp.get(), 0);

  std::printf("simulated field: RTU %s behind %s/dev/ttyAMA0 (slave 1)\n",
              rtu ? "thermostat on a pty pair" : rtuTarget.c_str(), sim.c_str());
  std::printf("simulated field: Modbus TCP %s at %s:%d (unit 1)\n", tcp ? "thermostat" : "device",
              options.modbusHost.c_str(), modbusPort);
  std::fflush(stdout);

  Core core(options.coreUrl);
  if (!signIn(core, options)) return 1;
  // Buses are announced to the daemons as they are made: their APIs must
  // listen first.
  for (const char* name : {"rs485", "tcp", "dali"}) {
    auto waited = waitForDaemon(core, name, signals);
    if (waited != Wait::Up) return waited == Wait::Stopped ? 0 : 1;
  }
  auto done = provision(core, options, modbusPort);
  if (!done) return 1;
  std::printf("simulated field: instances \"Thermostat (RTU)\", \"Thermostat (Modbus TCP)\"%s\n",
              done->daliGear >= 0 ? " and \"Light\" (DALI)" : "");
  std::fflush(stdout);

  auto started = std::chrono::steady_clock::now();
  int tick = 0;
  while (!stopRequested(signals, 1s)) {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    setTemperature(rtu.get(), tcp.get(), seconds);
    if (done->daliGear >= 0 && ++tick % 10 == 0) {
      const int levels[] = {254, 127, 64, 190};
      core.Call("PUT",
                "/api/v1/transceiver/dali/bus/" + std::to_string(done->daliBus) + "/device/" +
                    std::to_string(done->daliGear) + "/dapc",
                {{"value", levels[(tick / 10) % 4]}});
    }
  }
  return 0;
}
