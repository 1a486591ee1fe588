// Change notification against a fake HC2 and a fake HC3 (each on port 80 of a
// loopback address of its own) and RIRI reporting workers whose frames a
// recording client keeps; the controllers and their links are in a private
// MariaDB database. The RIRI controller has the lowest ID, so its link comes
// first in the store's order.

#include "core/internal/service/app/controllers/notification/controller_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/internal/service/app/controllers/hc2/fibaro_hc2_client_impl.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_client_impl.h"
#include "core/internal/service/app/controllers/riri/riri_test_support.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/httpclient/http_client.h"
#include "test/fakes/hc2/fake_hc2.h"
#include "test/fakes/hc3/fake_hc3.h"
#include "test/support/captured_log.h"

namespace zorian::service::notification {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorian::testing::CapturedLog;
using zorian::testing::FakeHC2;
using zorian::testing::FakeHC2Fault;
using zorian::testing::FakeHC3;
using zorian::testing::FakeHC3Fault;

// The fixture links this instance to all three controllers. One test adds 1 to it to get an
// instance that has no links.
constexpr int32_t kInstanceID = 41;
// The device number is part of the global variable's name, so "temperature" on the HC2 is
// "zo_230_temperature". The names spelled out in the tests must change along with it.
constexpr int32_t kHC2Device = 230;
// Plays the same part on the HC3: "temperature" becomes "zo_310_temperature". hc3View also uses it
// to pick out this quick app's requests.
constexpr int32_t kHC3QuickApp = 310;

// The HC2 client with a knob: global variable updates fail with `failWith`.
class FailingGlobalsHC2Client : public hc2::FibaroHC2Client {
 public:
  // Keeps a reference, so `real` must outlive this object. Calls other than UpdateGlobalVariable
  // pass straight through, which lets icons and panel rows still reach the fake HC2 while the knob
  // is set.
  explicit FailingGlobalsHC2Client(hc2::FibaroHC2Client& real) : real_(real) {}
  // Atomic because the test thread sets it while a worker of the HC2's executor may be reading it.
  std::atomic<bool> failGlobalVariables{false};

  Status ChangeIcon(const Settings& s, int32_t d, int32_t i) override {
    return real_.ChangeIcon(s, d, i);
  }
  Result<bool> CheckIfDeviceExists(const Settings& s, int32_t d) override {
    return real_.CheckIfDeviceExists(s, d);
  }
  Result<int32_t> CreateBlankDevice(const Settings& s) override {
    return real_.CreateBlankDevice(s);
  }
  Status CreateGlobalVariable(const Settings& s, const std::string& n) override {
    return real_.CreateGlobalVariable(s, n);
  }
  Result<model::ControllerFibaroHC2Info> GetInfo(const Settings& s) override {
    return real_.GetInfo(s);
  }
  Result<std::vector<fibaro::FibaroRoom>> GetRooms(const Settings& s) override {
    return real_.GetRooms(s);
  }
  Result<std::vector<fibaro::FibaroSection>> GetSections(const Settings& s) override {
    return real_.GetSections(s);
  }
  Result<int32_t> GetSliderValue(const Settings& s, int32_t d, const std::string& e) override {
    return real_.GetSliderValue(s, d, e);
  }
  Status RemoveDevice(const Settings& s, int32_t d) override { return real_.RemoveDevice(s, d); }
  Status RemoveGlobalVariable(const Settings& s, const std::string& n) override {
    return real_.RemoveGlobalVariable(s, n);
  }
  Status UpdateDevice(const Settings& s, int32_t d, const hc2::FibaroHC2Device& dev) override {
    return real_.UpdateDevice(s, d, dev);
  }
  Status UpdateGlobalVariable(const Settings& s, const std::string& n, float v) override {
    // Returns before the real client is called, so the fake HC2 sees no request. The text matters:
    // a test looks for it in the log after "cannot update HC2 variable: ".
    if (failGlobalVariables) return fail("controller connection error");
    return real_.UpdateGlobalVariable(s, n, v);
  }
  Status UpdateUIElement(const Settings& s, int32_t d, const std::string& p,
                         const std::string& v) override {
    return real_.UpdateUIElement(s, d, p, v);
  }
  Result<int32_t> UploadIcon(const Settings& s, const std::string& p,
                             std::optional<int32_t> c) override {
    return real_.UploadIcon(s, p, c);
  }

 private:
  hc2::FibaroHC2Client& real_;
};

// Keeps every frame the RIRI workers post, encoded.
class RecordingRIRIClient : public riri::RIRIClient {
 public:
  Status CheckConnection(const model::ControllerRIRISettings&) override { return ok(); }
  Status SendFrame(const model::ControllerRIRISettings&,
                   const riri::RIRIDataframe& frame) override {
    // Encode needs a function that turns a Time into a number. Answering 0 for any time keeps that
    // part of the frame the same from run to run.
    auto text = frame.Encode([](const Time&) { return 0; });
    std::lock_guard lock(mu_);
    // A frame that cannot be encoded is kept as a JSON null. The count still goes up, so a waiting
    // test fails on the content at once instead of running into its time limit.
    frames_.push_back(text ? json::parse(*text) : json());
    changed_.notify_all();
    return ok();
  }
  // `count` starts at 1: WaitForFrame(1) returns frames_[0], and 0 is not allowed. Waiting for a
  // number rather than for the next arrival means that a frame posted before the call is found
  // too. Gives nullopt after ten seconds.
  std::optional<json> WaitForFrame(size_t count) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 10s, [&] { return frames_.size() >= count; })) return std::nullopt;
    return frames_[count - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<json> frames_;
};

// A thermostat: states 1 and 2; panel rows 0 buttons, 1 label of
// "temperature" (precision 1), 2 slider of "temperature", 3 label of
// "power" (no precision, no prefix or suffix), 4 label of "mode" (text),
// 5 slider of "power" whose mapper cannot be evaluated.
model::Instance Thermostat() {
  model::Instance instance;
  instance.ID = kInstanceID;
  auto& d = instance.Device;
  DeviceState ok;
  ok.StateID = 1;
  ok.Icon = "icon-ok";
  DeviceState alarm;
  alarm.StateID = 2;
  // SetUp registers no upload of this icon on either controller, which makes state 2 the case of a
  // missing icon.
  alarm.Icon = "icon-alarm";
  d.States = {ok, alarm};
  DeviceOutputValue temp;
  temp.Type = "number";
  // One decimal in shown texts: 21.46 is shown as 21.5, while the global variable still gets
  // 21.46.
  temp.Precision = 1;
  d.OutputValues["temp"] = temp;
  DeviceOutputValue raw;
  // Precision stays unset here, which is a case of its own: 12.5 is shown as "12.5" and 1000000 as
  // "1e+06".
  raw.Type = "number";
  d.OutputValues["raw"] = raw;
  DeviceOutputValue modeText;
  modeText.Type = "string";
  d.OutputValues["modeText"] = modeText;
  // A variable names its output value, and type and precision are found there. The two sets of
  // keys differ on purpose of the lookup: "temperature" has to go through "temp" to reach its
  // precision.
  d.Variables["temperature"].OutputValue = "temp";
  d.Variables["power"].OutputValue = "raw";
  d.Variables["mode"].OutputValue = "modeText";

  // The tests expect prefix, space, value, space, suffix. The spaces stay when a part is empty, so
  // "power" at 3 is shown as " 3 ".
  auto label = [](std::string variable, std::string prefix, std::string suffix) {
    DeviceControllerPanelRow row;
    row.Type = "label";
    DeviceControllerPanelLabel l;
    l.Variable = std::move(variable);
    l.Prefix = std::move(prefix);
    l.Suffix = std::move(suffix);
    row.Properties.Label = l;
    return row;
  };
  // The mapper is an expression in which the variable appears with a leading underscore:
  // "_temperature * 2" gives 42.92 for 21.46, and the slider is then set to 43.
  auto slider = [](std::string variable, std::string mapper) {
    DeviceControllerPanelRow row;
    row.Type = "slider";
    DeviceControllerPanelSlider s;
    s.Variable = std::move(variable);
    s.ValueToSliderMapper = std::move(mapper);
    s.SliderToValueMapper = "_slider";
    s.Command = "setPoint";
    row.Properties.Slider = s;
    return row;
  };
  DeviceControllerPanelRow buttons;
  buttons.Type = "buttons";
  DeviceControllerPanelButton on;
  on.Command = "turnOn";
  buttons.Properties.Buttons = {on};
  // The position in this list names the element on the controller: row 1 is "ui.Element1.value" on
  // the HC2 and "label_value_1" on the HC3, row 2 is "slider_2". The buttons take up number 0, so
  // inserting or moving a row changes the names that the tests expect.
  d.Controllers.Panel.Rows = {buttons,
                              label("temperature", "T", "°C"),
                              slider("temperature", "_temperature * 2"),
                              label("power", "", ""),
                              label("mode", "Mode", ""),
                              slider("power", "nonsense(")};
  return instance;
}

// The value is held as a float, so 21.46 is not exact once widened to double. That is why the RIRI
// checks compare with a tolerance.
model::Variable Number(std::string name, float value) {
  return model::Variable{.Value = Dynamic(value), .ValueType = "number", .Name = std::move(name)};
}

class ControllerNotifierTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // setup would go on with no usable database.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(hc2_.Start());

    model::Controller riri{.Type = model::controller_type::RIRI, .Name = "energy"};
    riri.Settings.RIRI = {"riri-user", "riri-password", 7, 60};
    // The order of the three add calls matters: the RIRI row must get the lowest ID. The first
    // test asserts this before relying on it.
    ririID_ = add(riri);
    model::Controller hc2{.Type = model::controller_type::FibaroHC2, .Name = "hc2"};
    hc2.Settings.FibaroHC2 = {hc2_.Address(), hc2_.Options().username, hc2_.Options().password};
    hc2ID_ = add(hc2);
    model::Controller hc3{.Type = model::controller_type::FibaroHC3, .Name = "hc3"};
    hc3.Settings.FibaroHC3 = {hc3_.Address(), hc3_.Options().username, hc3_.Options().password};
    hc3ID_ = add(hc3);

    model::ControllerInstanceXref ririLink{.ControllerID = ririID_, .InstanceID = kInstanceID};
    // Maps an entry of the frame to a variable and an expression. An empty expression passes the
    // value on as it is.
    ririLink.Params.ValuesMap["tempOutside"] = {"temperature", ""};
    // The indexed name makes the entry an element of an array. With 21.46 the frame holds one
    // element whose "value" is 22.46.
    ririLink.Params.ValuesMap["temperatureReadings[3]"] = {"temperature", "_temperature + 1"};
    // An expression that cannot be evaluated: the entry must be missing from the frame and the
    // failure logged, while its neighbours are still filled in.
    ririLink.Params.ValuesMap["humidity"] = {"temperature", "bad("};
    ririLink.Params.ValuesMap["pressure"] = {"power", ""};
    ASSERT_TRUE(db_->UpsertControllerInstanceXref(ririLink));
    link(hc2ID_, kHC2Device);
    link(hc3ID_, kHC3QuickApp);
    icon(hc2ID_, "icon-ok", 5);
    // The HC2 has a "default" icon and the HC3 has none, so an unknown state succeeds on one and
    // is logged on the other.
    icon(hc2ID_, "default", 9);
    icon(hc3ID_, "icon-ok", 1005);

    // The empty "properties" object is needed because hc2Property looks inside it. A property
    // found there later was written by the notifier.
    hc2_.PutDevice(kHC2Device, json{{"id", kHC2Device}, {"properties", json::object()}});
    // Starting at "0", a value no test sends to these variables, makes a later "21.46" proof of an
    // update.
    hc2_.SetGlobalVariable("zo_230_temperature", "0");
    hc2_.SetGlobalVariable("zo_230_power", "0");
    hc3_.SetGlobalVariable("zo_310_temperature", "0");
    hc3_.SetGlobalVariable("zo_310_power", "0");

    ASSERT_TRUE(scheduler_.SpawnController(ririID_, riri.Settings.RIRI));
    // Kept because nextRIRIFrame hands the same settings to the scheduler again to make the worker
    // post.
    ririSettings_ = riri.Settings.RIRI;
    makeNotifier({});
  }

  void TearDown() override {
    // The notifier goes first: its tasks use the scheduler, the clients and the database, so its
    // workers must have ended before any of these is taken away.
    notifier_.reset();
    scheduler_.Stop();
    AccessorTest::TearDown();
  }

  void makeNotifier(ControllerExecutorLimits limits) {
    // Ends the old notifier's workers before a new one is built. Assigning alone would construct
    // the new one first, and both would be alive for a while.
    notifier_.reset();
    notifier_ = std::make_unique<ControllerNotifier>(
        *db_, [this](int32_t id) { return db_->GetController(id); }, hc2Client_, hc3Client_,
        scheduler_, limits);
  }

  int32_t add(const model::Controller& c) {
    auto id = db_->AddController(c);
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failure the ID
    // is 0.
    EXPECT_TRUE(id) << id.error().message();
    return id ? static_cast<int32_t>(*id) : 0;
  }
  void link(int32_t controller, int32_t device) {
    model::ControllerInstanceXref x{.ControllerID = controller, .InstanceID = kInstanceID};
    x.Params.ControllerDeviceID = device;
    ASSERT_TRUE(db_->UpsertControllerInstanceXref(x));
  }
  void icon(int32_t controller, const std::string& uuid, int32_t id) {
    model::ControllerIconXref x{.ControllerID = controller, .IconUUID = uuid};
    x.Params.ControllerIconID = id;
    ASSERT_TRUE(db_->UpsertControllerIconXref(x));
  }

  // The notification returns before the controllers are called, so the results can be checked only
  // after WaitIdle. A RIRI frame is not posted by this; nextRIRIFrame asks for it.
  void notify(const model::Variable& v) {
    auto st = notifier_->NotifyInstanceVariableChange(instance_, v);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(notifier_->WaitIdle(15s));
  }
  void notifyState(int32_t state) {
    auto st = notifier_->NotifyInstanceStateChange(instance_, state);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(notifier_->WaitIdle(15s));
  }

  // Returns null when the device or the property is missing, so comparing with nullptr means
  // "never written".
  json hc2Property(const std::string& name) {
    auto device = hc2_.Device(kHC2Device);
    if (!device || !(*device)["properties"].contains(name)) return nullptr;
    return (*device)["properties"][name];
  }
  // What the gateway last sent to the HC3 for the quick app's component.
  json hc3View(const std::string& component, const std::string& property) {
    // Stays null when no request matches. Later matches overwrite earlier ones, which leaves the
    // newest value.
    json last;
    for (const auto& r : hc3_.Requests("POST", "/api/plugins/updateView")) {
      auto body = json::parse(r.body);
      if (body["deviceId"] == kHC3QuickApp && body["componentName"] == component &&
          body["propertyName"] == property)
        last = body["newValue"];
    }
    return last;
  }
  // The RIRI worker posts at once when it gets its settings again.
  json nextRIRIFrame() {
    EXPECT_TRUE(scheduler_.UpdateControllerConfig(ririID_, ririSettings_));
    // Raised before use because frames are numbered from 1. The number fits this call as long as
    // the worker posts exactly one frame per handed-over configuration and none on its own.
    auto frame = ririClient_.WaitForFrame(++ririFrames_);
    EXPECT_TRUE(frame);
    return frame ? *frame : json();
  }

  // Members are destroyed in reverse order. Whatever is passed by reference, such as the HTTP
  // client, the real HC2 client, the RIRI client and the clock, must be declared above its user.
  CapturedLog log_;
  FakeHC2 hc2_;
  FakeHC3 hc3_;
  std::unique_ptr<httpclient::Client> http_ = httpclient::NewClient();
  hc2::FibaroHC2ClientImpl realHC2Client_{*http_};
  FailingGlobalsHC2Client hc2Client_{realHC2Client_};
  hc3::FibaroHC3ClientImpl hc3Client_{*http_};
  RecordingRIRIClient ririClient_;
  riri::testsupport::ManualRIRIClock clock_;
  riri::RIRIScheduler scheduler_{ririClient_, clock_};
  model::ControllerRIRISettings ririSettings_;
  size_t ririFrames_ = 0;
  std::unique_ptr<ControllerNotifier> notifier_;
  model::Instance instance_ = Thermostat();
  int32_t ririID_ = 0, hc2ID_ = 0, hc3ID_ = 0;
};

TEST_F(ControllerNotifierTest, AStateBecomesTheDeviceIconOnBothFibaroControllersPastARIRILink) {
  ASSERT_LT(ririID_, hc2ID_);
  notifyState(1);
  // State 1 has "icon-ok", uploaded to the HC2 as 5 and to the HC3 as 1005. The HC2 property holds
  // it as text, the HC3 request as a number.
  EXPECT_EQ("5", hc2Property("currentIcon"));
  auto changes = hc3_.Requests("POST", "/api/plugins/updateProperty");
  ASSERT_EQ(1u, changes.size());
  EXPECT_EQ((json{{"deviceId", kHC3QuickApp}, {"propertyName", "deviceIcon"}, {"value", 1005}}),
            json::parse(changes[0].body));
}

TEST_F(ControllerNotifierTest, AStateWithoutAnUploadedIconIsLogged) {
  struct Case {
    int32_t state;
    // Null means that the icon must not be set at all.
    json hc2Icon;
    std::string hc2Log;  // "" when the HC2 takes the icon
    std::string hc3Log;
  };
  const Case cases[] = {
      {2, nullptr, "cannot update HC2 state: icon  icon-alarm not uploaded to fibaro: ",
       "cannot update HC3 state: icon  icon-alarm not uploaded to fibaro: "},
      // Not among the template's states: the "default" icon.
      {99, "9", "", "cannot update HC3 state: icon  default not uploaded to fibaro: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Puts back a device without properties, so that an icon set by an earlier case cannot pass
    // for this one's.
    hc2_.PutDevice(kHC2Device, json{{"id", kHC2Device}, {"properties", json::object()}});
    notifyState(c.state);
    EXPECT_EQ(c.hc2Icon, hc2Property("currentIcon"));
    if (!c.hc2Log.empty()) {
      // The log is not emptied between cases. A count of 1 holds because the expected texts differ
      // from case to case.
      EXPECT_EQ(1, log_.Count(c.hc2Log));
    }
    EXPECT_EQ(1, log_.Count(c.hc3Log));
  }
}

TEST_F(ControllerNotifierTest, ANumberReachesGlobalVariablesLabelsSlidersAndRIRIEntries) {
  notify(Number("temperature", 21.46f));

  EXPECT_EQ("21.46", hc2_.GlobalVariables()["zo_230_temperature"]);
  EXPECT_EQ("T 21.5 °C", hc2Property("ui.Element1.value"));
  // 21.46 * 2 = 42.92, rounded to a whole slider position.
  EXPECT_EQ("43", hc2Property("ui.Element2.value"));  // 42.92
  // Row 3 is bound to "power" and must stay untouched when "temperature" changes.
  EXPECT_EQ(nullptr, hc2Property("ui.Element3.value"));

  EXPECT_EQ("21.46", hc3_.GlobalVariable("zo_310_temperature"));
  EXPECT_EQ("T 21.5 °C", hc3View("label_value_1", "text"));
  EXPECT_EQ("43", hc3View("slider_2", "value"));
  EXPECT_EQ(nullptr, hc3View("label_value_3", "text"));

  auto frame = nextRIRIFrame();
  ASSERT_TRUE(frame.contains("tempOutside")) << frame.dump();
  EXPECT_NEAR(21.46, frame["tempOutside"].get<double>(), 1e-5);
  ASSERT_TRUE(frame["temperatureReadings"].is_array()) << frame.dump();
  ASSERT_EQ(1u, frame["temperatureReadings"].size());
  EXPECT_NEAR(22.46, frame["temperatureReadings"][0]["value"].get<double>(), 1e-5) << frame.dump();
  EXPECT_FALSE(frame.contains("humidity"));
  EXPECT_EQ(1, log_.Count("error evaluating value: bad( map[_temperature:21.46] "));
}

TEST_F(ControllerNotifierTest, ShownTextsFollowPrecisionAndKind) {
  struct Case {
    model::Variable variable;
    std::string element;  // HC2 element; the HC3 component is label_value_<row>
    std::string hc3Component;
    std::string text;
  };
  // The cases share one fixture. Later ones overwrite the same element, which is fine because both
  // readers return the latest text. Note 0.04, which one decimal turns into "0.0".
  const Case cases[] = {
      {Number("power", 1000000.0f), "ui.Element3.value", "label_value_3", " 1e+06 "},
      {Number("power", 12.5f), "ui.Element3.value", "label_value_3", " 12.5 "},
      {Number("temperature", 0.04f), "ui.Element1.value", "label_value_1", "T 0.0 °C"},
      {model::Variable{.Value = Dynamic("eco"), .ValueType = "string", .Name = "mode"},
       "ui.Element4.value", "label_value_4", "Mode eco "},
      {model::Variable{.Value = Dynamic(true), .ValueType = "bool", .Name = "mode"},
       "ui.Element4.value", "label_value_4", "Mode true "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    notify(c.variable);
    EXPECT_EQ(c.text, hc2Property(c.element));
    EXPECT_EQ(c.text, hc3View(c.hc3Component, "text"));
  }
  // Texts and booleans have no global variable.
  EXPECT_TRUE(hc2_.Requests("PUT", "/api/globalVariables/zo_230_mode").empty());
  EXPECT_TRUE(hc3_.Requests("PUT", "/api/globalVariables/zo_310_mode").empty());
}

TEST_F(ControllerNotifierTest, ASliderWhoseMapperFailsIsLeftAndTheLabelStillUpdated) {
  notify(Number("power", 3.0f));
  EXPECT_EQ(" 3 ", hc2Property("ui.Element3.value"));
  EXPECT_EQ(nullptr, hc2Property("ui.Element5.value"));
  EXPECT_EQ(" 3 ", hc3View("label_value_3", "text"));
  EXPECT_EQ(nullptr, hc3View("slider_5", "value"));
  // Two different messages: after "value" this one goes on with a space and the next with a colon,
  // so neither count includes the other.
  EXPECT_EQ(1, log_.Count("error evaluating slider value ")) << log_.Text();
  EXPECT_EQ(1, log_.Count("error evaluating slider value: ")) << log_.Text();
  EXPECT_EQ(3.0, nextRIRIFrame()["pressure"].get<double>());
}

TEST_F(ControllerNotifierTest, AFailedGlobalVariableStopsTheHC2RowsButNotTheHC3Rows) {
  hc2Client_.failGlobalVariables = true;
  // Here the fault is an HTTP answer from the controller itself. The HC3 path logs it and goes on
  // to the rows: label "T 20.0 °C" and slider 20 * 2 = 40.
  hc3_.Inject("PUT", "/api/globalVariables/zo_310_temperature", FakeHC3Fault{.status = 500});
  notify(Number("temperature", 20.0f));
  EXPECT_EQ(nullptr, hc2Property("ui.Element1.value"));
  EXPECT_EQ(nullptr, hc2Property("ui.Element2.value"));
  EXPECT_EQ(1, log_.Count("cannot update HC2 variable: controller connection error"));
  EXPECT_EQ("T 20.0 °C", hc3View("label_value_1", "text"));
  EXPECT_EQ("40", hc3View("slider_2", "value"));
  EXPECT_EQ(1, log_.Count("error updating global variable in HC3: "));
}

TEST_F(ControllerNotifierTest, ALinkToADeletedControllerIsLoggedAndTheOthersStillNotified) {
  // No controller has this ID, so the link points at nothing from the start; the next line makes
  // the HC3's link dangle by deleting its row.
  ASSERT_TRUE(db_->UpsertControllerInstanceXref({.ControllerID = 9999, .InstanceID = kInstanceID}));
  ASSERT_TRUE(db_->DeleteController(hc3ID_));
  notify(Number("temperature", 19.0f));
  notifyState(1);
  // Two dangling links times two notifications, one for the variable and one for the state.
  EXPECT_EQ(4, log_.Count("error getting controller: "));
  EXPECT_EQ("T 19.0 °C", hc2Property("ui.Element1.value"));
  EXPECT_EQ("5", hc2Property("currentIcon"));
}

TEST_F(ControllerNotifierTest, AnInstanceWithoutLinksNotifiesNothing) {
  auto other = instance_;
  other.ID = kInstanceID + 1;
  ASSERT_TRUE(notifier_->NotifyInstanceVariableChange(other, Number("temperature", 1.0f)));
  ASSERT_TRUE(notifier_->NotifyInstanceStateChange(other, 1));
  ASSERT_TRUE(notifier_->WaitIdle(5s));
  EXPECT_TRUE(hc2_.Requests().empty());
  EXPECT_TRUE(hc3_.Requests().empty());
}

TEST_F(ControllerNotifierTest, LinksThatCannotBeReadAreTheCallersError) {
  // Closing and then dropping the database makes the read of the links fail, which is the one
  // failure that both calls report to the caller.
  ASSERT_TRUE(db_->CloseDatabase());
  storage::testsupport::DropDatabase(dbName_);
  EXPECT_FALSE(notifier_->NotifyInstanceVariableChange(instance_, Number("temperature", 1.0f)));
  EXPECT_FALSE(notifier_->NotifyInstanceStateChange(instance_, 1));
}

TEST_F(ControllerNotifierTest, ASilentControllerNeverHoldsTheCallerAndGetsOnlyTheNewestValue) {
  // With a single worker, one unanswered call occupies the whole HC2 executor and everything after
  // it has to queue. Four places are few enough to overflow below.
  makeNotifier({.workers = 1, .capacity = 4});
  hc2_.Fail("PUT", "/api/globalVariables/zo_230_temperature", {FakeHC2Fault::Kind::Silence});
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(notifier_->NotifyInstanceVariableChange(instance_, Number("temperature", 1.0f)));
  // Waits up to five seconds until the request with value 1 has reached the HC2. If it were still
  // queued, a newer value would replace it and the worker would not be stuck as intended.
  for (int i = 0; i < 500; ++i) {
    if (!hc2_.Requests("PUT", "/api/globalVariables/zo_230_temperature").empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  // Other variables of the same controller: more targets than the queue holds.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(notifier_->NotifyInstanceVariableChange(
        instance_, Number("extra" + std::to_string(i), float(i))));
  // 49 more values for one target. Each replaces the one still waiting, so they need no 49 places
  // in the queue.
  for (int i = 2; i <= 50; ++i)
    ASSERT_TRUE(
        notifier_->NotifyInstanceVariableChange(instance_, Number("temperature", float(i))));
  // The time includes the polling above, so the whole sequence must finish while the HC2 is still
  // silent.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(log_.WaitFor("notifications to controller " + std::to_string(hc2ID_) +
                           ": 4 calls waiting, dropped the oldest one"));
  // The HC3 and RIRI have executors of their own: the silent HC2 holds them up not.
  double ririValue = 0;
  // The new value may not have reached the RIRI worker yet, so frames are requested until one
  // shows 50, at most 100 times.
  for (int i = 0; i < 100 && ririValue != 50; ++i) {
    ririValue = nextRIRIFrame()["tempOutside"].get<double>();
    if (ririValue != 50) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(50, ririValue);

  // The fault must be cleared before the held request is released; otherwise the PUT that follows
  // would be met with silence again.
  hc2_.ClearFaults();
  hc2_.Release();
  ASSERT_TRUE(notifier_->WaitIdle(20s));
  auto puts = hc2_.Requests("PUT", "/api/globalVariables/zo_230_temperature");
  // At most the stuck request with 1 and the newest value, 50. Without replacement there could be
  // up to 50 requests.
  EXPECT_LE(puts.size(), 2u);
  EXPECT_EQ("50", hc2_.GlobalVariables()["zo_230_temperature"]);
  EXPECT_EQ("50", hc3_.GlobalVariable("zo_310_temperature"));
}

TEST_F(ControllerNotifierTest, AfterStopNothingIsSent) {
  // TearDown destroys the notifier, which stops it again, so Stop must bear being called twice.
  notifier_->Stop();
  // A dropped change still counts as success for the caller.
  EXPECT_TRUE(notifier_->NotifyInstanceVariableChange(instance_, Number("temperature", 1.0f)));
  EXPECT_TRUE(notifier_->NotifyInstanceStateChange(instance_, 1));
  // Gives a call that was started by mistake time to show up at the fakes before they are checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(hc2_.Requests().empty());
  EXPECT_TRUE(hc3_.Requests().empty());
}

}  // namespace
}  // namespace zorian::service::notification
