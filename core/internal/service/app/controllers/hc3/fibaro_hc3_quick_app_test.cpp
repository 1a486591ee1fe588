// A quick app built by the gateway, created on the fake HC3 and run there in
// Lua: a button press and a slider move travel through the callback server
// and the instance service (real store) to a fake transceiver daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/internal/service/app/controllers/hc3/fibaro_hc3_client_impl.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_device_builder.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_server.h"
#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/internal/service/app/instances/instances_test_support.h"
#include "core/internal/service/app/instances/zorian_ipc_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/httpserver/http_types.h"
#include "core/pkg/loopbackclient/client.h"
#include "test/fakes/hc3/fake_hc3.h"
#include "test/support/closed_port.h"
#include "test/support/event_recorder.h"
#include "test/support/recording_controller_service.h"
#include "test/support/recording_time_series.h"
#include "test/support/recording_vimbrel_sync.h"

namespace zorian::service::hc3 {
namespace {

using namespace std::chrono_literals;
using fibaro::FibaroDeviceBuilderButton;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using nlohmann::json;
using zorian::testing::FakeHC3;

// A command name with every kind of byte that could break the Lua code or
// the request carrying it.
const std::string kHostileCommand =
    "say \"hi\" \\ 'x' ]] & <b>+\nnext\t20\xc2\xb0"
    "C";

// Builds the template both instances are made from. The order of the panel rows matters: label is
// row 0, slider row 1 and buttons row 2, the same positions createQuickApp gives its own rows, so
// a slider action that carries row 1 finds the slider here.
DeviceTemplate Dimmer() {
  DeviceTemplate t;
  t.TemplateUUID = "22222222-3333-4444-8555-666666666666";
  t.DeviceName = "Dimmer";
  t.DeviceModels = List<std::string>({"D-1"});
  DeviceControllerPanelRow label;
  label.Type = "label";
  label.Properties.Label = DeviceControllerPanelLabel{.Variable = "level", .Prefix = "L"};
  DeviceControllerPanelRow slider;
  slider.Type = "slider";
  slider.Properties.Slider = DeviceControllerPanelSlider{
      .Command = "setLevel", .ValueToSliderMapper = "_level", .SliderToValueMapper = "_slider"};
  DeviceControllerPanelRow buttons;
  buttons.Type = "buttons";
  t.Controllers.Panel.Rows = List<DeviceControllerPanelRow>({label, slider, buttons});
  // Each command gets the same "tcpRaw" connector, the connector type SetUp gives the instances.
  // The commands differ by name alone, so the name seen by the transceiver tells which one ran.
  for (const std::string& name : {std::string("on"), std::string("setLevel"), kHostileCommand}) {
    DeviceCommand command;
    command.Connectors["tcpRaw"] = DeviceCommandConnector{
        .Type = "normal", .Params = List<Dynamic>({Dynamic(1.0)}), .Query = "q"};
    t.Commands[name] = command;
  }
  return t;
}

// Joins the whole chain in one process: the fake HC3 runs the quick app, server_ takes its
// requests, instances_ turns them into commands, and ipc_ sends those to transceiver_, which
// records them in commands_. Tests act on hc3_ at one end and read commands() at the other.
class FibaroHC3QuickAppTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this check keeps the code
    // below from using a db_ that was not set up.
    if (HasFatalFailure()) return;
    transceiver_ = std::make_unique<TestHttpServer>(
        [this](const TestHttpRequest& request, TestHttpConnection& c) {
          // Only command posts are recorded. Other requests also get 204 but stay out of
          // commands_, so an expected count of 0 speaks of commands alone.
          if (request.method == "POST" && request.Path().find("/command/") != std::string::npos) {
            std::lock_guard lock(mu_);
            commands_.push_back(request);
          }
          c.Respond("204 No Content");
        });
    // The three transceiver ports lead to the same fake, so a command is caught whichever of them
    // it is sent to.
    cfg_.TransceiverRS485Port = transceiver_->port();
    cfg_.TransceiverTCPPort = transceiver_->port();
    cfg_.TransceiverDALIPort = transceiver_->port();
    // The same cfg_ value is used twice: the server listens on it, and createQuickApp writes it
    // into the quick app as the callback port.
    cfg_.FibaroHC3ListenPort = zorian::testing::ClosedPort();
    loopback_ = loopback::NewClient();
    ipc_ = std::make_unique<ZorianIPCImpl>(*loopback_, cfg_, 3s);
    series_ = std::make_unique<zorian::testing::RecordingTimeSeries>(events_);
    controllers_ = std::make_unique<zorian::testing::RecordingControllerService>(events_);
    sync_ = std::make_unique<zorian::testing::RecordingVimbrelSync>(events_);
    // The service gets raw pointers to objects owned by the fixture, so they must outlive it. The
    // clock is fixed, which keeps time from varying between runs.
    instances_ = std::make_unique<InstanceServiceImpl>(InstanceServiceDeps{
        .dbAccessor = db_.get(),
        .timeSeriesAccessor = series_.get(),
        .controllerService = controllers_.get(),
        .ipcService = ipc_.get(),
        .vimbrelSyncService = sync_.get(),
        .outputValueCache = &cache_,
        .timers = &timers_,
        .now = [] { return Time::FromUnix(1'700'000'000); },
    });

    model::Device device;
    device.UUID = "dev-dimmer";
    device.Template = Dimmer();
    auto added = db_->AddDevice(device);
    ASSERT_TRUE(added) << added.error().message();
    // Both instances come from the same device with equal settings. Only linkedInstance_ gets a
    // link to the controller below, so a different outcome between them comes from that link.
    for (auto* id : {&linkedInstance_, &unlinkedInstance_}) {
      auto made = instances_->CreateInstance(InstanceCreateRequestDTO{
          .DeviceID = added->ID, .Name = "Hall", .ModelName = "D-1", .ConnectorType = "tcpRaw"});
      ASSERT_TRUE(made) << made.error().message();
      *id = made->ID;
    }

    model::Controller controller;
    controller.Type = model::controller_type::FibaroHC3;
    controller.Name = "hc3";
    // The server compares this stored text with the peer address of each action, so it has to be
    // the address the fake HC3 calls from.
    controller.Settings.FibaroHC3 = {.IPAddress = hc3_.Address(),
                                     .Username = hc3_.Options().username,
                                     .Password = hc3_.Options().password};
    auto controllerId = db_->AddController(controller);
    ASSERT_TRUE(controllerId) << controllerId.error().message();
    ASSERT_TRUE(db_->UpsertControllerInstanceXref(
        {.ControllerID = static_cast<int32_t>(*controllerId), .InstanceID = linkedInstance_}));

    // Built last because the server keeps references to the instance service and the store, and
    // may use both as soon as it listens.
    server_ = NewFibaroHC3Server(cfg_, *instances_, *db_);
    ASSERT_TRUE(server_->Listen());
  }

  void TearDown() override {
    // The server stops first, so no action is running when the instance service goes away, and
    // that service goes before the base class tears down the store it points to. server_ is null
    // if a test dropped it or SetUp ended early.
    if (server_) {
      EXPECT_TRUE(server_->Terminate());
    }
    instances_.reset();
    AccessorTest::TearDown();
  }

  // The quick app of `instanceId` as the controller service builds it, from
  // the panel rows, created on `hc3`.
  int createQuickApp(FakeHC3& hc3, int32_t instanceId) {
    // The rows get their numbers from the order of these calls: text 0, slider 1, buttons 2. That
    // is where the tests' "slider_1", "button_2_0" and "button_2_1" come from, the last figure
    // being the button's place in its row.
    auto builder = NewHC3Builder();
    builder.SetName("Hall")
        .SetZorianAddress("127.0.0.1", cfg_.FibaroHC3ListenPort)
        .SetZorianInstanceID(instanceId)
        .SetRoomID(0)
        .SetIcon(1000)
        .AddRowText("Level")
        .AddRowSlider("Level", "setLevel", 1001)
        .AddRowButton(
            {FibaroDeviceBuilderButton{.Label = "On", .Command = "on", .Icon = 1002},
             FibaroDeviceBuilderButton{.Label = "Odd", .Command = kHostileCommand, .Icon = 1003}});
    FibaroHC3ClientImpl client(*http_);
    auto id = client.CreateQuickApp({.IPAddress = hc3.Address(),
                                     .Username = hc3.Options().username,
                                     .Password = hc3.Options().password},
                                    builder.Build());
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and 0 is returned; the caller goes on.
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_EQ(hc3.StartError(id ? *id : 0), "");
    return id ? *id : 0;
  }

  // Commands that reached the transceiver: decoded name and body.
  std::vector<std::pair<std::string, std::string>> commands(int32_t instanceId) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    // Only paths of the given instance lose this prefix. For instance 7,
    // "/api/v1/instance/7/command/on" becomes "on", while a command for another instance stays in
    // the list as "unexpected ..." and makes the comparison fail instead of vanishing.
    const std::string prefix = fmt::format("/api/v1/instance/{}/command/", instanceId);
    for (const auto& r : commands_) {
      std::string path = r.Path();
      if (!path.starts_with(prefix)) {
        out.emplace_back("unexpected " + path, r.body);
        continue;
      }
      // The name is a percent-encoded part of the path. Decoding it lets a test compare
      // kHostileCommand byte for byte.
      auto name = http::PercentDecode(path.substr(prefix.size()));
      out.emplace_back(name ? *name : "undecodable", r.body);
    }
    return out;
  }

  size_t commandCount() {
    std::lock_guard lock(mu_);
    return commands_.size();
  }

  FakeHC3 hc3_;
  std::unique_ptr<httpclient::Client> http_ = httpclient::NewClient();
  std::unique_ptr<TestHttpServer> transceiver_;
  // Guards commands_, which the transceiver's handler fills while the test reads it.
  std::mutex mu_;
  std::vector<TestHttpRequest> commands_;
  // The ports must be set before server_ is built, since NewFibaroHC3Server reads the listen port
  // at that moment.
  config::Configuration cfg_;
  std::unique_ptr<loopback::Client> loopback_;
  std::unique_ptr<ZorianIPCImpl> ipc_;
  zorian::testing::EventRecorder events_;
  std::unique_ptr<zorian::testing::RecordingTimeSeries> series_;
  std::unique_ptr<zorian::testing::RecordingControllerService> controllers_;
  std::unique_ptr<zorian::testing::RecordingVimbrelSync> sync_;
  ovcache::OutputValueCache cache_;
  testing::ManualTimers timers_;
  // Declared after the objects it points to. Members are destroyed in reverse order, so the
  // service would still go before them if TearDown had not reset it.
  std::unique_ptr<InstanceServiceImpl> instances_;
  std::unique_ptr<FibaroHC3Server> server_;
  int32_t linkedInstance_ = 0;
  int32_t unlinkedInstance_ = 0;
};

TEST_F(FibaroHC3QuickAppTest, PressAndSlideReachTheTransceiver) {
  int qa = createQuickApp(hc3_, linkedInstance_);

  ASSERT_TRUE(hc3_.Press(qa, "button_2_0"));
  ASSERT_TRUE(hc3_.MoveSlider(qa, "slider_1", 42.7));
  ASSERT_TRUE(hc3_.Press(qa, "button_2_1"));

  // The slider's 42.7 arrives as 42 because the server drops the fraction before it calls the
  // instance service. The hostile name has to pass through Lua code, a JSON body and a URL path
  // and come out unchanged.
  EXPECT_EQ(commands(linkedInstance_), (std::vector<std::pair<std::string, std::string>>{
                                           {"on", R"({"params":[]})"},
                                           {"setLevel", R"({"params":[42]})"},
                                           {kHostileCommand, R"({"params":[]})"},
                                       }));
  // The quick app shows the icon of the control last used and logged each
  // request and its answer.
  EXPECT_EQ(hc3_.Property(qa, "deviceIcon"), 1003);
  EXPECT_EQ(hc3_.Property(qa, "value"), false);
  auto lines = hc3_.DebugLines(qa);
  // Three actions log two lines each, a request at the even index and its answer at the odd one,
  // so lines[2] is the slider's request and lines[5] the last answer.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with(fmt::format(
      "sending request to http://127.0.0.1:{}/v1/action with params ", cfg_.FibaroHC3ListenPort)))
      << lines[0];
  // 13 is the length of " with params ", so the rest of the line is the JSON body as the quick app
  // sent it.
  auto sent = json::parse(lines[2].substr(lines[2].find(" with params ") + 13));
  // The body still holds 42.7, which shows that the rounding down to 42 is the server's work. It
  // also spells the key "rowID", although the server looks up "rowId".
  EXPECT_EQ(sent, (json{{"source", "slider"},
                        {"instanceId", linkedInstance_},
                        {"fibaroId", qa},
                        {"rowID", 1},
                        {"command", "setLevel"},
                        {"params", json::array({42.7})}}));
  EXPECT_EQ(lines[1], "OK: ");
  EXPECT_EQ(lines[5], "OK: ");
}

TEST_F(FibaroHC3QuickAppTest, ForeignControllerIsRefused) {
  // Another HC3 on its own address, stored nowhere, running the same quick
  // app: its requests run nothing.
  FakeHC3 stranger;
  int qa = createQuickApp(stranger, linkedInstance_);
  ASSERT_TRUE(stranger.Press(qa, "button_2_0"));
  ASSERT_TRUE(stranger.MoveSlider(qa, "slider_1", 10));
  // The quick app names an instance that is linked to a stored controller, but the peer address
  // belongs to none, so the handler refuses before it decodes the body.
  EXPECT_EQ(commandCount(), 0u);
  // Both requests were answered (a refusal logs nothing; a failed request
  // would log "error: ...").
  auto lines = stranger.DebugLines(qa);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("sending request to ")) << line;
}

TEST_F(FibaroHC3QuickAppTest, InstanceNotLinkedToTheControllerIsRefused) {
  // The sender passes the first check, being a stored HC3, and is refused by the second because
  // this instance has no link to it.
  int qa = createQuickApp(hc3_, unlinkedInstance_);
  ASSERT_TRUE(hc3_.Press(qa, "button_2_0"));
  EXPECT_EQ(commandCount(), 0u);
  // The linked instance still works from the same controller.
  int linked = createQuickApp(hc3_, linkedInstance_);
  // Same controller and same button, another instance: the refusal above was tied to the instance
  // and did not shut the controller out.
  ASSERT_TRUE(hc3_.Press(linked, "button_2_0"));
  EXPECT_EQ(commands(linkedInstance_),
            (std::vector<std::pair<std::string, std::string>>{{"on", R"({"params":[]})"}}));
}

TEST_F(FibaroHC3QuickAppTest, UnreachableGatewayIsLoggedByTheQuickApp) {
  ASSERT_TRUE(server_->Terminate());
  // Dropping the pointer keeps TearDown from terminating the server a second time.
  server_.reset();
  int qa = createQuickApp(hc3_, linkedInstance_);
  ASSERT_TRUE(hc3_.Press(qa, "button_2_0"));
  auto lines = hc3_.DebugLines(qa);
  // One line for the request and one for its failure. Unlike a refusal, which leaves the request
  // line alone, a missing server is visible in the quick app's log.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("error: ")) << lines[1];
  EXPECT_EQ(commandCount(), 0u);
}

}  // namespace
}  // namespace zorian::service::hc3
