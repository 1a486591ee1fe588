/*
 * Runs TransceiverMain in-process with an RS485Assembly whose factories hand out mocks, and checks
 * the exit code, the captured log and what the fake core received. The fixture supplies the
 * environment, paths, sleeper and signal queue, so a run depends on a temporary directory and
 * loopback ports. Each run needs NewMocks first, then expectations on the mocks, then
 * TransceiverMain, because the factories move the mocks out of the fixture.
 */
#include "transceiver-rs485/daemon/rs485_assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "test/fakes/core/fake_core.h"
#include "test/mocks/mock_rs485_dispatcher.h"
#include "test/mocks/mock_usb_serial_service.h"
#include "test/support/captured_log.h"
#include "test/support/recording_sleeper.h"

namespace zorian::rs485 {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::NiceMock;
using ::testing::Return;
using zorian::testing::FakeCore;

// The whole RS485 start-up against the fake core, with the dispatcher and
// the USB service as mocks.
class RS485DaemonTest : public ::testing::Test {
 protected:
  // The process id and test name keep the directories of concurrent test processes apart, and a
  // leftover from an earlier run is removed first. Port 0 avoids a clash on a fixed port; the test
  // asks APIPort for the real one.
  RS485DaemonTest()
      : root_(fs::temp_directory_path() /
              ("zorian-rs485-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    env_["ZORIAN_COM_URI"] = core_.BaseURL();
    env_["ZORIAN_TRANSCEIVERRS485PORT"] = "0";
  }
  ~RS485DaemonTest() override { fs::remove_all(root_); }

  transceiver::EntryEnvironment Entry() {
    transceiver::EntryEnvironment entry;
    entry.runner = &runner_;
    entry.servicePaths.systemdRunDir = root_.string();
    entry.shell.paths.root = root_.string();
    entry.shell.configDirectories = {(root_ / "config").string()};
    // Reads env_ at the time of the lookup through the captured fixture, so a test can still
    // change a variable up to the start of the run.
    entry.shell.lookupEnv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    entry.shell.logBase = log_.Options();
    entry.shell.sleeper = &sleeper_;
    return entry;
  }

  // Fresh mocks; the factories hand them to the assembly, which owns them
  // from then on.
  void NewMocks() {
    dispatcher_ = std::make_unique<NiceMock<zorian::testing::MockRS485Dispatcher>>();
    usb_ = std::make_unique<NiceMock<zorian::testing::MockUSBSerialService>>();
  }
  // Good for one assembly per NewMocks call: once a factory has run, the fixture's pointer is null
  // and must not be used for further expectations.
  RS485Factories Factories() {
    return {
        .usbSerial = [this] { return std::unique_ptr<USBSerialService>(std::move(usb_)); },
        .dispatcher =
            [this](transceiver::ZorianService&, USBSerialService&,
                   transceiver::ZorianLogger& logger) -> Result<std::unique_ptr<Dispatcher>> {
          // Borrowed from the assembly, so it is valid only until Teardown resets the forwarder.
          // The test uses it inside ReloadAllBuses, while the assembly is still up.
          logger_ = &logger;
          // On this path the mock stays in the fixture, and the next NewMocks call replaces it.
          if (dispatcherError_) return fail(*dispatcherError_);
          return std::unique_ptr<Dispatcher>(std::move(dispatcher_));
        },
    };
  }

  zorian::testing::CapturedLog log_;
  FakeCore core_;
  fs::path root_;
  std::map<std::string, std::string> env_;
  zorian::testing::RecordingSleeper sleeper_{1ms};
  ProcessRunnerImpl runner_{"/nonexistent-tool-root"};
  daemon::SignalQueue signals_;
  std::unique_ptr<NiceMock<zorian::testing::MockRS485Dispatcher>> dispatcher_;
  std::unique_ptr<NiceMock<zorian::testing::MockUSBSerialService>> usb_;
  std::optional<Error> dispatcherError_;
  transceiver::ZorianLogger* logger_ = nullptr;
};

TEST_F(RS485DaemonTest, LoadsTheBusesWithTheAPIListeningAndStopsTheDispatcher) {
  NewMocks();
  RS485Assembly assembly(Factories());
  std::unique_ptr<loopback::Client> client = loopback::NewClient();
  int statusDuringLoad = 0;
  // This body runs inside TransceiverMain, at the point where Start loads the buses, so it sees
  // the daemon half started. If the request gets no answer, statusDuringLoad stays 0 and the check
  // after the run fails.
  EXPECT_CALL(*dispatcher_, ReloadAllBuses()).WillOnce([&]() -> Status {
    // The REST API already answers while the buses load.
    auto response =
        client->Do({.host = "127.0.0.1", .port = assembly.APIPort(), .target = "/api/v1/status"});
    if (response) statusDuringLoad = response->status;
    logger_->PostHardwareLog("modbusRTU", "tx", "1 (onboard)", "01 03 00 00 00 02");
    // Waits for the trace to reach the fake core before the stop signal is queued; otherwise the
    // shutdown could race with the post and the count of one below would be unreliable.
    EXPECT_TRUE(core_.WaitForRequests("POST", "/com/v1/log/hardware", 1));
    signals_.Push(SIGTERM);
    return ok();
  });
  EXPECT_CALL(*dispatcher_, Stop()).Times(1);
  auto entry = Entry();
  EXPECT_EQ(
      transceiver::TransceiverMain(transceiver::RS485Profile(), {}, assembly, entry, signals_), 0);
  EXPECT_EQ(statusDuringLoad, 200);
  auto traces = core_.Requests("POST", "/com/v1/log/hardware");
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_NE(traces[0].body.find("\"transceiver\":\"rs485\""), std::string::npos);
  EXPECT_TRUE(log_.Count("started API server at 127.0.0.1:") > 0) << log_.Text();
}

TEST_F(RS485DaemonTest, FailuresThatEndTheDaemon) {
  struct Case {
    std::string name;
    std::optional<Error> dispatcherError;
    bool loadFails;
    bool portTaken;
    std::string wantLogged;
  } cases[] = {
      {"dispatcher", Error("cannot init drivers: no GPIO chip"), false, false,
       "main: cannot init dispatcher: cannot init drivers: no GPIO chip"},
      {"initial load", std::nullopt, true, false, "main: GET /com/v1/hw-interface: 500"},
      {"port taken", std::nullopt, false, true, "API Server listen: "},
  };
  // The cases share one fixture and one captured log, so each wantLogged text has to be distinct
  // enough not to match output from an earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewMocks();
    dispatcherError_ = c.dispatcherError;
    if (c.loadFails)
      ON_CALL(*dispatcher_, ReloadAllBuses())
          .WillByDefault(Return(Status(fail("GET /com/v1/hw-interface: 500"))));
    std::unique_ptr<http::HttpServer> squatter;
    // Holds a port with a second server for the whole run, so the assembly's Listen on that port
    // fails. env_ is not reset between cases, so a case added after this one would inherit the
    // port.
    if (c.portTaken) {
      auto router = std::make_shared<http::Router>();
      http::ServerOptions options;
      options.address = "127.0.0.1";
      squatter = http::NewHttpServer(options, router);
      ASSERT_TRUE(squatter->Start().has_value());
      env_["ZORIAN_TRANSCEIVERRS485PORT"] = std::to_string(squatter->Port());
    }
    RS485Assembly assembly(Factories());
    auto entry = Entry();
    EXPECT_EQ(
        transceiver::TransceiverMain(transceiver::RS485Profile(), {}, assembly, entry, signals_),
        1);
    EXPECT_TRUE(log_.Count(c.wantLogged) > 0) << log_.Text();
    if (squatter) (void)squatter->Terminate();
  }
}

}  // namespace
}  // namespace zorian::rs485
