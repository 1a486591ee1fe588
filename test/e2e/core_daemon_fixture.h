#pragma once
// The core daemon as a real process for end-to-end suites: a simulated
// gateway under a private run directory (script/run-core), the private
// stores of the CTest fixture "stores" with databases of this test's own, a
// free port, and helpers to talk to it over HTTP and to stop it.
//
// The transceiver daemons of this build run beside it on request, under the
// same run directory, ZORIAN_ROOT and ZORIAN_SIMULATION, pointed at the core
// by ZORIAN_COM_URI. Each run picks free ports for the three daemons' APIs
// (never the gateway's own 9100-9102, so parallel runs never meet) and hands
// the same ZORIAN_TRANSCEIVER*PORT settings to the core and to the daemons.
// Field devices go into SimulationDir() before a daemon starts (PrepareRun
// makes the directory without starting anything).
//
//   class MySuite : public zorian::testing::CoreDaemonFixture {};
//   TEST_F(MySuite, X) {
//     StartDaemon();
//     ASSERT_TRUE(WaitHealthy());
//     auto token = Login();
//     ...
//     EXPECT_EQ(Stop(), 0);
//   }
//
//   TEST_F(MySuite, Y) {
//     StartDaemon();
//     ASSERT_TRUE(WaitHealthy());
//     StartTransceiver(Transceiver::TCP);
//     ...
//     EXPECT_EQ(StopTransceiver(Transceiver::TCP), 0);
//     EXPECT_EQ(Stop(), 0);
//   }
//
// The run directory is removed after a passing test and kept (its path is
// printed) after a failing one; the daemon's console output is in
// <run>/daemon.out, its own log below <run>/root/var/log/zorian; a
// transceiver's in <run>/transceiver-<name>.out and its log beside the core's.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/httpclient/http_client.h"

namespace zorian::testing {

enum class Transceiver { RS485, TCP, DALI };
// "rs485", "tcp", "dali": the daemon's folder and pass-through word.
std::string_view TransceiverName(Transceiver which);
// The configuration key of its API port, as an environment variable
// (ZORIAN_TRANSCEIVERRS485PORT, ...).
std::string TransceiverPortVariable(Transceiver which);

// The body of POST /api/v1/instance/create for the fixtures' RS485 energy
// meter (slave 12, 19200 baud, 8E1) as the instance "Meter"; in no room
// without `roomId`.
std::string MeterInstanceRequest(int deviceId, int busId, std::optional<int> roomId = std::nullopt);

struct CoreDaemonOptions {
  // false: run without the simulation setting, as on a gateway.
  bool simulation = true;
  // Written to the simulation's secure-element.fault ("no-answer", "bad-crc").
  std::string chipFault;
  // Replaces the stores' env file (KEY=value lines as test/stores/start.sh
  // writes them), e.g. to point the daemon at stores that are not there.
  std::optional<std::string> storesEnv;
  // The API port; 0 picks a free one.
  uint16_t port = 0;
  // More environment of the daemon (ZORIAN_<KEY> overrides configuration keys).
  std::map<std::string, std::string> environment;
  // The text log's level (5: debug, so start-up and shutdown lines show).
  int logLevel = 5;
  // The relational and time-series databases; empty: new ones of this test.
  // A daemon started again after the first one ended names the first's.
  std::string dbName;
  std::string influxDbName;
};

// How the daemon ended.
struct DaemonExit {
  bool exited = false;  // false: still running when the wait ended, or killed
  int code = -1;        // the exit status when exited
  int signal = 0;       // the signal that killed it, if one did
};

std::ostream& operator<<(std::ostream& out, const DaemonExit& exit);

class CoreDaemonFixture : public ::testing::Test {
 public:
 protected:
  void TearDown() override { Discard(); }
  // Kills the transceivers and the core still running (in that order) and
  // removes the run directory (kept after a failure); a test may then start
  // another daemon.
  void Discard();

  // Makes the run directory, picks the ports and database names; done by
  // the first start of the core or a transceiver when the test did not.
  void PrepareRun(CoreDaemonOptions options = {});
  // Starts script/run-core; does not wait. A core started again after it
  // ended (without Discard) keeps the run directory, port and databases, so
  // transceivers still running find it again; `options` then only changes
  // what the new run reads (environment, log level).
  void StartDaemon(CoreDaemonOptions options = {});

  // Starts the transceiver daemon's binary of this build; does not wait.
  // `environment` comes on top of the run's. Its console output starts
  // afresh (a core started again appends to its own).
  void StartTransceiver(Transceiver which, std::map<std::string, std::string> environment = {});
  // Sends `signal` and waits: the exit status, or -1 when it did not exit by
  // itself in time (it is then killed, and the test fails).
  int StopTransceiver(Transceiver which, int signal = SIGTERM,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Stops every running transceiver with SIGTERM; each one's exit status.
  std::map<Transceiver, int> StopTransceivers();
  bool TransceiverRunning(Transceiver which);
  // The transceiver's process id (-1 when it is not running).
  pid_t TransceiverPid(Transceiver which) const;
  uint16_t TransceiverPort(Transceiver which) const;
  // http://127.0.0.1:<port>/api/v1
  std::string TransceiverBaseUrl(Transceiver which) const;
  std::string TransceiverOutput(Transceiver which) const;
  // Until the transceiver's own API answers GET /api/v1/status (it listens
  // once it found the core healthy, up to 5 s and 2 s more after the core).
  ::testing::AssertionResult WaitTransceiverReady(
      Transceiver which, std::chrono::milliseconds limit = std::chrono::seconds(30));
  ::testing::AssertionResult WaitForTransceiverOutput(
      Transceiver which, std::string_view text,
      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Until GET /com/v1/health answers {"healthy":true}, the daemon exits, or
  // the limit passes. A daemon that lost its freely picked port to someone
  // else before binding it is started again on another.
  ::testing::AssertionResult WaitHealthy(
      std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Until the daemon's console output contains `text`.
  ::testing::AssertionResult WaitForOutput(
      std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Until the daemon ends or the limit passes.
  DaemonExit WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends `signal` and waits for the end; the exit status, or -1 when the
  // daemon did not exit by itself in time (it is then killed).
  int Stop(int signal = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Signal(int signal);

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  uint16_t Port() const { return port_; }
  std::string BaseUrl() const;
  const std::string& RunDir() const { return runDir_; }
  // ZORIAN_SIMULATION of the core and the transceivers.
  std::string SimulationDir() const { return runDir_ + "/simulation"; }
  // ZORIAN_ROOT's log directory (/var/log/zorian).
  std::string LogDir() const { return runDir_ + "/root/var/log/zorian"; }
  const std::string& DbName() const { return dbName_; }
  const std::string& InfluxDbName() const { return influxDbName_; }
  // The daemon's console output so far.
  std::string Output() const;
  // The first account's password as the daemon wrote it.
  std::string AdminPassword() const;
  // The daemon's resident set size in KiB (0 when it is not running).
  long RssKiB() const;

  // One request to the daemon; `token` adds "Authorization: Bearer".
  httpclient::Response Call(const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& token = "");
  // Logs in as the first account; the access token (empty on failure, with a
  // test failure recorded).
  std::string Login();

 private:
  struct Child {
    pid_t pid = -1;
    DaemonExit exit;
  };
  void reap(int options);
  static bool reapChild(Child& child, int options);
  static DaemonExit waitChild(Child& child, std::chrono::milliseconds limit);
  void stopPrivateBus();
  // The environment every daemon of the run gets on top of the test's own.
  std::map<std::string, std::string> runEnvironment() const;
  pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& outPath, bool ownGroup, bool append);

  CoreDaemonOptions options_;
  int portRetries_ = 0;
  std::string runDir_;
  std::string dbName_;
  std::string influxDbName_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  DaemonExit exit_;
  std::unique_ptr<httpclient::Client> http_;
  std::map<Transceiver, uint16_t> transceiverPorts_;
  std::map<Transceiver, Child> transceivers_;
};

}  // namespace zorian::testing
