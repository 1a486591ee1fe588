// The simulated gateway never reaches this machine's own programs: every
// program the core daemon starts resolves to a recording fake inside the
// simulation directory, and the routes that restart, reset, update and open
// a support session run those fakes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/process/process_runner.h"
#include "core/pkg/simulation/simulation.h"
#include "test/e2e/core_daemon_fixture.h"
#include "test/support/test_stores.h"

namespace zorian::testing {
namespace {
using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
namespace fs = std::filesystem;

// Every program the core daemon starts, named as the daemon names it.
struct CoreProgram {
  const char* program;
  const char* startedBy;
};
const CoreProgram kCorePrograms[] = {
    {"reboot", "restart"},
    {"timedatectl", "time zone"},
    {"service", "transceiver services (factory reset)"},
    {"apt-cache", "firmware version, update check"},
    {"dpkg", "update check"},
    {"ssh", "support session"},
    {"/usr/local/bin/zorian/zorian-updater", "update"},
    {"id", "service commands"},
    {"systemctl", "service commands"},
    {"initctl", "service commands"},
    {"update-rc.d", "service commands"},
};

class CoreDaemonSimulationTest : public CoreDaemonFixture {
 protected:
  std::string simulationDir() const { return RunDir() + "/simulation"; }

  std::vector<std::string> toolCalls() const {
    std::vector<std::string> lines;
    std::ifstream in(simulationDir() + "/tools.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The recorded calls that begin with `prefix`.
  std::vector<std::string> toolCalls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : toolCalls()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  bool eventuallyCalled(const std::string& prefix, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (toolCalls(prefix).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

TEST_F(CoreDaemonSimulationTest, EveryProgramOfTheDaemonIsAFakeInsideTheSimulation) {
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());
  const std::string inside = simulationDir() + "/";
  ProcessRunnerImpl runner(daemon::Simulation{simulationDir()}.ToolRoot());
  for (const auto& p : kCorePrograms) {
    SCOPED_TRACE(std::string(p.program) + " (" + p.startedBy + ")");
    auto where = runner.Resolve(p.program);
    ASSERT_TRUE(where) << where.error().message();
    // Only what lies inside the simulation is ever run here.
    ASSERT_EQ(where->rfind(inside, 0), 0u) << *where;
    auto ran = runner.Run({.argv = {p.program, "probe"}});
    ASSERT_TRUE(ran) << ran.error().message();
    std::string name = fs::path(p.program).filename().string();
    EXPECT_EQ(toolCalls(name + " probe").size(), 1u);
  }

  // The service commands of the daemon's own command line, on the same
  // simulation, start its fakes too.
  ASSERT_EQ(::setenv("ZORIAN_SIMULATION", simulationDir().c_str(), 1), 0);
  ProcessRunnerImpl host;
  auto status =
      host.Run({.argv = {BinaryDir() + "/core/zorian-api-com", "status"}, .mergeStderr = true});
  ::unsetenv("ZORIAN_SIMULATION");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(toolCalls("id -g").size(), 1u) << status->output;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(CoreDaemonSimulationTest, RestartResetUpdateAndSupportRunOnlyFakes) {
  TestHttpServer servers([](const TestHttpRequest& r, TestHttpConnection& c) {
    const std::vector<std::pair<std::string, std::string>> json{
        {"Content-Type", "application/json"}};
    if (r.Path() == "/update64/") {
      c.Respond(
          "200 OK",
          R"({"develop":"2.0.0","staging":"2.0.0","release":"2.0.0","nightly":"2.0.0","cecert":"2.0.0"})",
          json);
    } else if (r.Path() == "/port/") {
      c.Respond("200 OK", R"({"sshPort":4001,"httpPort":4002,"mysqlPort":4003})", json);
    } else {
      c.Respond("404 Not Found");
    }
  });
  StartDaemon(
      {.environment = {{"ZORIAN_UPDATESERVER", servers.url()},
                       {"ZORIAN_SUPPORTSERVER", "127.0.0.1:" + std::to_string(servers.port())},
                       {"ZORIAN_SUPPORTSERVERPORT", "32222"},
                       {"ZORIAN_SUPPORTUSER", "support"},
                       {"ZORIAN_SUPPORTKEYPATH", "/usr/local/lib/zorian/support/support_rsa"}}});
  ASSERT_TRUE(WaitHealthy());
  std::string token = Login();
  ASSERT_FALSE(token.empty());

  auto check = Call("POST", "/api/v1/system/update/check", "", token);
  EXPECT_EQ(check.statusCode, 200) << check.body;
  EXPECT_EQ(toolCalls("dpkg --compare-versions (none) lt 2.0.0").size(), 1u);
  // The update checks again before anything else; whatever it starts is a fake.
  Call("POST", "/api/v1/system/update/perform", "", token);
  EXPECT_EQ(toolCalls("dpkg --compare-versions (none) lt 2.0.0").size(), 2u);

  auto support = Call("POST", "/api/v1/system/support/start", "", token);
  EXPECT_EQ(support.statusCode, 201) << support.body;
  ASSERT_TRUE(eventuallyCalled("ssh ", 5s));
  EXPECT_EQ(toolCalls("ssh -N -p 32222 ").size(), 1u);

  auto restart = Call("POST", "/api/v1/system/restart", "", token);
  EXPECT_EQ(restart.statusCode, 200) << restart.body;

  auto reset = Call("POST", "/api/v1/system/factory-reset", "", token);
  EXPECT_EQ(reset.statusCode, 200) << reset.body;
  for (const char* call :
       {"service zorian-transceiver-rs485 stop", "service zorian-transceiver-tcp stop",
        "service zorian-transceiver-dali stop", "service zorian-transceiver-rs485 start",
        "service zorian-transceiver-tcp start", "service zorian-transceiver-dali start"}) {
    EXPECT_EQ(toolCalls(call).size(), 1u) << call;
  }

  // The reboot follows the restart's answer 2 s later.
  EXPECT_TRUE(eventuallyCalled("reboot", 10s));
  EXPECT_TRUE(Running());
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zorian::testing
