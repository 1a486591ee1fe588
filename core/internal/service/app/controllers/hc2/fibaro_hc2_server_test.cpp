// The HC2 command server end to end: a fake HC2 on its own loopback address
// presses buttons and moves sliders of a virtual device the HC2 client
// created on it; the instance service (over a private MariaDB database)
// sends the commands to a fake DALI transceiver on loopback.

#include "core/internal/service/app/controllers/hc2/fibaro_hc2_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/internal/service/app/controllers/hc2/fibaro_hc2_client_impl.h"
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_device_builder.h"
#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/internal/service/app/instances/instances_test_support.h"
#include "core/internal/service/app/instances/zorian_ipc_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/crypto/random.h"
#include "core/pkg/utils/files.h"
#include "test/fakes/hc2/fake_hc2.h"
#include "test/support/captured_log.h"
#include "test/support/closed_port.h"
#include "test/support/event_recorder.h"
#include "test/support/recording_controller_service.h"
#include "test/support/recording_time_series.h"
#include "test/support/recording_vimbrel_sync.h"

namespace zorian::service::hc2 {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using zorian::testing::CapturedLog;
using zorian::testing::FakeHC2;
using zorian::testing::FakeHC2Fault;
using zorian::testing::SendFrom;
using Kind = zorian::testing::FakeHC2Fault::Kind;

constexpr int32_t kNoDevice = -1;

// A press or slider move on hc2_ goes through server_, instances_ and ipc_ and ends as an HTTP
// request at dali_, where the tests count the commands that really ran.
class FibaroHC2ServerTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    // A fatal failure in the base class only leaves that function, so without this check the
    // set-up would go on with no usable database.
    if (HasFatalFailure()) return;
    dali_ = std::make_unique<TestHttpServer>(
        [](const TestHttpRequest&, TestHttpConnection& c) { c.Respond("204 No Content"); });
    cfg_.TransceiverDALIPort = dali_->port();
    cfg_.TransceiverRS485Port = zorian::testing::ClosedPort();
    cfg_.TransceiverTCPPort = zorian::testing::ClosedPort();
    loopback_ = loopback::NewClient();
    ipc_ = std::make_unique<ZorianIPCImpl>(*loopback_, cfg_, 3s);
    sync_ = std::make_unique<zorian::testing::RecordingVimbrelSync>(events_);
    series_ = std::make_unique<zorian::testing::RecordingTimeSeries>(events_);
    controllers_ = std::make_unique<zorian::testing::RecordingControllerService>(events_);
    instances_ = std::make_unique<InstanceServiceImpl>(InstanceServiceDeps{
        .dbAccessor = db_.get(),
        .timeSeriesAccessor = series_.get(),
        .controllerService = controllers_.get(),
        .ipcService = ipc_.get(),
        .vimbrelSyncService = sync_.get(),
        .outputValueCache = &cache_,
        .timers = &timers_,
    });

    ASSERT_TRUE(hc2_.Start());
    hc2Settings_ = {hc2_.Address(), hc2_.Options().username, hc2_.Options().password};
    // The order follows the IDs: the link needs controller and lamp, and the device's messages
    // carry both.
    controllerID_ = addController(model::controller_type::FibaroHC2, hc2_.Address());
    lamp_ = lamp();
    ASSERT_TRUE(
        db_->UpsertControllerInstanceXref({.ControllerID = controllerID_, .InstanceID = lamp_}));
    deviceID_ = exportLamp(controllerID_, lamp_);
    ASSERT_NE(kNoDevice, deviceID_);

    // One second keeps the stalled-message test short; the size limit stays at its default of 4096
    // bytes.
    server_ = std::make_unique<FibaroHC2Server>(port(), *db_, *instances_, client_, passwords_,
                                                FibaroHC2ServerLimits{.readLimit = 1s});
    ASSERT_TRUE(server_->Listen());
    // The server logs this line before it opens the socket, so the log alone does not prove that
    // the port answers. The probe below does.
    ASSERT_TRUE(log_.WaitFor("started FibaroHC2 server at :" + std::to_string(port_)));
    waitUntilListening();
  }

  // The server goes first because its threads use instances_ and the database, which must still
  // exist while the destructor waits for them. server_ is null when SetUp stopped early.
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Terminate());
    }
    server_.reset();
    instances_.reset();
    AccessorTest::TearDown();
  }

  void waitUntilListening() {
    for (int i = 0; i < 200; ++i) {
      // The probe is an empty message. The server answers it like any other and logs it as
      // invalid, so that log line can already exist when a test starts.
      if (SendFrom("127.0.0.1", "127.0.0.1", port_, "", 2s)) return;
      std::this_thread::sleep_for(10ms);
    }
    // FAIL only leaves this helper, but the call is the last step of SetUp, and GoogleTest skips
    // the test body after a fatal failure there.
    FAIL() << "the command server does not listen";
  }

  // Both the HC2 and the HC3 settings get the address whatever the type, so a controller of the
  // wrong type differs in its type and not in a missing address. Returns 0 when the insert fails,
  // with the failure already recorded.
  int32_t addController(const std::string& type, const std::string& address) {
    model::Controller c{.Type = type, .Name = type};
    c.Settings.FibaroHC2 = hc2Settings_;
    c.Settings.FibaroHC2.IPAddress = address;
    c.Settings.FibaroHC3 = {address, "admin", "x"};
    // Stored as the controller service stores it: the passwords sealed.
    auto sealed = passwords_.Seal(c.Settings);
    EXPECT_TRUE(sealed) << sealed.error().message();
    if (sealed) c.Settings = *sealed;
    auto id = db_->AddController(c);
    EXPECT_TRUE(id) << id.error().message();
    return id ? static_cast<int32_t>(*id) : 0;
  }

  // A dimmable DALI lamp: rows toggle, off/on, slider "setLevel" (row 2).
  int32_t lamp() {
    auto made = instances_->CreateInstanceDALI(InstanceDALICreateRequestDTO{
        .Name = "Lamp", .BusID = 1, .DaliDeviceType = "device", .Dimmable = true, .Address = 5});
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }

  // The lamp's virtual device, created and written through the HC2 client
  // as the controller service does.
  int32_t exportLamp(int32_t controllerID, int32_t instanceID) {
    // Two steps are needed because the controller assigns the device ID and every button and
    // slider message has to contain it: create a blank device, then write the rows with that ID.
    auto id = client_.CreateBlankDevice(hc2Settings_);
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return kNoDevice;
    FibaroHC2DeviceBuilder b(controllerID);
    b.SetName("Lamp")
        .SetZorianAddress("127.0.0.1", port())
        .SetZorianInstanceID(instanceID)
        .SetFibaroDeviceID(*id)
        .AddRowButton({{"Toggle", "toggle", 0, false, true}})
        .AddRowButton({{"Off", "turnOff", 0, false, false}, {"On", "turnOn", 0, false, false}})
        .AddRowSlider("Level", "setLevel", 0, false);
    auto st = client_.UpdateDevice(hc2Settings_, *id, b.Build());
    EXPECT_TRUE(st) << st.error().message();
    return *id;
  }

  // The port is chosen in SetUp after the device; devices carry it as written.
  int32_t port() {
    // Zero means not chosen yet. The first call comes from exportLamp, before the server exists,
    // and the value is kept so that device and server agree on it.
    if (port_ == 0) port_ = zorian::testing::ClosedPort();
    return port_;
  }

  // Builds the six fields with the exported device's ID filled in. For controller 4, instance 17
  // and device 230 a press reads turnOn_4_17_230_Element1a1_button.
  std::string message(const std::string& command, int32_t controller, int32_t instance,
                      const std::string& element, const std::string& type) {
    return fmt::format("{}_{}_{}_{}_{}_{}", command, controller, instance, deviceID_, element,
                       type);
  }

  // Only command requests count, so other traffic to the fake transceiver does not disturb the
  // expected numbers.
  std::vector<TestHttpRequest> commands() {
    std::vector<TestHttpRequest> out;
    for (auto& r : dali_->requests()) {
      if (r.target.find("/command/") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Declared first and so destroyed last, which keeps it in place while the other members shut
  // down.
  CapturedLog log_;
  std::unique_ptr<TestHttpServer> dali_;
  config::Configuration cfg_;
  std::unique_ptr<loopback::Client> loopback_;
  std::unique_ptr<ZorianIPCImpl> ipc_;
  zorian::testing::EventRecorder events_;
  std::unique_ptr<zorian::testing::RecordingVimbrelSync> sync_;
  std::unique_ptr<zorian::testing::RecordingTimeSeries> series_;
  std::unique_ptr<zorian::testing::RecordingControllerService> controllers_;
  ovcache::OutputValueCache cache_;
  testing::ManualTimers timers_;
  std::unique_ptr<InstanceServiceImpl> instances_;

  FakeHC2 hc2_;
  std::unique_ptr<httpclient::Client> http_ = httpclient::NewClient();
  FibaroHC2ClientImpl client_{*http_};
  FibaroHC2Client::Settings hc2Settings_;
  crypto::SecureRandom random_;
  // Runs while the fixture is constructed, so the key file exists before passwords_ below is built
  // from its path. The process ID in the name keeps parallel test processes from sharing a file.
  std::string keyPath_ = [] {
    const std::string path =
        ::testing::TempDir() + "hc2_server_config_" + std::to_string(::getpid()) + ".key";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned.
    std::ofstream(path, std::ios::trunc)
        << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    return path;
  }();
  controllers::ControllerPasswords passwords_{keyPath_, random_};
  int32_t controllerID_ = 0;
  int32_t lamp_ = 0;
  int32_t deviceID_ = kNoDevice;
  int port_ = 0;
  std::unique_ptr<FibaroHC2Server> server_;
};

TEST_F(FibaroHC2ServerTest, AButtonPressRunsTheCommand) {
  auto answer = hc2_.PressButton(deviceID_, "Element1a1");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ("\n", *answer);
  // The server closes the connection only after the command has run, so a sender that reads to the
  // end of the stream finds the request already recorded.
  auto sent = commands();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("POST", sent[0].method);
  EXPECT_EQ(fmt::format("/api/v1/instance/{}/command/turnOn", lamp_), sent[0].target);
  EXPECT_TRUE(log_.WaitFor(fmt::format("command: turnOn_{}_{}_{}_Element1a1_button {}",
                                       controllerID_, lamp_, deviceID_, hc2_.Address())));
}

TEST_F(FibaroHC2ServerTest, ASliderMoveRunsTheCommandWithThePosition) {
  auto answer = hc2_.MoveSlider(deviceID_, "Element2", 50);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ("\n", *answer);
  auto sent = commands();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(fmt::format("/api/v1/instance/{}/command/setLevel", lamp_), sent[0].target);
  // The server hands on the position exactly as GetSliderValue returned it, so the step from 50 to
  // 127 is made outside the server.
  EXPECT_EQ("{\"params\":[127]}", sent[0].body);
  // The position was read from the controller.
  EXPECT_FALSE(hc2_.Requests("GET", fmt::format("/api/devices/{}", deviceID_)).empty());
  EXPECT_TRUE(log_.WaitFor("listenerService: slider 2 value for message"));
}

TEST_F(FibaroHC2ServerTest, ASliderMessageWithALineFeedIsAButtonPress) {
  // SetUp created the device through this fake, so its requests are cleared for the check at the
  // end that no position was read.
  hc2_.ClearRequests();
  // The line feed becomes part of the last field, which then no longer equals the slider type. The
  // server takes the button path and runs setLevel without a position.
  auto text = message("setLevel", controllerID_, lamp_, "Element2", "slider") + "\n";
  auto answer = SendFrom(hc2_.Address(), "127.0.0.1", port_, text);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ("\n", *answer);
  auto sent = commands();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(fmt::format("/api/v1/instance/{}/command/setLevel", lamp_), sent[0].target);
  EXPECT_TRUE(hc2_.Requests().empty());
}

TEST_F(FibaroHC2ServerTest, RefusedMessagesRunNothing) {
  // This lamp exists but has no link to the controller, so only the link check can refuse it.
  const int32_t unlinked = lamp();
  const int32_t hc3 = addController(model::controller_type::FibaroHC3, hc2_.Address());
  // Linked and stored with the sender's own address, so the controller type is the only reason
  // left for refusal.
  ASSERT_TRUE(db_->UpsertControllerInstanceXref({.ControllerID = hc3, .InstanceID = lamp_}));
  struct Case {
    std::string name;
    std::string from;
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"empty", hc2_.Address(), "", "invalid message , err: invalid input []"},
      {"garbage", hc2_.Address(), "hello", "invalid message hello, err: invalid input [hello]"},
      {"bad number", hc2_.Address(), "turnOn_x_1_2_Element0_button", "invalid number \"x\""},
      {"foreign sender", FakeHC2::LoopbackAddress(1),
       message("turnOn", controllerID_, lamp_, "Element1a1", "button"),
       fmt::format("sender {} is not controller {}", FakeHC2::LoopbackAddress(1), controllerID_)},
      {"foreign slider", FakeHC2::LoopbackAddress(1),
       message("setLevel", controllerID_, lamp_, "Element2", "slider"), "is not controller"},
      {"unlinked instance", hc2_.Address(),
       message("turnOn", controllerID_, unlinked, "Element1a1", "button"),
       fmt::format("instance {} is not linked to controller {}", unlinked, controllerID_)},
      {"hc3 controller", hc2_.Address(), message("turnOn", hc3, lamp_, "Element1a1", "button"),
       "invalid controller type: fibaro-hc3"},
      {"unknown controller", hc2_.Address(),
       message("turnOn", 987654, lamp_, "Element1a1", "button"), "cannot get controller"},
      {"slider label E12", hc2_.Address(),
       message("setLevel", controllerID_, lamp_, "E12", "slider"),
       "invalid slider label E12, err:"},
      {"slider label Element", hc2_.Address(),
       message("setLevel", controllerID_, lamp_, "Element", "slider"),
       "invalid slider label , err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some texts can be in the log already: the probe in SetUp sent an empty message, and "is not
    // controller" also matches the case before it. Waiting for one more than the earlier count
    // ties the line to this case.
    const int before = log_.Count(c.logged);
    auto answer = SendFrom(c.from, "127.0.0.1", port_, c.text);
    ASSERT_TRUE(answer) << answer.error().message();
    // Refused messages get the same line feed as good ones, so the reason shows only in the log.
    EXPECT_EQ("\n", *answer);
    EXPECT_TRUE(log_.WaitFor(c.logged, before + 1)) << log_.Text();
  }
  // Each refusal is logged just before the server gives up on the message, so once all the lines
  // have been seen no late command can follow.
  EXPECT_TRUE(commands().empty());
}

TEST_F(FibaroHC2ServerTest, AFailingSliderReadRunsNothing) {
  const std::string path = fmt::format("/api/devices/{}", deviceID_);
  const FakeHC2Fault faults[] = {{Kind::Status, 500, "boom"}, {Kind::Garbage}, {Kind::Silence}};
  int failures = 0;
  for (const auto& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.kind));
    hc2_.Fail("GET", path, fault);
    auto answer = hc2_.MoveSlider(deviceID_, "Element2", 50);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ("\n", *answer);
    // Each fault logs the same text, so the expected count rises with every round: 1, 2, 3.
    EXPECT_TRUE(log_.WaitFor("cannot get slider 2 value for message", ++failures));
  }
  EXPECT_TRUE(commands().empty());
}

TEST_F(FibaroHC2ServerTest, AFailingCommandIsLogged) {
  auto answer = SendFrom(hc2_.Address(), "127.0.0.1", port_,
                         message("explode", controllerID_, lamp_, "Element1a0", "button"));
  ASSERT_TRUE(answer);
  EXPECT_EQ("\n", *answer);
  EXPECT_TRUE(log_.WaitFor("error while performing command explode_"));
}

TEST_F(FibaroHC2ServerTest, OversizeAndStalledMessagesAreDropped) {
  auto big =
      SendFrom(hc2_.Address(), "127.0.0.1", port_,
               message(std::string(5000, 'c'), controllerID_, lamp_, "Element1a1", "button"));
  ASSERT_TRUE(big) << big.error().message();
  // No line feed this time, because the server drops the connection before it reaches the answer.
  EXPECT_EQ("", *big);
  EXPECT_TRUE(log_.WaitFor("message over 4096 bytes, dropped"));

  // A sender that never ends its message.
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(0, ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to));
  // The text is a complete message, but the sending side stays open, so the server cannot know
  // that it has ended and must not act on it.
  const std::string partial = message("turnOn", controllerID_, lamp_, "Element1a1", "button");
  ASSERT_TRUE(utils::WriteAll(fd.get(), partial));
  pollfd p{fd.get(), POLLIN, 0};
  // Five seconds leave ample room for the fixture's read limit of one second.
  ASSERT_EQ(1, ::poll(&p, 1, 5000));
  char c;
  EXPECT_EQ(0, ::read(fd.get(), &c, 1));  // closed without an answer
  EXPECT_TRUE(log_.WaitFor("message not ended within 1000 ms, dropped"));
  EXPECT_TRUE(commands().empty());
}

TEST_F(FibaroHC2ServerTest, AStoredHostNameIsResolved) {
  const int32_t named = addController(model::controller_type::FibaroHC2, "localhost");
  ASSERT_TRUE(db_->UpsertControllerInstanceXref({.ControllerID = named, .InstanceID = lamp_}));
  auto answer = SendFrom("127.0.0.1", "127.0.0.1", port_,
                         message("turnOn", named, lamp_, "Element1a1", "button"));
  ASSERT_TRUE(answer);
  EXPECT_EQ("\n", *answer);
  auto sent = commands();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(fmt::format("/api/v1/instance/{}/command/turnOn", lamp_), sent[0].target);
}

TEST_F(FibaroHC2ServerTest, TerminateClosesTheListener) {
  ASSERT_TRUE(server_->Terminate());
  EXPECT_TRUE(log_.WaitFor("listenerService: stopped listening at :" + std::to_string(port_)));
  EXPECT_TRUE(log_.WaitFor("listenerService: accept tcp4"));
  bool refused = false;
  // Terminate returns once the accept thread has been signalled, and that thread logs before it
  // closes the socket. Until then the system may still complete connections, so the refusal is
  // polled for.
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !SendFrom("127.0.0.1", "127.0.0.1", port_, "", 1s);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(server_->Terminate());  // a second stop changes nothing
}

TEST_F(FibaroHC2ServerTest, APortThatCannotBeListenedOnIsLogged) {
  // The fixture's server is listening on this port, and on Linux reuse_address does not let a
  // second socket bind next to a listening one.
  FibaroHC2Server second(port_, *db_, *instances_, client_, passwords_);
  // Succeeds even so, because the loop opens the port later on its own thread and only logs the
  // failure.
  ASSERT_TRUE(second.Listen());
  EXPECT_TRUE(log_.WaitFor("listenerService: listen tcp4 :" + std::to_string(port_)));
  // Returns because a loop without a listener still waits for the stop request and confirms it.
  EXPECT_TRUE(second.Terminate());
  // The first server still answers.
  auto answer = hc2_.PressButton(deviceID_, "Element1a1");
  ASSERT_TRUE(answer);
  EXPECT_EQ("\n", *answer);
}

TEST_F(FibaroHC2ServerTest, ConnectionsDoNotWaitForEachOther) {
  // A slow slider read holds only its own connection.
  hc2_.Fail("GET", fmt::format("/api/devices/{}", deviceID_), {Kind::Silence});
  // Runs on its own thread because the move does not finish while the controller holds back the
  // position.
  std::thread slow([&] { (void)hc2_.MoveSlider(deviceID_, "Element2", 50); });
  // This line is written after the message has been read and before the position is requested, so
  // from here the slow connection is at work on its command.
  ASSERT_TRUE(log_.WaitFor("command: setLevel_"));
  auto answer = hc2_.PressButton(deviceID_, "Element1a1");
  ASSERT_TRUE(answer);
  // The one command is the button press; the slider's is still waiting for its position.
  EXPECT_EQ(1u, commands().size());
  // Must come before the join, which waits for the slider move that this call lets go on.
  hc2_.Release();
  slow.join();
}

}  // namespace
}  // namespace zorian::service::hc2
