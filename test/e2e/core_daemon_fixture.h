#pragma once
// The core daemon as a real process for end-to-end suites: a simulated
// gateway under a private run directory (script/run-core), the private
// stores of the CTest fixture "stores" with databases of this test's own, a
// free port, and helpers to talk to it over HTTP and to stop it.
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
// The run directory is removed after a passing test and kept (its path is
// printed) after a failing one; the daemon's console output is in
// <run>/daemon.out, its own log below <run>/root/var/log/zorian.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/httpclient/http_client.h"

namespace zorian::testing {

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
  // Kills a daemon still running and removes the run directory (kept after a
  // failure); a test may then start another daemon.
  void Discard();

  // Prepares the run directory and starts script/run-core; does not wait.
  void StartDaemon(CoreDaemonOptions options = {});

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
  void reap(int options);
  void stopPrivateBus();

  CoreDaemonOptions options_;
  int portRetries_ = 0;
  std::string runDir_;
  std::string dbName_;
  std::string influxDbName_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  DaemonExit exit_;
  std::unique_ptr<httpclient::Client> http_;
};

}  // namespace zorian::testing
