/*
 * Checks the JSON form of DeviceTemplate from both sides: which keys the encoder writes or leaves
 * out, and which documents the decoder takes or refuses. Most tests push a template or a text
 * through Value and DecodeDeviceTemplate and compare the results, often encoding a second time to
 * show that the form is stable. Scan is exercised separately, because it adds a check on the
 * column type and a promise about the template it is called on. The tests share no state; small
 * builder functions supply the templates for the table of encoding cases.
 */
#include "core/pkg/sharedtypes/device_template.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/utils/files.h"

namespace zorian {
namespace {

// The environment variable, when set, wins over the directory compiled in, so the same binary can
// run against another source tree. A failed read yields the fallback text and no error, so the
// caller has to check the result before comparing anything with it.
std::string readFixture(const std::string& name) {
  const char* root = std::getenv("ZORIAN_SOURCE_DIR");
  std::string dir = root ? std::string(root) + "/test/fixtures" : std::string(ZORIAN_FIXTURE_DIR);
  return utils::ReadFile(dir + "/templates/" + name).value_or("");
}

// Encodes through Value, so the column path is what gets tested. A failed encoding is recorded
// without stopping the test, because a function that returns a value cannot use the fatal ASSERT
// macros.
std::string encode(const DeviceTemplate& t) {
  auto text = t.Value();
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

// The comparison is on raw bytes, so the fixture must already be in the encoder's own layout: same
// key order, same number format, same whitespace. Reformatting the fixture breaks this test even
// if its meaning is unchanged.
TEST(DeviceTemplateTest, GoldenMeterRoundTripsByteForByte) {
  std::string golden = readFixture("rs485_meter.json");
  ASSERT_FALSE(golden.empty());
  auto decoded = DecodeDeviceTemplate(golden);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(encode(*decoded), golden);
  EXPECT_EQ(decoded->String(), golden);

  const auto& t = *decoded;
  EXPECT_EQ(t.CommitNumber, 3);
  EXPECT_EQ(t.ClonedAt.FormatRFC3339(), "2024-03-11T09:15:30.25Z");
  ASSERT_TRUE(t.Connectors.RS485ModbusRTU);
  const auto& q = t.Connectors.RS485ModbusRTU->Queries.at("readEnergy");
  EXPECT_EQ(q.Function, 4);
  EXPECT_EQ(q.Register, 30072);
  EXPECT_EQ(q.RegistersCount, 2);
  EXPECT_EQ(q.InputValues.at(0).InputValue, "energyRaw");
  // Settings have no declared value type, so a JSON number there becomes a double; the expected
  // value is therefore 1.0 and not an integer.
  EXPECT_EQ(t.Connectors.RS485ModbusRTU->Settings.at("defaultSlaveId"), Dynamic(1.0));
  // 480.5 has an exact binary form, so comparing the floats for equality is reliable here.
  EXPECT_EQ(t.OutputValues.at("voltage").Max, std::optional<float>(480.5f));
  EXPECT_EQ(t.Commands.at("toggleRelay").Connectors.at("rs485ModbusRTU").UpdateCommand.WriteQuery,
            "writeRelay");
  // Hidden is stored under the key "empty", so this line also guards that mapping.
  EXPECT_TRUE(t.Controllers.Panel.Rows.at(0).Properties.Buttons.at(1).Hidden);
  EXPECT_FALSE(t.Connectors.DALI);

  // A second pass through the column codecs gives the same template.
  DeviceTemplate scanned;
  // The ColumnBytes wrapper matters: Scan refuses the same text when it arrives as a plain string.
  ASSERT_TRUE(scanned.Scan(ColumnBytes{golden}));
  EXPECT_EQ(scanned, t);
}

// One row of the encoding table. Both lists hold plain substrings searched for in the whole
// document, so an entry in absent must not occur inside any other key or value either: "min" would
// also match "minimalInterval".
struct EncodeCase {
  const char* name;
  DeviceTemplate tmpl;
  std::vector<std::string> contains;
  std::vector<std::string> absent;
  // False where leaving a key out loses the difference between an empty
  // list and one never set.
  bool decodesEqual = true;
};

// The section is present although all its fields have their defaults. Presence alone decides
// whether the encoder writes it.
DeviceTemplate withDaliOnly() {
  DeviceTemplate t;
  t.Connectors.DALI = DeviceConnectorDALI{};
  return t;
}
// Empty() makes a list that has been set but holds nothing, which is written as [] where a default
// list gives null.
DeviceTemplate withEmptyCategories() {
  DeviceTemplate t;
  t.Categories = List<DeviceCategory>::Empty();
  return t;
}
DeviceTemplate withStateWithoutTrigger() {
  DeviceTemplate t;
  t.States = {DeviceState{.StateID = 1}};
  return t;
}
DeviceTemplate withHiddenButton() {
  DeviceTemplate t;
  DeviceControllerPanelRow row;
  row.Type = "buttons";
  row.Properties.Buttons = {DeviceControllerPanelButton{.Command = "on", .Hidden = true}};
  t.Controllers.Panel.Rows = {row};
  return t;
}
DeviceTemplate withFunction() {
  DeviceTemplate t;
  t.Functions = {DeviceFunction{.FunctionType = "switch"}};
  return t;
}
// Both bounds stay absent. Here they are written as null, unlike the bounds of an output value,
// whose keys disappear.
DeviceTemplate withUnboundedNumberInput() {
  DeviceTemplate t;
  DeviceControllerPanelRow row;
  row.Properties.NumberInput = DeviceControllerPanelNumberInput{};
  t.Controllers.Panel.Rows = {row};
  return t;
}
DeviceTemplate withBareOutputValue() {
  DeviceTemplate t;
  t.OutputValues = {{"p", DeviceOutputValue{.Type = "number"}}};
  return t;
}
// Sets apart two kinds of nothing: lists that are set but empty lose their keys, while a bound or
// precision of 0 is a present value and must be written. Max stays unset, so its key must be
// missing.
DeviceTemplate withEmptyOutputValueLists() {
  DeviceTemplate t;
  DeviceOutputValue v;
  v.AllowedValues = List<std::string>::Empty();
  v.AllowedValuesTranslations = Map<LocalizedTextField>::Empty();
  v.Type = "number";
  v.Min = 0.0f;
  v.Precision = 0;
  t.OutputValues = {{"p", v}};
  return t;
}
// The default value is a double on purpose: it is written as 2 and decodes to a double again, so
// the round trip compares equal. An int32 would come back as a different kind.
DeviceTemplate withGlobalVariable() {
  DeviceTemplate t;
  t.GlobalVariables = {{"g", DeviceGlobalVariable{.ValueType = "number", .DefaultValue = 2.0}}};
  t.InputValues = {{"raw", DeviceInputValue{}}};
  return t;
}

TEST(DeviceTemplateTest, EncodingWritesAndLeavesOutKeys) {
  const EncodeCase cases[] = {
      {"empty template",
       DeviceTemplate{},
       {R"("connectors":{})", R"("categories":null)", R"("clonedAt":"0001-01-01T00:00:00Z")",
        R"("validators":{"outputValues":null})", R"("controllers":{"panel":{"rows":null}})",
        R"("description":null)", R"("states":null)", R"("inputValues":null)"},
       {"rs485ModbusRTU", "dali"}},
      {"only a DALI connector",
       withDaliOnly(),
       {R"("connectors":{"dali":{"settings":null,"daliDeviceType":"","queries":null,"isDimmable":false}})"},
       {"rs485ModbusRTU", "tcpHTTP", "rs485Raw"}},
      {"categories decoded from []", withEmptyCategories(), {R"("categories":[])"}, {}},
      {"state without trigger",
       withStateWithoutTrigger(),
       {R"("states":[{"stateId":1,"description":null,"icon":"","trigger":{"variables":null,"code":""}}])"},
       {}},
      {"hidden button",
       withHiddenButton(),
       {R"("buttons":[{"label":null,"command":"on","icon":"","main":false,"empty":true}])",
        R"("description":null,"purpose":null,"properties":{"buttons")"},
       {"hidden", "Hidden", "slider", "numberInput"}},
      {"function bindings",
       withFunction(),
       {R"("functions":[{"functionType":"switch","VariableBindings":null,"CommandBindings":null}])"},
       {"variableBindings"}},
      {"number input without bounds",
       withUnboundedNumberInput(),
       {R"("properties":{"numberInput":{"label":null,"minValue":null,"maxValue":null,"allowConversionToSlider":false,"main":false}})"},
       {"buttons"}},
      {"output value without optional keys",
       withBareOutputValue(),
       {R"("outputValues":{"p":{"type":"number","transform":{"components":null,"transformCode":""}}})"},
       {"min", "max", "precision", "unit", "allowedValues"}},
      {"output value with empty lists and zero bounds",
       withEmptyOutputValueLists(),
       {R"("p":{"type":"number","min":0,"precision":0,"transform")"},
       {"allowedValues", "max"},
       false},
      {"global variable without enum values",
       withGlobalVariable(),
       {R"("globalVariables":{"g":{"valueType":"number","defaultValue":2}})",
        R"("inputValues":{"raw":{}})"},
       {"enumValues"}},
  };
  // Each case is encoded, searched, decoded and encoded again. A fatal assertion in the loop ends
  // the whole test, so cases after the failing one do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = encode(c.tmpl);
    for (const auto& part : c.contains)
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    for (const auto& part : c.absent)
      EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
    auto back = DecodeDeviceTemplate(text);
    ASSERT_TRUE(back) << back.error().message();
    if (c.decodesEqual) {
      EXPECT_EQ(*back, c.tmpl);
    }
    // This holds even where decodesEqual is false: a list that was empty comes back as null, but
    // both leave out the key, so the text does not change.
    EXPECT_EQ(encode(*back), text);
  }
}

// Code that only iterates may treat both forms alike, but the difference has to survive decoding,
// or a stored [] would be written back as null.
TEST(DeviceTemplateTest, NullAndEmptyListsStayApartButBothHoldNothing) {
  auto fromNull = DecodeDeviceTemplate(R"({"categories":null})");
  auto fromEmpty = DecodeDeviceTemplate(R"({"categories":[]})");
  ASSERT_TRUE(fromNull && fromEmpty);
  EXPECT_TRUE(fromNull->Categories.empty());
  EXPECT_TRUE(fromEmpty->Categories.empty());
  EXPECT_TRUE(fromNull->Categories.IsNull());
  EXPECT_FALSE(fromEmpty->Categories.IsNull());
}

TEST(DeviceTemplateTest, SiblingConnectorsKeepEveryQueryKind) {
  const std::string text =
      R"({"connectors":{"dali":{"settings":{},"daliDeviceType":"group","queries":{"on":{"scheduled":false,"minimalInterval":0,"inputValues":null,"queryType":"dapc","command":254,"specialAction":"toggle"}},"isDimmable":true},)"
      R"("tcpHTTP":{"settings":null,"queries":{"get":{"scheduled":true,"minimalInterval":500,"inputValues":[{"inputValue":"t","transform":"_response.t"}],"method":"GET","url":"/api?x=1\u0026y=2","absoluteUrl":false,"contentType":"application/json","searchParams":{"id":"${id}"},"body":"{}","headers":{"Accept":"application/json"}}},"params":[1.5,"a",null]},)"
      R"("tcpRaw":{"settings":null,"queries":{"ask":{"scheduled":true,"minimalInterval":100,"inputValues":null,"message":["AT","${0}",";"],"responseRegex":"^OK (\\d+)$"}}}}})";
  auto decoded = DecodeDeviceTemplate(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  const auto& c = decoded->Connectors;
  ASSERT_TRUE(c.DALI && c.TCPHTTP && c.TCPRaw);
  EXPECT_EQ(c.DALI->Queries.at("on").Command, 254);
  EXPECT_EQ(c.DALI->Queries.at("on").QueryType, query_dali_type::DAPC);
  EXPECT_EQ(c.TCPHTTP->Queries.at("get").Url, "/api?x=1&y=2");
  // Placeholders such as ${id} pass through decoding as plain text; nothing is substituted at this
  // stage.
  EXPECT_EQ(c.TCPHTTP->Queries.at("get").SearchParams.at("id"), "${id}");
  EXPECT_EQ(c.TCPHTTP->Params.at(0), Dynamic(1.5));
  EXPECT_EQ(c.TCPRaw->Queries.at("ask").Message.at(1), "${0}");
  std::string again = encode(*decoded);
  // Offset 14 is the brace that opens the connectors object, and the 40 characters from there run
  // through the colon after "daliDeviceType". The match shows that "settings":{} is written back
  // as {} and not as null. Changing the start of the text means recounting both numbers.
  EXPECT_NE(again.find(text.substr(14, 40)), std::string::npos);
  auto twice = DecodeDeviceTemplate(again);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *decoded);
}

// The kind of an untyped number is lost in JSON, so the result is compared with freshly built
// doubles and not with t. The keys are inserted as n, f but expected as f, n, since map entries
// are written in byte order.
TEST(DeviceTemplateTest, NumbersUnderAnyKeysComeBackAsFloat64) {
  DeviceTemplate t;
  t.Connectors.RS485Raw = Dynamic(Dynamic::Map{{"n", Dynamic(int32_t{7})}, {"f", Dynamic(0.1f)}});
  std::string text = encode(t);
  // Widened to double, 0.1f would print as 0.10000000149011612. Expecting 0.1 requires the encoder
  // to use the shortest text that identifies the float32 value.
  EXPECT_NE(text.find(R"("rs485Raw":{"f":0.1,"n":7})"), std::string::npos) << text;
  auto back = DecodeDeviceTemplate(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->Connectors.RS485Raw,
            Dynamic(Dynamic::Map{{"n", Dynamic(7.0)}, {"f", Dynamic(0.1)}}));
}

// A document that must be refused, with a piece of the expected error text. The piece usually
// names the field and its type, so the wording of decoder errors is part of what is tested.
struct BadCase {
  const char* name;
  std::string text;
  std::string messagePart;
};

TEST(DeviceTemplateTest, BadDocumentsFailWholly) {
  // This prefix leaves five braces open, so each case built on it has to close five. With a wrong
  // count the text would fail as malformed JSON and never reach the field check.
  const std::string rtu = R"({"connectors":{"rs485ModbusRTU":{"queries":{"q":{)";
  // The numeric cases lie outside their field's range: 256 against a uint8 maximum of 255, 65536
  // against 65535 for uint16, 1e39 against about 3.4e38 for float32. Plain narrowing would turn
  // both 256 and 4294967296 into 0 without notice, which is why the decoder has to check before
  // converting.
  const BadCase cases[] = {
      {"function 256", rtu + R"("function":256}}}}})", "function of type uint8"},
      {"register 70000", rtu + R"("register":70000}}}}})", "register of type uint16"},
      {"negative count", rtu + R"("registersCount":-1}}}}})", "registersCount of type uint16"},
      {"relevant register too wide", rtu + R"("relevantRegisters":[1,65536]}}}}})",
       "relevantRegisters[1]"},
      {"fractional function", rtu + R"("function":1.5}}}}})", "uint8"},
      {"DALI command 300", R"({"connectors":{"dali":{"queries":{"q":{"command":300}}}}})",
       "command of type uint8"},
      {"integer too wide", R"({"commitNumber":4294967296})", "commitNumber of type int32"},
      {"text for integer", R"({"commitNumber":"3"})", "commitNumber"},
      {"number for text", R"({"deviceName":5})",
       "cannot unmarshal number into DeviceTemplate.deviceName of type string"},
      {"number quoted where a number belongs", rtu + R"("function":256}}}}})",
       "cannot unmarshal number 256 into"},
      {"object for list", R"({"categories":{}})", "categories"},
      {"list for object", R"({"connectors":[]})", "connectors"},
      {"bad time", R"({"clonedAt":"yesterday"})", "clonedAt"},
      {"number for time", R"({"clonedAt":5})", "clonedAt"},
      {"float32 overflow", R"({"outputValues":{"p":{"min":1e39}}})", "min of type float32"},
      {"input value not an object", R"({"inputValues":{"a":1}})", "inputValues.a"},
      {"top level list", R"([1,2])", "DeviceTemplate"},
      {"truncated", R"({"schemaVersion":"v1.0","states":[{"stateId":1)", ""},
      {"empty text", "", ""},
      {"NaN literal", R"({"connectors":{"rs485Raw":NaN}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeDeviceTemplate(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message().find(c.messagePart), std::string::npos)
        << decoded.error().message();

    // The same text goes through Scan on a template that already has a name. Clearing or replacing
    // the template before decoding has succeeded would lose that name.
    DeviceTemplate kept;
    kept.DeviceName = "kept";
    EXPECT_FALSE(kept.Scan(ColumnBytes{c.text}));
    EXPECT_EQ(kept.DeviceName, "kept");
  }
}

// Unknown keys are tried both at the top level and inside a panel row, and null is given for a
// number, for an object and for a row's properties. None of them may disturb the neighbouring
// values.
TEST(DeviceTemplateTest, UnknownKeysAndNullsAreIgnored) {
  auto decoded = DecodeDeviceTemplate(
      R"({"deviceName":"m","extra":{"deep":[1]},"commitNumber":null,"connectors":null,)"
      R"("controllers":{"panel":{"rows":[{"type":"label","properties":null,"unknown":1}]}}})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->DeviceName, "m");
  EXPECT_EQ(decoded->CommitNumber, 0);
  EXPECT_EQ(decoded->Controllers.Panel.Rows.at(0).Type, "label");
  // A document that is only null follows the same rule as a null field: it decodes successfully
  // and leaves every field at its zero value.
  auto nullDoc = DecodeDeviceTemplate("null");
  ASSERT_TRUE(nullDoc);
  EXPECT_EQ(*nullDoc, DeviceTemplate{});
}

TEST(DeviceTemplateTest, ScanAcceptsOnlyBytes) {
  // The string case holds valid JSON and is still refused, because Scan goes by the kind of the
  // column value and not by its content. A null column is refused too, although the JSON text null
  // decodes.
  const ColumnValue refused[] = {ColumnValue(nullptr),    ColumnValue(std::string("{}")),
                                 ColumnValue(int64_t{1}), ColumnValue(1.5),
                                 ColumnValue(true),       ColumnValue(Time())};
  for (const auto& raw : refused) {
    // The variant index is the only label the cases have; it tells which kind of value failed.
    SCOPED_TRACE(raw.index());
    DeviceTemplate t;
    t.DeviceName = "kept";
    auto st = t.Scan(raw);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrInvalidDataType);
    EXPECT_EQ(st.error().message(), "invalid data type");
    EXPECT_EQ(t.DeviceName, "kept");
  }
}

// JSON has no notation for infinity, and nlohmann::json by default writes it as null, so the
// encoder must detect it and fail or the value would change silently. Value reports the error,
// while String has no way to return one.
TEST(DeviceTemplateTest, UnencodableTemplateGivesErrorAndEmptyString) {
  DeviceTemplate t;
  t.Connectors.RS485Raw = Dynamic(std::numeric_limits<double>::infinity());
  EXPECT_FALSE(t.Value());
  EXPECT_EQ(t.String(), "");
}

}  // namespace
}  // namespace zorian
