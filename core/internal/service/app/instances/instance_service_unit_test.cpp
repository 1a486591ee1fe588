// The state triggers and panel values of the instance service, computed over
// an in-memory time series (no store needed), and the callback registries.
#include <gtest/gtest.h>

#include <set>

#include "core/internal/embedded/embedded_files.h"
#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/internal/service/app/instances/instances_test_support.h"

namespace zorian::service {
namespace {

using testing::EventRecorder;
using testing::ManualTimers;
using testing::RecordingTimeSeries;

DeviceTemplate Embedded(const std::string& file) {
  auto data = embedded::ReadFile("/devices/dali/" + file);
  EXPECT_TRUE(data);
  auto t = DecodeDeviceTemplate(*data);
  EXPECT_TRUE(t);
  return *t;
}

DeviceState State(int32_t id, std::vector<std::string> vars, std::string code) {
  DeviceState s;
  s.StateID = id;
  s.Trigger.Variables = List<std::string>(std::move(vars));
  s.Trigger.Code = std::move(code);
  return s;
}

class InstanceServiceUnitTest : public ::testing::Test {
 protected:
  InstanceServiceUnitTest()
      : series_(events_),
        service_(InstanceServiceDeps{.timeSeriesAccessor = &series_, .outputValueCache = &cache_,
                                     .timers = &timers_}) {}

  void seed(int32_t instance, const std::string& name, Dynamic value) {
    series_.Seed(instance, name, model::Variable{.Value = value, .ValueType = "number", .Name = name});
  }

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
  const Case cases[] = {
      {60, 0, 3}, {0, 0, 0}, {0, -1, -1}, {0, -2, -2}, {0, 2, 0}, {1, 0, 1},
      {24.9, 0, 1}, {25, 0, 2}, {75, -1, 4}, {100, 0, 4}, {49.99, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.level) + " stored " + std::to_string(c.stored));
    instance.StateID = c.stored;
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
  const Case cases[] = {
      {"last true trigger wins", {State(1, {"a"}, "_a > 0"), State(2, {"a"}, "_a > 0")},
       {{"a", Dynamic(1.0)}}, 0, 2, ""},
      {"states 0 and below never evaluated",
       {State(-2, {"a"}, "_a > 0"), State(0, {"a"}, "_a > 0"), State(1, {"a"}, "_a > 5")},
       {{"a", Dynamic(1.0)}}, 0, 0, ""},
      {"two variables", {State(1, {"p", "v"}, "_p >= 5 && _v > 100")},
       {{"p", Dynamic(6.0)}, {"v", Dynamic(230.0)}}, 0, 1, ""},
      {"text variables", {State(1, {"relay"}, "_relay == \"on\"")}, {{"relay", Dynamic("on")}}, 0, 1, ""},
      {"a number is not a truth value", {State(1, {"a"}, "_a + 1")}, {{"a", Dynamic(1.0)}}, 0, 0,
       "error calculating trigger"},
      {"a text is not a truth value", {State(1, {}, "\"yes\"")}, {}, 0, 0, "error calculating trigger"},
      {"no positive states keeps a failure", {State(-2, {}, ""), State(-1, {}, ""), State(0, {}, "")},
       {}, -2, -2, ""},
      {"no states at all", {}, {}, 5, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Instance instance;
    instance.ID = 9;
    instance.StateID = c.instanceState;
    instance.Device.States = List<DeviceState>(c.states);
    for (const auto& [name, v] : c.stored) seed(9, name, v);
    auto got = service_.calculateState(instance);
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
  instance.Device.States = List<DeviceState>({State(1, {"a"}, "true")});
  series_.failReads = Error("influx down");
  auto got = service_.calculateState(instance);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "influx down");
}

DeviceControllerPanelRow LabelRow(std::string variable, std::string prefix, std::string suffix) {
  DeviceControllerPanelRow row;
  row.Type = "label";
  row.Properties.Label = DeviceControllerPanelLabel{.Variable = variable, .Prefix = prefix, .Suffix = suffix};
  return row;
}
DeviceControllerPanelRow SliderRow(std::string variable, std::string mapper) {
  DeviceControllerPanelRow row;
  row.Type = "slider";
  row.Properties.Slider = DeviceControllerPanelSlider{.ValueToSliderMapper = mapper, .Variable = variable};
  return row;
}
DeviceControllerPanelRow ButtonsRow() {
  DeviceControllerPanelRow row;
  row.Type = "buttons";
  row.Properties.Buttons = List<DeviceControllerPanelButton>({DeviceControllerPanelButton{.Command = "x"}});
  return row;
}

TEST_F(InstanceServiceUnitTest, PanelValueTable) {
  model::Instance instance;
  instance.ID = 1;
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

  DeviceControllerPanelRow labelWithoutProperties;
  labelWithoutProperties.Type = "label";
  DeviceControllerPanelRow sliderWithoutProperties;
  sliderWithoutProperties.Type = "slider";

  struct Case {
    const char* name;
    std::vector<DeviceControllerPanelRow> rows;
    std::string variable;
    GenericValue value;
    PanelValues want;
    bool fails;
  };
  const GenericValue t213 = NewGenericValue(Dynamic(21.3f));
  const Case cases[] = {
      {"label with precision", {LabelRow("temp", "T", "°C")}, "temp", t213,
       {{0, NewGenericValue(Dynamic("T 21.3 °C"))}}, false},
      {"label without precision", {LabelRow("raw", "T", "°C")}, "raw", t213,
       {{0, NewGenericValue(Dynamic("T 21.299999237060547 °C"))}}, false},
      {"rows of other variables and buttons are left out",
       {ButtonsRow(), LabelRow("raw", "", ""), LabelRow("temp", "", "")}, "temp", t213,
       {{2, NewGenericValue(Dynamic(" 21.3 "))}}, false},
      {"slider maps the value", {ButtonsRow(), SliderRow("temp", "_temp * 2")}, "temp",
       NewGenericValue(Dynamic(10.0)), {{1, NewGenericValue(Dynamic(20.0))}}, false},
      {"string value in a label", {LabelRow("raw", "State", "")}, "raw",
       NewGenericValue(Dynamic("on")), {{0, NewGenericValue(Dynamic("State on "))}}, false},
      {"failing slider keeps the rows before it",
       {LabelRow("temp", "a", "b"), SliderRow("temp", "_temp +"), LabelRow("temp", "c", "d")}, "temp",
       NewGenericValue(Dynamic(1.0)), {{0, NewGenericValue(Dynamic("a 1.0 b"))}}, true},
      {"rows without their properties are skipped", {labelWithoutProperties, sliderWithoutProperties},
       "temp", t213, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance.Device.Controllers.Panel.Rows = List<DeviceControllerPanelRow>(c.rows);
    auto [got, failure] = service_.calculatePanelValues(instance, c.variable, c.value);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(failure.has_value(), c.fails);
  }
}

TEST_F(InstanceServiceUnitTest, CallbackKeysAreVersion4UUIDs) {
  std::set<std::string> keys;
  keys.insert(service_.RegisterStateCallback([](int32_t, int32_t) {}));
  keys.insert(service_.RegisterVariableCallback([](int32_t, const model::Variable&) {}));
  keys.insert(service_.RegisterPanelValueCallback([](int32_t, int32_t, const GenericValue&) {}));
  EXPECT_EQ(keys.size(), 3u);
  for (const auto& k : keys) {
    ASSERT_EQ(k.size(), 36u) << k;
    EXPECT_EQ(k[14], '4') << k;
    EXPECT_TRUE(k[19] == '8' || k[19] == '9' || k[19] == 'a' || k[19] == 'b') << k;
  }
}

TEST(InstanceServiceKeysTest, KeyFailureGivesUndefAndReplaces) {
  ManualTimers timers;
  InstanceServiceImpl service(InstanceServiceDeps{.timers = &timers,
                                                  .newKey = [] { return Result<std::string>(fail("no entropy")); }});
  EXPECT_EQ(service.RegisterStateCallback([](int32_t, int32_t) {}), "undef");
  EXPECT_EQ(service.RegisterStateCallback([](int32_t, int32_t) {}), "undef");
}

}  // namespace
}  // namespace zorian::service
