/*
 * Runs the shell against a fake core and a recording sleeper, so that waits of seconds pass in
 * about a millisecond. Tests steer it by scripting the core's health answers and by pushing
 * signals, often from a hook that fires at a known wait. They judge it by the steps the fake
 * assembly recorded, the waits asked for and the captured log. Many tests run the shell on a
 * second thread through Start and Finish; the others call it directly. The last two replace the
 * fake assembly with the DALI and TCP ones over mocked services.
 */
#include "transceiver-common/shell/daemon_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "test/fakes/core/fake_core.h"
#include "test/mocks/mock_api_listener.h"
#include "test/mocks/mock_dali_dispatcher_service.h"
#include "test/mocks/mock_tcp_dispatcher_service.h"
#include "transceiver-common/shell/dali_assembly.h"
#include "transceiver-common/shell/tcp_assembly.h"
#include "test/support/captured_log.h"
#include "test/support/recording_sleeper.h"
#include "core/pkg/utils/files.h"

namespace zorian::transceiver {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::NiceMock;
using ::testing::Return;
using zorian::testing::FakeAnswer;
using zorian::testing::FakeCore;

// Records what the shell asks of the daemon's part; each step may fail.
class FakeAssembly : public DaemonAssembly {
 public:
  // The call is recorded before the result is returned, so a step that fails still shows in the
  // list.
  Status Build(ShellContext& context) override {
    Record("build port " + std::to_string(context.port));
    return buildResult;
  }
  Status Start() override {
    Record("start");
    return startResult;
  }
  void Stop() override { Record("stop"); }
  void Teardown() override { Record("teardown"); }

  // Returns a copy taken under the lock, because the test may read the list while the shell's
  // thread is still adding to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Both start as success. Set them before the shell runs, since they are read without the lock.
  Status buildResult;
  Status startResult;

 private:
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Calls `hook` with each wait it is asked for, then waits like the
// recording sleeper (a little real time, so other threads move on).
class HookSleeper : public zorian::testing::RecordingSleeper {
 public:
  HookSleeper() : RecordingSleeper(1ms) {}
  // The hook runs on the shell's thread and before the wait is recorded, so Waits() called inside
  // it does not yet hold the current wait.
  bool Sleep(std::chrono::milliseconds d, const CancelToken& cancel) override {
    if (hook) hook(d);
    return RecordingSleeper::Sleep(d, cancel);
  }
  // Set it before Start; the shell's thread reads it without a lock.
  std::function<void(std::chrono::milliseconds)> hook;
};

class DaemonShellTest : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel runs out of each other's directories; a
  // leftover directory of the same name is cleared first.
  DaemonShellTest()
      : root_(fs::temp_directory_path() /
              ("zorian-shell-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    env_["ZORIAN_COM_URI"] = core_.BaseURL();
  }
  // Does not join the shell's thread. A test that calls Start must reach Finish, because
  // destroying a thread that is still joinable ends the process.
  ~DaemonShellTest() override { fs::remove_all(root_); }

  // Points the shell at this fixture alone: configuration from the temporary directory, variables
  // from env_ instead of the process. The lookup reads env_ at the time of the call and without a
  // lock, so change the map before Start.
  ShellEnvironment Environment() {
    ShellEnvironment environment;
    environment.paths.root = root_.string();
    environment.configDirectories = {(root_ / "config").string()};
    environment.lookupEnv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    environment.logBase = log_.Options();
    environment.sleeper = &sleeper_;
    return environment;
  }

  // Runs the shell on a thread of its own; the test drives it with signals.
  void Start(const DaemonProfile& profile, DaemonAssembly& assembly) {
    // Kept in a member because Run holds a reference to it after Start has returned. The profile
    // and the assembly are captured by reference too and must live until Finish.
    environment_ = Environment();
    runner_ = std::thread([this, &profile, &assembly] {
      result_ = transceiver::Run(profile, assembly, environment_, signals_);
      done_ = true;
    });
  }
  // The join is what makes result_ readable here; it is a plain field written by the other thread.
  Status Finish() {
    runner_.join();
    return result_;
  }
  bool WaitForLog(const std::string& text) { return log_.WaitFor(text); }

  zorian::testing::CapturedLog log_;
  FakeCore core_;
  fs::path root_;
  std::map<std::string, std::string> env_;
  HookSleeper sleeper_;
  daemon::SignalQueue signals_;
  ShellEnvironment environment_;
  std::thread runner_;
  Status result_;
  // Atomic, since a test reads it while the shell's thread may still be running.
  std::atomic<bool> done_{false};
};

TEST_F(DaemonShellTest, AStopWhileWaitingEndsWithoutBuildingAnything) {
  core_.Script("GET", "/com/v1/health", {FakeAnswer{.status = 503}});
  FakeAssembly assembly;
  Start(RS485Profile(), assembly);
  // A second request proves that the shell went on waiting after the first 503 instead of giving
  // up.
  ASSERT_TRUE(core_.WaitForRequests("GET", "/com/v1/health", 2));
  signals_.Push(SIGTERM);
  auto status = Finish();
  EXPECT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(assembly.Calls().empty());
  EXPECT_TRUE(log_.Count("transceiver daemon: terminated by signal: terminated") > 0)
      << log_.Text();
  EXPECT_FALSE(log_.Count("remote API started") > 0);
}

// The core accepts the health request but stalls, so the stop has to break a call in progress. The
// limit of 10 s is loose on purpose: it tells a cancelled call from one that hangs, without
// depending on the machine's speed.
TEST_F(DaemonShellTest, AStopEndsAHealthCheckThatHangs) {
  core_.Script("GET", "/com/v1/health", {FakeAnswer{.status = 200, .stall = true}});
  FakeAssembly assembly;
  Start(TCPProfile(), assembly);
  ASSERT_TRUE(core_.WaitForRequests("GET", "/com/v1/health", 1));
  auto start = std::chrono::steady_clock::now();
  signals_.Push(SIGINT);
  EXPECT_TRUE(Finish().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(assembly.Calls().empty());
}

TEST_F(DaemonShellTest, StartUpOrderWaitsAndTheStopSignal) {
  core_.Script("GET", "/com/v1/health",
               {FakeAnswer{.status = 503}, FakeAnswer{.status = 503},
                FakeAnswer{.status = 200, .body = "{\"healthy\":true}"}});
  FakeAssembly assembly;
  Start(RS485Profile(), assembly);
  // The third check is the healthy one. Build and start follow on the other thread, so the loop
  // below polls for them for up to 1000 times 5 ms, about 5 s.
  ASSERT_TRUE(core_.WaitForRequests("GET", "/com/v1/health", 3));
  // The start call is the last step before the signal loop.
  for (int i = 0; i < 1000 && assembly.Calls().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  signals_.Push(SIGTERM);
  auto status = Finish();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(assembly.Calls(),
            (std::vector<std::string>{"build port 9100", "start", "stop", "teardown"}));
  // Two 503 answers cost one health interval of 5 s each; the third check succeeds and leaves just
  // the 2 s of settling.
  EXPECT_EQ(sleeper_.Waits(), (std::vector<std::chrono::milliseconds>{5s, 5s, 2s}));
  std::string text = log_.Text();
  std::vector<std::string> order = {"started daemon: zorian-transceiver-rs485",
                                    "waiting for remote API to start", "remote API started",
                                    "transceiver daemon: received signal: terminated",
                                    "transceiver daemon: terminated"};
  // Each search starts where the previous line was found, which checks the order. A missing line
  // leaves the position alone, so the lines after it are still looked for.
  size_t at = 0;
  for (const auto& line : order) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << text;
    if (found != std::string::npos) at = found;
  }
  // The path comes from the temporary root and the profile's log file name. The "started daemon"
  // line is written before the file log is set up, so it is not looked for here.
  std::string file = root_.string() + "/var/log/zorian/transceiver-rs485.log";
  const std::string written = utils::ReadFile(file).value_or("");
  EXPECT_NE(written.find("remote API started"), std::string::npos)
      << "the log file " << file << " holds the lines after the log set-up";
}

// The same failed start under three profiles: RS485 ends with the error, while DALI and TCP log
// it, each in its own wording, and run on. The rows share one captured log; neither wanted text
// contains the other, so an earlier row cannot satisfy a later one.
TEST_F(DaemonShellTest, StartFailureTable) {
  struct Case {
    const DaemonProfile* profile;
    bool endsDaemon;
    std::string wantLogged;
  } cases[] = {
      {&RS485Profile(), true, ""},
      {&DALIProfile(), false, "transceiver daemon: no buses"},
      {&TCPProfile(), false,
       "transceiver daemon: cannot perform initial dispatcher reload: no buses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile->name);
    FakeAssembly assembly;
    assembly.startResult = fail("no buses");
    auto environment = Environment();
    daemon::SignalQueue signals;
    if (!c.endsDaemon) {
      // Run blocks this thread until a stop arrives, so a helper waits for the failure to be
      // logged and then sends one.
      std::thread stopper([&] {
        log_.WaitFor(c.wantLogged);
        signals.Push(SIGTERM);
      });
      auto status = transceiver::Run(*c.profile, assembly, environment, signals);
      stopper.join();
      EXPECT_TRUE(status.has_value());
      EXPECT_TRUE(log_.Count(c.wantLogged) > 0) << log_.Text();
      EXPECT_EQ(assembly.Calls().back(), "teardown");
      // Entries 0 and 1 are the build and the start; a stop at index 2 shows that the signal loop
      // was reached.
      EXPECT_EQ(assembly.Calls()[2], "stop") << "the daemon ran on until the signal";
    } else {
      // No helper is needed, because the failed start makes Run return by itself. The call list
      // holds a teardown but no stop.
      auto status = transceiver::Run(*c.profile, assembly, environment, signals);
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), "no buses");
      EXPECT_EQ(assembly.Calls(),
                (std::vector<std::string>{"build port 9100", "start", "teardown"}));
    }
  }
}

// With no arguments the entry function goes on to Run, but it configures service control first, so
// a runner and service paths must be given here as well.
TEST_F(DaemonShellTest, EntryFunctionExitsOneWhenTheRS485StartFails) {
  FakeAssembly assembly;
  assembly.startResult = fail("cannot read buses");
  ProcessRunnerImpl runner((root_ / "no-tools").string());
  EntryEnvironment entry{.runner = &runner, .shell = Environment()};
  entry.servicePaths.systemdRunDir = root_.string();
  EXPECT_EQ(TransceiverMain(RS485Profile(), {}, assembly, entry, signals_), 1);
  EXPECT_TRUE(log_.Count("main: cannot read buses") > 0) << log_.Text();
}

// Neither start nor stop may follow a failed build, yet the teardown must still release whatever
// was built so far.
TEST_F(DaemonShellTest, AFailedBuildEndsTheDaemon) {
  FakeAssembly assembly;
  assembly.buildResult = fail("API Server listen: address in use");
  Start(DALIProfile(), assembly);
  auto status = Finish();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(assembly.Calls(), (std::vector<std::string>{"build port 9102", "teardown"}));
}

TEST_F(DaemonShellTest, HangupIsOnlyLoggedAlsoWhenItCameWhileWaiting) {
  core_.Script("GET", "/com/v1/health",
               {FakeAnswer{.status = 503}, FakeAnswer{.status = 503}, FakeAnswer{.status = 503},
                FakeAnswer{.status = 200}});
  sleeper_.hook = [this](std::chrono::milliseconds d) {
    // The current wait is not recorded yet, so an empty list marks the first 5 s wait and the
    // signal is pushed once.
    if (d == 5s && sleeper_.Waits().empty()) signals_.Push(SIGHUP);
  };
  FakeAssembly assembly;
  Start(TCPProfile(), assembly);
  ASSERT_TRUE(WaitForLog("refreshed daemon config"));
  // Two calls, build and start, are already on record when the first refresh line appears: the
  // early hangup was held back and replayed by the loop.
  EXPECT_EQ(assembly.Calls().size(), 2u) << "logged only once the loop runs";
  signals_.Push(SIGHUP);
  for (int i = 0; i < 1000; ++i) {
    auto text = log_.Text();
    size_t first = text.find("refreshed daemon config");
    // The search resumes one character past the first match, so a hit is a second line and not the
    // same one again.
    if (text.find("refreshed daemon config", first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  signals_.Push(SIGINT);
  ASSERT_TRUE(Finish().has_value());
  EXPECT_EQ(assembly.Calls(),
            (std::vector<std::string>{"build port 9101", "start", "stop", "teardown"}));
  EXPECT_TRUE(log_.Count("transceiver daemon: received signal: interrupt") > 0);
}

// The settling wait is not cut short by the signal. The stop stays queued through build and start,
// and the loop then takes it as its first signal.
TEST_F(DaemonShellTest, AStopDuringSettlingIsHandledAfterTheServicesStarted) {
  sleeper_.hook = [this](std::chrono::milliseconds d) {
    if (d == 2s) signals_.Push(SIGTERM);
  };
  FakeAssembly assembly;
  Start(RS485Profile(), assembly);
  ASSERT_TRUE(Finish().has_value());
  EXPECT_EQ(assembly.Calls(),
            (std::vector<std::string>{"build port 9100", "start", "stop", "teardown"}));
}

// With the address variable gone, the URL is built from the configured port, which the environment
// overrides with the fake core's. The single health request proves that the built address, path
// included, reaches it. The same kind of override moves the REST port from 9100 to 9200.
TEST_F(DaemonShellTest, WithoutTheVariableTheCoreIsFoundOnItsConfiguredPort) {
  env_.erase("ZORIAN_COM_URI");
  env_["ZORIAN_COMPORT"] = std::to_string(core_.Port());
  env_["ZORIAN_TRANSCEIVERRS485PORT"] = "9200";
  FakeAssembly assembly;
  sleeper_.hook = [this](std::chrono::milliseconds d) {
    if (d == 2s) signals_.Push(SIGTERM);
  };
  Start(RS485Profile(), assembly);
  ASSERT_TRUE(Finish().has_value());
  EXPECT_EQ(core_.Requests("GET", "/com/v1/health").size(), 1u);
  EXPECT_EQ(assembly.Calls().front(), "build port 9200");
}

TEST_F(DaemonShellTest, AnEmptyCoreAddressWaitsForEver) {
  env_["ZORIAN_COM_URI"] = "";
  FakeAssembly assembly;
  Start(DALIProfile(), assembly);
  ASSERT_TRUE(WaitForLog("error api health endpoint: "));
  // The failed check has been logged, yet Run has not returned. The signal below is what ends it,
  // and the fake core has seen no request by then.
  EXPECT_FALSE(done_);
  signals_.Push(SIGTERM);
  ASSERT_TRUE(Finish().has_value());
  EXPECT_TRUE(assembly.Calls().empty());
  EXPECT_TRUE(core_.Requests().empty());
}

TEST_F(DaemonShellTest, AnUnreadableConfigurationIsAWarningAndTheDefaultsApply) {
  // The same broken YAML is written with and without the extension, so the load fails whichever of
  // the two names is read.
  std::ofstream(root_ / "config/zorian_config.yaml") << "logging: [unclosed\n";
  std::ofstream(root_ / "config/zorian_config") << "logging: [unclosed\n";
  sleeper_.hook = [this](std::chrono::milliseconds d) {
    if (d == 2s) signals_.Push(SIGTERM);
  };
  FakeAssembly assembly;
  Start(TCPProfile(), assembly);
  ASSERT_TRUE(Finish().has_value());
  EXPECT_TRUE(log_.Count("Cannot load configuration from file, using default: ") > 0)
      << log_.Text();
  EXPECT_EQ(assembly.Calls().front(), "build port 9101");
}

// A stop signal at each step of Run: before it starts, while waiting for the
// core, while settling, while the services are built and while the start
// call runs. Before the core answered nothing is built; after, the signal
// waits for the loop, which stops what was started.
TEST_F(DaemonShellTest, AStopAtEachStep) {
  enum class Step { BeforeRun, Waiting, Settling, Building, Starting };
  struct Case {
    std::string name;
    Step step;
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"before Run", Step::BeforeRun, {}},
      {"waiting for the core", Step::Waiting, {}},
      {"settling", Step::Settling, {"build port 9100", "start", "stop", "teardown"}},
      {"building", Step::Building, {"build port 9100", "start", "stop", "teardown"}},
      {"starting", Step::Starting, {"build port 9100", "start", "stop", "teardown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh queue and core for each row, so that no signal or request count carries over from
    // the row before.
    daemon::SignalQueue signals;
    FakeCore core;
    // While waiting the core stays unhealthy, so the signal cannot lose a
    // race with readiness.
    if (c.step == Step::Waiting)
      core.Script("GET", "/com/v1/health", {FakeAnswer{.status = 503}});
    else
      core.Script(
          "GET", "/com/v1/health",
          {FakeAnswer{.status = 503}, FakeAnswer{.status = 503}, FakeAnswer{.status = 200}});
    env_["ZORIAN_COM_URI"] = core.BaseURL();
    HookSleeper sleeper;
    // The length of the wait tells the step: 5 s is the health interval, 2 s the settling time.
    sleeper.hook = [&](std::chrono::milliseconds d) {
      if ((c.step == Step::Waiting && d == 5s) || (c.step == Step::Settling && d == 2s))
        signals.Push(SIGTERM);
    };
    // Pushes the stop and then carries on as usual, so the signal is queued while the step is
    // still under way and the step itself succeeds.
    struct StepAssembly : FakeAssembly {
      Step step;
      daemon::SignalQueue* signals;
      Status Build(ShellContext& context) override {
        if (step == Step::Building) signals->Push(SIGTERM);
        return FakeAssembly::Build(context);
      }
      Status Start() override {
        if (step == Step::Starting) signals->Push(SIGTERM);
        return FakeAssembly::Start();
      }
    } assembly;
    assembly.step = c.step;
    assembly.signals = &signals;
    // Already queued when Run begins. The shell polls signals before it asks for readiness, so
    // this row builds nothing.
    if (c.step == Step::BeforeRun) signals.Push(SIGTERM);
    auto environment = Environment();
    environment.sleeper = &sleeper;
    // Runs on the test's own thread: the signal comes from the hook, the assembly or the line
    // above, so no second thread has to send it.
    auto status = transceiver::Run(RS485Profile(), assembly, environment, signals);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(assembly.Calls(), c.wantCalls);
  }
}

// The DALI and TCP daemons' own parts over mocks of their services.
TEST_F(DaemonShellTest, DALIFailuresAreLoggedAndTheDaemonRunsOn) {
  // The factories below wrap these raw pointers in unique_ptr and hand them to the assembly; the
  // test keeps them just to set expectations and compare addresses.
  auto* dispatcher = new NiceMock<zorian::testing::MockDALIDispatcherService>();
  auto* server = new NiceMock<zorian::testing::MockAPIListener>();
  ::testing::InSequence order;
  // The sequence fixes the order: the dispatcher starts, the server listens, and the reload is the
  // shell's start call. Three of the four steps fail, and none of the failures may end the daemon
  // before the signal.
  EXPECT_CALL(*dispatcher, Start()).WillOnce(Return(Status(fail("no I2C bus 1"))));
  EXPECT_CALL(*server, Listen()).WillOnce(Return(Status()));
  EXPECT_CALL(*dispatcher, Reload()).WillOnce(Return(Status(fail("cannot read DALI buses"))));
  EXPECT_CALL(*dispatcher, Stop()).WillOnce(Return(Status(fail("not running"))));
  DALIAssembly assembly({
      .dispatcher = [&](ShellContext&) { return std::unique_ptr<IDispatcherService>(dispatcher); },
      .server =
          [&](ShellContext& context, IDispatcherService& d) {
            EXPECT_EQ(context.port, 9102);
            // The server must be built on the same dispatcher that the first factory returned.
            EXPECT_EQ(&d, dispatcher);
            return std::unique_ptr<APIListener>(server);
          },
  });
  Start(DALIProfile(), assembly);
  ASSERT_TRUE(WaitForLog("transceiver daemon: cannot read DALI buses"));
  signals_.Push(SIGTERM);
  ASSERT_TRUE(Finish().has_value());
  std::string text = log_.Text();
  EXPECT_NE(text.find("transceiver daemon: no I2C bus 1"), std::string::npos) << text;
  size_t stopError = text.find("transceiver daemon: not running");
  EXPECT_NE(stopError, std::string::npos) << text;
  // The last match is taken for the closing line, so the failed stop has to be logged before it:
  // the error does not keep the shell from finishing in order.
  EXPECT_LT(stopError, text.rfind("transceiver daemon: terminated"));
}

// The server listens before the instances are loaded, so the API is already up when the load
// fails. The failure is logged with the TCP wording, and the daemon stays until the signal.
TEST_F(DaemonShellTest, TCPRunsOnWithItsAPIWhenTheInstancesCannotBeRead) {
  auto* dispatcher = new NiceMock<zorian::testing::MockTCPDispatcherService>();
  auto* server = new NiceMock<zorian::testing::MockAPIListener>();
  ::testing::InSequence order;
  EXPECT_CALL(*server, Listen()).WillOnce(Return(Status()));
  EXPECT_CALL(*dispatcher, LoadAllInstances())
      .WillOnce(Return(Status(fail("GET /com/v1/instance: 500"))));
  TCPAssembly assembly({
      .dispatcher = [&](ShellContext&) { return std::unique_ptr<DispatcherService>(dispatcher); },
      .server = [&](ShellContext&,
                    DispatcherService&) { return std::unique_ptr<APIListener>(server); },
  });
  Start(TCPProfile(), assembly);
  ASSERT_TRUE(WaitForLog(
      "transceiver daemon: cannot perform initial dispatcher reload: GET /com/v1/instance"));
  signals_.Push(SIGTERM);
  ASSERT_TRUE(Finish().has_value());
}

}  // namespace
}  // namespace zorian::transceiver
