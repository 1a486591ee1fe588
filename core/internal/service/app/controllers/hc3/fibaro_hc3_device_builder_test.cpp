// The quick-app record as the HC3 receives it: the JSON of a built record,
// the view rows, callbacks and code that the rows add, and the Lua literal
// that carries a command.
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_device_builder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/internal/service/app/controllers/hc3/quick_app_code.h"

namespace zorian::service::hc3 {
namespace {

using fibaro::FibaroDeviceBuilderButton;
using nlohmann::ordered_json;

ordered_json Encoded(const FibaroHC3DeviceBuilder& builder) {
  auto text = EncodeFibaroHC3Device(builder.Build());
  EXPECT_TRUE(text) << text.error().message();
  // After a failed encode the text "null" is parsed instead, so the helper returns a JSON null and
  // does not read a missing value. The failure itself is already recorded by the expectation
  // above.
  return ordered_json::parse(text ? *text : "null");
}

// Iteration over ordered_json follows insertion order, so comparing this list checks the order of
// the keys as well as their presence.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every named component of the view, depth first.
void Names(const ordered_json& components, std::vector<std::string>& out) {
  for (const auto& c : components) {
    // The name is taken before the children are visited, so parents come before their children.
    // Rows, horizontal groups and spaces have no name and add nothing to the list.
    if (c.contains("name")) out.push_back(c["name"]);
    if (c.contains("components")) Names(c["components"], out);
  }
}

TEST(FibaroHC3DeviceBuilderTest, QuickAppWithoutRows) {
  auto builder = NewHC3Builder();
  // Room 0 is passed on purpose: the key list expected below has no roomId.
  builder.SetName("Hall")
      .SetZorianAddress("192.168.1.20", 9901)
      .SetZorianInstanceID(17)
      .SetRoomID(0)
      .SetIcon(0);
  auto j = Encoded(builder);

  EXPECT_EQ(Keys(j),
            (std::vector<std::string>{"name", "type", "initialInterfaces", "initialProperties"}));
  EXPECT_EQ(j["name"], "Hall");
  EXPECT_EQ(j["type"], "com.fibaro.genericDevice");
  EXPECT_EQ(j["initialInterfaces"], ordered_json::array());
  const auto& p = j["initialProperties"];
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"apiVersion", "deviceIcon", "viewLayout",
                                               "uiCallbacks", "mainFunction", "quickAppVariables",
                                               "typeTemplateInitialized"}));
  EXPECT_EQ(p["apiVersion"], "1.1");
  EXPECT_EQ(p["deviceIcon"], 0);
  EXPECT_EQ(p["uiCallbacks"], ordered_json::array());
  EXPECT_EQ(p["mainFunction"], std::string(BaseMainCode()));
  EXPECT_EQ(p["typeTemplateInitialized"], true);
  // Comparing the dumped text also fixes the key order, the empty style object and the null
  // "items" of a view without rows.
  EXPECT_EQ(p["viewLayout"].dump(),
            R"({"$jason":{"body":{"header":{"style":{},"title":"Hall"},"sections":{"items":null}},)"
            R"("head":{"title":"Hall"}}})");
  // The address is a JSON string while port and instance ID are bare numbers. Their order is that
  // of the setter calls above.
  EXPECT_EQ(p["quickAppVariables"].dump(),
            R"([{"name":"zorianIP","value":"192.168.1.20"},{"name":"zorianPort","value":9901},)"
            R"({"name":"zorianInstanceId","value":17}])");
}

TEST(FibaroHC3DeviceBuilderTest, RoomIsWrittenOnlyWhenSet) {
  auto builder = NewHC3Builder();
  builder.SetRoomID(220).SetIcon(1003);
  auto j = Encoded(builder);
  EXPECT_EQ(j["roomId"], 220);
  // Index 2 puts the key right after name and type, where the encoder inserts it.
  EXPECT_EQ(Keys(j)[2], "roomId");
  EXPECT_EQ(j["initialProperties"]["deviceIcon"], 1003);
}

TEST(FibaroHC3DeviceBuilderTest, LabelSliderAndThreeButtons) {
  auto builder = NewHC3Builder();
  // One row of each kind, so the row IDs are 0 for the text, 1 for the slider and 2 for the
  // buttons. The third button has IsHidden set and is still expected everywhere, since
  // AddRowButton reads just the label, command and icon.
  builder.SetName("Dimmer")
      .AddRowText("Level")
      .AddRowSlider("Brightness", "setLevel", 1001)
      .AddRowButton({FibaroDeviceBuilderButton{.Label = "On", .Command = "on", .Icon = 1002},
                     FibaroDeviceBuilderButton{.Label = "Off", .Command = "off", .Icon = 1003},
                     FibaroDeviceBuilderButton{
                         .Label = "Toggle", .Command = "toggle", .Icon = 0, .IsHidden = true}});
  auto j = Encoded(builder);
  const auto& p = j["initialProperties"];
  const auto& items = p["viewLayout"]["$jason"]["body"]["sections"]["items"];
  ASSERT_EQ(items.size(), 3u);

  std::vector<std::string> names;
  Names(items, names);
  // The numbers in the names are row IDs, and buttons carry their position in the row as a second
  // number.
  EXPECT_EQ(names,
            (std::vector<std::string>{"label_label_0", "label_value_0", "slider_label_1",
                                      "slider_1", "button_2_0", "button_2_1", "button_2_2"}));

  // The frame around the controls is the same for every kind of row: a vertical row holding a
  // horizontal group and then a space.
  for (const auto& row : items) {
    EXPECT_EQ(row["type"], "vertical");
    EXPECT_EQ(row["style"].dump(), R"({"weight":"1.2"})");
    EXPECT_EQ(row["text"], "");
    ASSERT_EQ(row["components"].size(), 2u);
    EXPECT_EQ(row["components"][0]["type"], "horizontal");
    EXPECT_EQ(row["components"][0]["style"]["weight"], "1.0");
    // The space has no "name" key, as its name is empty, but its empty "text" is written.
    EXPECT_EQ(row["components"][1].dump(),
              R"({"type":"space","style":{"weight":"0.5"},"text":""})");
  }
  const auto& label = items[0]["components"][0]["components"];
  EXPECT_EQ(label[0].dump(),
            R"({"type":"label","style":{"weight":"0.5"},"name":"label_label_0","text":"Level"})");
  EXPECT_EQ(label[1]["text"], "---");
  const auto& slider = items[1]["components"][0]["components"];
  EXPECT_EQ(slider[0]["text"], "Brightness");
  EXPECT_EQ(slider[1].dump(),
            R"({"type":"slider","style":{"weight":"0.5"},"name":"slider_1","text":""})");
  const auto& buttons = items[2]["components"][0]["components"];
  ASSERT_EQ(buttons.size(), 3u);
  // Three buttons share the row: 1/3 is 0.333..., which is written as "0.3".
  for (const auto& b : buttons) {
    EXPECT_EQ(b["type"], "button");
    EXPECT_EQ(b["style"].dump(), R"({"weight":"0.3"})");
  }
  EXPECT_EQ(buttons[2]["text"], "Toggle");

  // Four entries for three rows: the text row adds no callback, the slider one, and the button row
  // one for each button.
  EXPECT_EQ(
      p["uiCallbacks"].dump(),
      R"([{"name":"slider_1","callback":"on_changed_slider_1","eventType":"onChanged"},)"
      R"({"name":"button_2_0","callback":"on_released_button_2_0","eventType":"onReleased"},)"
      R"({"name":"button_2_1","callback":"on_released_button_2_1","eventType":"onReleased"},)"
      R"({"name":"button_2_2","callback":"on_released_button_2_2","eventType":"onReleased"}])");

  // The main code: the base code, then one method per control in the same
  // order, each with its row, command, icon and source.
  std::string code = p["mainFunction"];
  // This must stop the test on failure, because the substr call below relies on the code being at
  // least as long as the base code.
  ASSERT_TRUE(code.starts_with(BaseMainCode()));
  std::string methods = code.substr(BaseMainCode().size());
  // The expected text comes from the same generator functions, so this checks which arguments the
  // builder passes and in what order. The searches that follow check pieces of the Lua text
  // itself.
  EXPECT_EQ(methods, SliderCallbackCode("on_changed_slider_1", "setLevel", 1, 1001) +
                         ButtonCallbackCode("on_released_button_2_0", "on", 2, 1002) +
                         ButtonCallbackCode("on_released_button_2_1", "off", 2, 1003) +
                         ButtonCallbackCode("on_released_button_2_2", "toggle", 2, 0));
  EXPECT_NE(methods.find("function QuickApp:on_changed_slider_1(event)"), std::string::npos);
  EXPECT_NE(methods.find(R"(self:updateProperty("deviceIcon", 1001))"), std::string::npos);
  EXPECT_NE(methods.find(R"(self:sendMessageToZorian(deviceId, 1, "slider", "setLevel", params))"),
            std::string::npos);
  EXPECT_NE(methods.find(R"(self:sendMessageToZorian(deviceId, 2, "button", "toggle", params))"),
            std::string::npos);
}

TEST(FibaroHC3DeviceBuilderTest, EmptyButtonRowHasNoControls) {
  auto builder = NewHC3Builder();
  // An empty button row followed by a text row shows that the first is kept in the view and that
  // the second is numbered after it.
  builder.AddRowButton({}).AddRowText("After");
  auto j = Encoded(builder);
  const auto& items = j["initialProperties"]["viewLayout"]["$jason"]["body"]["sections"]["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["components"][0].dump(),
            R"({"type":"horizontal","style":{"weight":"1.0"},"text":""})");
  // The empty row still counts: the next row is row 1.
  EXPECT_EQ(items[1]["components"][0]["components"][0]["name"], "label_label_1");
  // Neither row has a control that can be operated, so callbacks and main code stay as they were
  // at the start.
  EXPECT_EQ(j["initialProperties"]["uiCallbacks"], ordered_json::array());
  EXPECT_EQ(j["initialProperties"]["mainFunction"], std::string(BaseMainCode()));
}

TEST(FibaroHC3DeviceBuilderTest, ButtonWeights) {
  // Covers exact ties and near misses: 1/4 is exactly 0.25 and goes to the even digit as "0.2",
  // while 1/20 is stored as a double slightly above 0.05 and so becomes "0.1".
  const struct {
    size_t count;
    const char* weight;
  } cases[] = {{1, "1.0"}, {2, "0.5"}, {3, "0.3"}, {4, "0.2"},  {5, "0.2"},
               {6, "0.2"}, {7, "0.1"}, {8, "0.1"}, {10, "0.1"}, {20, "0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(ButtonWeight(c.count), c.weight);
  }
}

// Quotes and backslashes get a backslash; control bytes, DEL and bytes outside ASCII become
// three-digit decimal escapes. The fixed width matters when a digit follows: a tab and then "1"
// gives \0091, which Lua reads as byte 9 and the character 1. With a shorter escape the digit
// would be read as part of the number. The degree sign is two UTF-8 bytes and so gives two
// escapes, \194\176.
TEST(FibaroHC3DeviceBuilderTest, CommandsAreLuaStringLiterals) {
  const struct {
    // A std::string, not a char pointer, so that the case with a NUL byte can be built with an
    // explicit length of 5 and keep the "x" after the NUL.
    std::string command;
    std::string literal;
  } cases[] = {
      {"setLevel", R"("setLevel")"},
      {"a&b", R"("a&b")"},
      {"<b>+'x'", R"("<b>+\'x\'")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"line\nbreak", R"("line\010break")"},
      {"tab\t1", R"("tab\0091")"},
      {std::string("nul\0x", 5), R"("nul\000x")"},
      {"del\x7f", R"("del\127")"},
      {"]]..os.exit()--[[", R"("]]..os.exit()--[[")"},
      {"20\xc2\xb0"
       "C",
       R"("20\194\176C")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // Adds the command to the message of a failing case, as the expectation alone would not say
    // which entry it came from.
    SCOPED_TRACE(c.command);
    EXPECT_EQ(LuaStringLiteral(c.command), c.literal);
  }
}

TEST(FibaroHC3DeviceBuilderTest, PlaceholderTextInACommandStaysText) {
  // A command that looks like the template's own placeholders is only text.
  std::string code = ButtonCallbackCode("on_released_button_0_0", "@ROW@@ICON@", 4, 9);
  EXPECT_NE(code.find(R"(self:sendMessageToZorian(deviceId, 4, "button", "@ROW@@ICON@", params))"),
            std::string::npos);
  EXPECT_NE(code.find(R"(self:updateProperty("deviceIcon", 9))"), std::string::npos);
}

TEST(FibaroHC3DeviceBuilderTest, SkippedRowsKeepLaterRowsAtTheirPanelIndex) {
  auto b = NewHC3Builder();
  // The first skip takes ID 0, the text row gets 1, the second skip takes 2, and the slider gets
  // 3, counted as one row in the view plus two skipped. The buttons then get 4.
  b.SkipRow().AddRowText("t").SkipRow().AddRowSlider("s", "go", 0);
  b.AddRowButton({{"a", "press", 0, false, false}});
  std::vector<std::string> controls;
  // Build returns a temporary record. The loop's reference binds to a member of it, which keeps
  // the whole record alive until the loop ends.
  for (const auto& callback : b.Build().InitialProperties.UICallbacks) {
    controls.push_back(callback.ControlName);
  }
  // The text row at ID 1 is missing from the list because it registers no callback.
  EXPECT_EQ(controls, (std::vector<std::string>{"slider_3", "button_4_0"}));
}

}  // namespace
}  // namespace zorian::service::hc3
