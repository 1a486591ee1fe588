// The state triggers and panel values of the instance service, computed over
// an in-memory time series (no store needed), and the callback registries.
#include <gtest/gtest.h>

#include <set>

#include "core/internal/embedded/embedded_files.h"
#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/internal/service/app/instances/instances_test_support.h"
#include "test/support/event_recorder.h"
#include "test/support/recording_time_series.h"

namespace zorian::service {
namespace {

using testing::ManualTimers;
using zorian::testing::EventRecorder;
using zorian::testing::RecordingTimeSeries;

// Tests built on this read the embedded template itself, so an edit to a threshold or a command
// there shows up here. The argument is a bare file name such as "light_dimmable.json", looked up
// below /devices/dali/.
DeviceTemplate Embedded(const std::string& file) {
  auto data = embedded::ReadFile("/devices/dali/" + file);
  EXPECT_TRUE(data);
  auto t = DecodeDeviceTemplate(*data);
  EXPECT_TRUE(t);
  return *t;
}

// Fills just the three fields that the trigger evaluation reads. Names in vars carry no
// underscore, while the code refers to them with one: the variable "a" is read as _a.
DeviceState State(int32_t id, std::vector<std::string> vars, std::string code) {
  DeviceState s;
  s.StateID = id;
  s.Trigger.Variables = List<std::string>(std::move(vars));
  s.Trigger.Code = std::move(code);
  return s;
}

// The service gets a time series, a cache and timers, but no database accessor and no controller
// service. That is enough for the computations and the callback registries; ChangeInstanceState
// would need the database accessor as well.
class InstanceServiceUnitTest : public ::testing::Test {
 protected:
  InstanceServiceUnitTest()
      : series_(events_),
        service_(InstanceServiceDeps{
            .timeSeriesAccessor = &series_, .outputValueCache = &cache_, .timers = &timers_}) {}

  // The value type is "number" even when a test seeds a text such as "on". This does not disturb
  // the triggers, because their evaluation takes only Value from the variable.
  void seed(int32_t instance, const std::string& name, Dynamic value) {
    series_.Seed(instance, name,
                 model::Variable{.Value = value, .ValueType = "number", .Name = name});
  }

  // The declaration order matters: series_ is built from events_, and service_ receives pointers
  // to series_, cache_ and timers_. Keeping service_ last means it is constructed after them and
  // destroyed before them.
  EventRecorder events_;
  RecordingTimeSeries series_;
  ovcache::OutputValueCache cache_;
  ManualTimers timers_;
  InstanceServiceImpl service_;
};

TEST_F(InstanceServiceUnitTest, TriggersOfTheDimmableLight) {
  model::Instance instance;
  instance.ID = 4;
  instance.Device = Embedded("light_dimmable.json");
  struct Case {
    double level;
    int32_t stored;
    int32_t want;
  };
  // The template's triggers start above 0 and at 25, 50 and 75. So 24.9 stays in state 1 while 25
  // gives 2, and 49.99 gives 2 although 3 was stored, as a positive stored state has no influence.
  // With level 0 no trigger is true: a stored -1 or -2 is kept, a stored 2 drops to 0. At level 75
  // the stored -1 gives way to state 4.
  const Case cases[] = {
      {60, 0, 3},   {0, 0, 0},  {0, -1, -1}, {0, -2, -2}, {0, 2, 0},     {1, 0, 1},
      {24.9, 0, 1}, {25, 0, 2}, {75, -1, 4}, {100, 0, 4}, {49.99, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.level) + " stored " + std::to_string(c.stored));
    instance.StateID = c.stored;
    // The cases share instance 4, so each one relies on its seed becoming the last value in place
    // of the previous case's.
    seed(4, "level", Dynamic(c.level));
    auto got = service_.calculateState(instance);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(InstanceServiceUnitTest, TriggerTable) {
  struct Case {
    const char* name;
    std::vector<DeviceState> states;
    std::map<std::string, Dynamic> stored;
    int32_t instanceState;
    int32_t want;
    std::string error;  // non-empty: the computation fails with it (and gives 0)
  };
  // The evaluation walks the states backwards. In the first case both triggers hold for 1.0, and
  // state 2 is met first. In the second, state 1 fails because 1 > 5 is false, and the triggers of
  // 0 and -2 would hold but are passed over, so the stored 0 decides. The last two cases have
  // nothing to evaluate: a stored -2 survives, a stored 5 becomes 0.
  const Case cases[] = {
      {"last true trigger wins",
       {State(1, {"a"}, "_a > 0"), State(2, {"a"}, "_a > 0")},
       {{"a", Dynamic(1.0)}},
       0,
       2,
       ""},
      {"states 0 and below never evaluated",
       {State(-2, {"a"}, "_a > 0"), State(0, {"a"}, "_a > 0"), State(1, {"a"}, "_a > 5")},
       {{"a", Dynamic(1.0)}},
       0,
       0,
       ""},
      {"two variables",
       {State(1, {"p", "v"}, "_p >= 5 && _v > 100")},
       {{"p", Dynamic(6.0)}, {"v", Dynamic(230.0)}},
       0,
       1,
       ""},
      {"text variables",
       {State(1, {"relay"}, "_relay == \"on\"")},
       {{"relay", Dynamic("on")}},
       0,
       1,
       ""},
      {"a number is not a truth value",
       {State(1, {"a"}, "_a + 1")},
       {{"a", Dynamic(1.0)}},
       0,
       0,
       "error calculating trigger"},
      {"a text is not a truth value",
       {State(1, {}, "\"yes\"")},
       {},
       0,
       0,
       "error calculating trigger"},
      {"no positive states keeps a failure",
       {State(-2, {}, ""), State(-1, {}, ""), State(0, {}, "")},
       {},
       -2,
       -2,
       ""},
      {"no states at all", {}, {}, 5, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Instance instance;
    instance.ID = 9;
    instance.StateID = c.instanceState;
    instance.Device.States = List<DeviceState>(c.states);
    // The series lives as long as the whole test, so values of earlier cases remain under instance
    // 9. A case must therefore seed every variable its triggers name.
    for (const auto& [name, v] : c.stored) seed(9, name, v);
    auto got = service_.calculateState(instance);
    // The want column is compared only for a case without an error text; in the failing ones it
    // has no effect.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(InstanceServiceUnitTest, TriggerOverAVariableNeverStoredSeesNull) {
  model::Instance instance;
  // Nothing is seeded for this instance, so the read itself has to succeed and deliver a null
  // value. With a default of 0, the first expression would yield the number 0, which is not a
  // boolean and fails the computation.
  instance.ID = 31;
  // Only a null parameter makes this true: a default of 0 would not.
  instance.Device.States = List<DeviceState>({State(1, {"never"}, "_never ?? true")});
  auto got = service_.calculateState(instance);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 1);
  // And arithmetic on it fails the computation rather than using 0.
  instance.Device.States = List<DeviceState>({State(1, {"never"}, "_never + 1 > 0")});
  EXPECT_FALSE(service_.calculateState(instance));
}

TEST_F(InstanceServiceUnitTest, FailingVariableReadFailsTheComputation) {
  model::Instance instance;
  instance.ID = 2;
  // The trigger is the constant true and never looks at _a. The declared variables are still read
  // before the code is evaluated, so the read error comes out instead of state 1.
  instance.Device.States = List<DeviceState>({State(1, {"a"}, "true")});
  series_.failReads = Error("influx down");
  auto got = service_.calculateState(instance);
  ASSERT_FALSE(got);
  // The message has to arrive unchanged: it is passed up as it is, not wrapped in the trigger
  // error.
  EXPECT_EQ(got.error().message(), "influx down");
}

// The expected texts join prefix, value and suffix with single spaces, even around empty parts:
// 21.3 with an empty prefix and suffix becomes " 21.3 ".
DeviceControllerPanelRow LabelRow(std::string variable, std::string prefix, std::string suffix) {
  DeviceControllerPanelRow row;
  row.Type = "label";
  row.Properties.Label =
      DeviceControllerPanelLabel{.Variable = variable, .Prefix = prefix, .Suffix = suffix};
  return row;
}
// The mapper is an expression over the variable's name with a leading underscore, such as _temp *
// 2 for "temp".
DeviceControllerPanelRow SliderRow(std::string variable, std::string mapper) {
  DeviceControllerPanelRow row;
  row.Type = "slider";
  row.Properties.Slider =
      DeviceControllerPanelSlider{.ValueToSliderMapper = mapper, .Variable = variable};
  return row;
}
// A row that shows no variable. Placed first, it shifts the index of the rows after it, which
// reveals whether results are keyed by the row's position in the panel or by a count of matching
// rows.
DeviceControllerPanelRow ButtonsRow() {
  DeviceControllerPanelRow row;
  row.Type = "buttons";
  row.Properties.Buttons =
      List<DeviceControllerPanelButton>({DeviceControllerPanelButton{.Command = "x"}});
  return row;
}

TEST_F(InstanceServiceUnitTest, PanelValueTable) {
  model::Instance instance;
  instance.ID = 1;
  // Both variables point to an output value of the same name. Only the one for "temp" sets a
  // precision, so the same number can be checked with and without rounding.
  DeviceVariable temp;
  temp.OutputValue = "temp";
  instance.Device.Variables["temp"] = temp;
  DeviceVariable raw;
  raw.OutputValue = "raw";
  instance.Device.Variables["raw"] = raw;
  DeviceOutputValue tempOV;
  tempOV.Precision = 1;
  instance.Device.OutputValues["temp"] = tempOV;
  instance.Device.OutputValues["raw"] = DeviceOutputValue{};

  // These rows state a type but leave the matching properties unset, which the last case of the
  // table needs.
  DeviceControllerPanelRow labelWithoutProperties;
  labelWithoutProperties.Type = "label";
  DeviceControllerPanelRow sliderWithoutProperties;
  sliderWithoutProperties.Type = "slider";

  struct Case {
    const char* name;
    std::vector<DeviceControllerPanelRow> rows;
    std::string variable;
    GenericValue value;
    // Keyed by the row's index in the full panel, counting rows that give no value. A label for
    // "temp" in third place is expected under 2.
    PanelValues want;
    bool fails;
  };
  // Deliberately a float: 21.3f widened to double is 21.299999237060547. The label for "raw" shows
  // all these digits, while precision 1 brings the label for "temp" back to 21.3.
  const GenericValue t213 = NewGenericValue(Dynamic(21.3f));
  // A slider value is the mapper's plain result, so 10 with _temp * 2 gives the number 20. In the
  // failing case the expression "_temp +" is incomplete: row 0 has already given "a 1.0 b", and
  // row 2, which would be valid, is absent because the computation ends at row 1.
  const Case cases[] = {
      {"label with precision",
       {LabelRow("temp", "T", "°C")},
       "temp",
       t213,
       {{0, NewGenericValue(Dynamic("T 21.3 °C"))}},
       false},
      {"label without precision",
       {LabelRow("raw", "T", "°C")},
       "raw",
       t213,
       {{0, NewGenericValue(Dynamic("T 21.299999237060547 °C"))}},
       false},
      {"rows of other variables and buttons are left out",
       {ButtonsRow(), LabelRow("raw", "", ""), LabelRow("temp", "", "")},
       "temp",
       t213,
       {{2, NewGenericValue(Dynamic(" 21.3 "))}},
       false},
      {"slider maps the value",
       {ButtonsRow(), SliderRow("temp", "_temp * 2")},
       "temp",
       NewGenericValue(Dynamic(10.0)),
       {{1, NewGenericValue(Dynamic(20.0))}},
       false},
      {"string value in a label",
       {LabelRow("raw", "State", "")},
       "raw",
       NewGenericValue(Dynamic("on")),
       {{0, NewGenericValue(Dynamic("State on "))}},
       false},
      {"failing slider keeps the rows before it",
       {LabelRow("temp", "a", "b"), SliderRow("temp", "_temp +"), LabelRow("temp", "c", "d")},
       "temp",
       NewGenericValue(Dynamic(1.0)),
       {{0, NewGenericValue(Dynamic("a 1.0 b"))}},
       true},
      {"rows without their properties are skipped",
       {labelWithoutProperties, sliderWithoutProperties},
       "temp",
       t213,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance.Device.Controllers.Panel.Rows = List<DeviceControllerPanelRow>(c.rows);
    // Values and failure come back side by side, so both are checked in each case; a failure does
    // not imply an empty result.
    auto [got, failure] = service_.calculatePanelValues(instance, c.variable, c.value);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(failure.has_value(), c.fails);
  }
}

// What the DALI daemon and the web interface rely on in the built-in
// templates.
TEST(BuiltInDALITemplatesTest, LightsAndGroups) {
  struct Case {
    std::string file;
    bool dimmable;
    // Holds only the states after the three common ones, -2, -1 and 0, which are checked
    // separately for each template.
    std::vector<std::pair<int32_t, std::string>> ownStates;  // id, trigger
  };
  const Case cases[] = {
      {"light_dimmable.json",
       true,
       {{1, "_level > 0"}, {2, "_level >= 25"}, {3, "_level >= 50"}, {4, "_level >= 75"}}},
      {"light_bistable.json", false, {{1, "_level > 0"}}},
      {"group_dimmable.json", true, {{1, "_level > 0"}, {2, "_level >= 75"}}},
      {"group_bistable.json", false, {{1, "_level > 0"}, {2, "_level >= 75"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    DeviceTemplate t = Embedded(c.file);
    EXPECT_EQ(t.TemplateUUID, "");
    EXPECT_EQ(t.SchemaVersion, "");
    EXPECT_EQ(t.VendorUUID, "generic-vendor-v1");
    EXPECT_EQ(t.DeviceType, "independent");
    ASSERT_EQ(t.Categories.size(), 1u);
    for (const char* name : {"turnOn", "turnOff", "setLevel", "toggle"}) {
      SCOPED_TRACE(name);
      // The presence of a key is asserted before at() is used, so a missing command gives a
      // readable failure instead of an exception.
      ASSERT_EQ(t.Commands.count(name), 1u);
      const auto& entry = t.Commands.at(name).Connectors.at("dali");
      EXPECT_EQ(entry.Query, name);
      // These commands carry no parameters, in contrast to the scene controller, where one query
      // serves sixteen commands and the parameter tells them apart.
      EXPECT_TRUE(entry.Params.IsNull());
      ASSERT_TRUE(t.Connectors.DALI.has_value());
      ASSERT_EQ(t.Connectors.DALI->Queries.count(name), 1u);
      const auto& q = t.Connectors.DALI->Queries.at(name);
      EXPECT_EQ(q.MinimalInterval, 0);
      ASSERT_EQ(q.InputValues.size(), 1u);
      EXPECT_EQ(q.InputValues[0].InputValue, "level");
      EXPECT_EQ(q.InputValues[0].Transform, "_level");
    }
    const auto& queries = t.Connectors.DALI->Queries;
    EXPECT_EQ(queries.at("turnOn").QueryType, "command");
    EXPECT_EQ(queries.at("turnOn").Command, 5);
    EXPECT_EQ(queries.at("turnOff").QueryType, "command");
    EXPECT_EQ(queries.at("turnOff").Command, 0);
    EXPECT_EQ(queries.at("setLevel").QueryType, "dapc");
    EXPECT_EQ(queries.at("toggle").QueryType, "special");
    EXPECT_EQ(queries.at("toggle").SpecialAction, "toggle");
    EXPECT_EQ(t.Connectors.DALI->Settings.count("address"), 1u);

    const auto& level = t.OutputValues.at("level");
    EXPECT_EQ(level.Type, "number");
    EXPECT_EQ(level.Min, 0.0f);
    EXPECT_EQ(level.Max, 100.0f);
    EXPECT_EQ(level.Precision, 1);
    EXPECT_EQ(level.Unit, "%");
    EXPECT_EQ(level.Transform.Components, List<std::string>({"level"}));
    // This scales 0 to 254 onto 0 to 100 percent: 254 gives 100 and 127 gives 50. The state
    // triggers compare against the percentage.
    EXPECT_EQ(level.Transform.TransformCode, "(_level*100)/254");
    EXPECT_EQ(t.InputValues.count("level"), 1u);
    const auto& var = t.Variables.at("level");
    EXPECT_EQ(var.OutputValue, "level");
    EXPECT_EQ(var.AggregationType, "single");

    const auto& rows = t.Controllers.Panel.Rows;
    // The first two rows are common to all four templates; a dimmable one adds the slider as its
    // third.
    ASSERT_EQ(rows.size(), c.dimmable ? 3u : 2u);
    ASSERT_EQ(rows[0].Properties.Buttons.size(), 1u);
    EXPECT_EQ(rows[0].Properties.Buttons[0].Command, "toggle");
    EXPECT_TRUE(rows[0].Properties.Buttons[0].Main);
    ASSERT_EQ(rows[1].Properties.Buttons.size(), 2u);
    EXPECT_EQ(rows[1].Properties.Buttons[0].Command, "turnOff");
    EXPECT_EQ(rows[1].Properties.Buttons[1].Command, "turnOn");
    if (c.dimmable) {
      ASSERT_TRUE(rows[2].Properties.Slider.has_value());
      EXPECT_EQ(rows[2].Type, "slider");
      EXPECT_EQ(rows[2].Properties.Slider->Command, "setLevel");
      EXPECT_EQ(rows[2].Properties.Slider->Variable, "level");
      EXPECT_EQ(rows[2].Properties.Slider->ValueToSliderMapper, "_level");
      // The way back from percent to the 254 scale rounds down: 50 gives 127, and 25 gives
      // floor(63.5) = 63, which reads as about 24.8 percent.
      EXPECT_EQ(rows[2].Properties.Slider->SliderToValueMapper, "floor((_slider*254)/100)");
    }

    ASSERT_EQ(t.States.size(), 3 + c.ownStates.size());
    EXPECT_EQ(t.States[0].StateID, -2);
    EXPECT_EQ(t.States[1].StateID, -1);
    EXPECT_EQ(t.States[2].StateID, 0);
    // Position is checked along with the id, because the trigger listed last wins. At level 80
    // both triggers of a group hold, and it reaches state 2 only because that entry follows state
    // 1.
    for (size_t i = 0; i < c.ownStates.size(); ++i) {
      EXPECT_EQ(t.States[3 + i].StateID, c.ownStates[i].first);
      EXPECT_EQ(t.States[3 + i].Trigger.Code, c.ownStates[i].second);
      EXPECT_EQ(t.States[3 + i].Trigger.Variables, List<std::string>({"level"}));
    }
  }
}

TEST(BuiltInDALITemplatesTest, SceneController) {
  DeviceTemplate t = Embedded("scene_controller.json");
  EXPECT_EQ(t.DeviceName, "Generic DALI Scene controller");
  EXPECT_EQ(t.DeviceModels, List<std::string>({"DALI-SCENE-CONTROLLER"}));
  ASSERT_EQ(t.Commands.size(), 16u);
  // Command names count from 1 but the parameter counts from 0: setScene1 sends 0 and setScene16
  // sends 15.
  for (int n = 1; n <= 16; ++n) {
    SCOPED_TRACE(n);
    const auto& entry = t.Commands.at("setScene" + std::to_string(n)).Connectors.at("dali");
    EXPECT_EQ(entry.Query, "setScene");
    ASSERT_EQ(entry.Params.size(), 1u);
    EXPECT_EQ(ToFloat64(entry.Params[0]), n - 1);
  }
  ASSERT_TRUE(t.Connectors.DALI.has_value());
  EXPECT_EQ(t.Connectors.DALI->DaliDeviceType, "sceneController");
  EXPECT_EQ(t.Connectors.DALI->Queries.at("setScene").QueryType, "scene");
  EXPECT_TRUE(t.OutputValues.empty());
  EXPECT_TRUE(t.Variables.empty());
  const auto& rows = t.Controllers.Panel.Rows;
  ASSERT_EQ(rows.size(), 4u);
  // Buttons run row by row, four to a row. Row 2, button 1 is 2 * 4 + 1 + 1 = 10, so it sends
  // setScene10 and is labelled "10".
  for (size_t r = 0; r < 4; ++r) {
    ASSERT_EQ(rows[r].Properties.Buttons.size(), 4u);
    for (size_t b = 0; b < 4; ++b) {
      const auto n = r * 4 + b + 1;
      EXPECT_EQ(rows[r].Properties.Buttons[b].Command, "setScene" + std::to_string(n));
      EXPECT_EQ(rows[r].Properties.Buttons[b].Label.at("en"), std::to_string(n));
    }
  }
  // With no variables to evaluate, the template adds no states of its own after the common three;
  // the one at index 2 is shown as "OK".
  ASSERT_EQ(t.States.size(), 3u);
  EXPECT_EQ(t.States[2].Description.at("en"), "OK");
}

TEST_F(InstanceServiceUnitTest, CallbackKeysAreVersion4UUIDs) {
  // One set for the keys of all three registries, so a key repeated between them would reduce its
  // size.
  std::set<std::string> keys;
  keys.insert(service_.RegisterStateCallback([](int32_t, int32_t) {}));
  keys.insert(service_.RegisterVariableCallback([](int32_t, const model::Variable&) {}));
  keys.insert(service_.RegisterPanelValueCallback([](int32_t, int32_t, const GenericValue&) {}));
  EXPECT_EQ(keys.size(), 3u);
  for (const auto& k : keys) {
    // The text form has 36 characters including four dashes. Index 14 opens the third group and
    // holds the version digit. Index 19 opens the fourth group, whose top two bits are the variant
    // 10, leaving 8, 9, a or b.
    ASSERT_EQ(k.size(), 36u) << k;
    EXPECT_EQ(k[14], '4') << k;
    EXPECT_TRUE(k[19] == '8' || k[19] == '9' || k[19] == 'a' || k[19] == 'b') << k;
  }
}

// The key generator is injected and fails on each call. Registration still returns a key, the
// fixed "undef", so two registrations made this way share one key. Only the returned keys are
// checked here.
TEST(InstanceServiceKeysTest, KeyFailureGivesUndefAndReplaces) {
  ManualTimers timers;
  InstanceServiceImpl service(InstanceServiceDeps{
      .timers = &timers, .newKey = [] { return Result<std::string>(fail("no entropy")); }});
  EXPECT_EQ(service.RegisterStateCallback([](int32_t, int32_t) {}), "undef");
  EXPECT_EQ(service.RegisterStateCallback([](int32_t, int32_t) {}), "undef");
}

}  // namespace
}  // namespace zorian::service
