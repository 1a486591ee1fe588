#pragma once
// A simulated gateway with its field devices, for the suites of the
// transceiver daemons against the real core: CoreDaemonFixture for the
// processes, plus what a user does over the core's user API (a template, a
// bus, a room, instances, commands) and where a value ends up (InfluxDB's
// /query, the core's recent variables, the instance's state).
//
// Field devices are ours: an RTU slave on a socat pty pair behind the
// simulated on-board port (<simulation>/dev/ttyAMA0), a Modbus TCP slave, raw
// TCP and HTTP peers on loopback, the simulated DALI modules from
// <simulation>/dali.json with their frames in <simulation>/dali-frames.log.
// The instances use the thermostat template (thermostat_template.h).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test/e2e/core_daemon_fixture.h"
#include "test/fakes/fielddevices/thermostat_template.h"
#include "test/fakes/modbus/fake_rtu_slave.h"

namespace zorian::testing {

// The thermostat template of this tree.
nlohmann::json ThermostatTemplate();

class FieldGatewayTest : public CoreDaemonFixture {
 protected:
  // Starts the core, waits until it is healthy, logs in and makes a room.
  void StartCore(CoreDaemonOptions options = {});

  // Polls `done` every 50 ms until it holds or `limit` passes.
  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

  // POST /api/v1/device/from-json and commit; the device id.
  int AddTemplate(const nlohmann::json& document);
  // PUT /api/v1/hardware-bus/default-rs485 with the on-board port at
  // 19200 8N1; the bus id. `properties` replace single settings.
  int SetDefaultRS485Bus(const nlohmann::json& properties = nlohmann::json::object());
  // A DALI bus on the module at `moduleAddress`; the bus id.
  int AddDALIBus(int moduleAddress);
  // POST /api/v1/instance/create; the instance id. `settings` is the
  // connector's entry of connectorSettings.
  int AddInstance(int deviceId, std::optional<int> busId, const std::string& connector,
                  const nlohmann::json& settings, const std::string& name);
  // A DALI device instance made from the built-in template.
  int AddDALILight(int busId, int shortAddress, const std::string& name);
  // GET /com/v1/instance/{id} and PUT its configuration back after `change`.
  void ChangeConfiguration(int id, const std::function<void(nlohmann::json&)>& change);

  // PUT /api/v1/instance/{id}/command/{name} with {"params": params}.
  httpclient::Response Command(int id, const std::string& name, const nlohmann::json& params);
  // The user tree with the token.
  httpclient::Response User(const std::string& method, const std::string& path,
                            const std::string& body = "");

  // The newest stored value of the variable, as InfluxDB's /query returns it.
  std::optional<double> InfluxLast(int id, const std::string& variable);
  // The same through the core's /api/v1 recent variables.
  std::optional<double> ApiLast(int id, const std::string& variable);
  // Until both say `want`.
  ::testing::AssertionResult WaitStored(int id, const std::string& variable, double want,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The id of the instance's active state as the core reports it (-100: none).
  int StateOf(int id);
  ::testing::AssertionResult WaitState(int id, int want,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));

  // An RTU slave for `slaveIDs` behind the simulated on-board port.
  std::unique_ptr<FakeRTUSlave> StartRTUSlave(std::set<uint8_t> slaveIDs);
  // Writes the simulated DALI population (dali.json).
  void WriteDALIPopulation(const std::string& text);
  // The lines of dali-frames.log.
  std::vector<std::string> DALIFrames();
  // The bus-traffic log files of the core, by file name.
  std::map<std::string, std::string> TrafficLogs();

  std::string token_;
  int roomId_ = 0;
};

}  // namespace zorian::testing
