/*
 * Checks how the JSON column records turn into text and back, with the instance configuration
 * tested beside them. Encoding tests compare whole strings, so key order, number form and escaping
 * are pinned along with the values. Scan tests feed raw column values, compare the decoded record
 * with the one encoded, and check that a refused scan changes nothing. Two helpers carry the
 * shared work: one encodes a record and reports an encoder error as a test failure, the other
 * scans a stored text and expects the same text again.
 */
#include "core/internal/model/json_columns.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/sharedtypes/instance_configuration.h"

namespace zorian::model {
namespace {

// On an encoder error the failure is recorded and an empty string is returned, so the caller goes
// on to its own comparison instead of dereferencing an error.
template <typename R>
std::string value(const R& r) {
  auto text = r.Value();
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

TEST(JsonColumnsTest, EncodedForms) {
  ControllerInstanceXrefParams withMap;
  withMap.ControllerDeviceID = 7;
  withMap.ValuesMap = {{"temp", RIRIValuesMapItem{"t", "_t*2"}}};
  HardwareBusParams dali;
  // Written in decimal in the JSON: 0x21 is 2 * 16 + 1 = 33.
  dali.Address = 0x21;
  // The keys are given out of order on purpose: the map sorts them, so "a" is written before
  // "bus". The double 2.0 comes out as 2, and "<" as an escape.
  LogParams params = {{"bus", Dynamic(2.0)}, {"a", Dynamic("x<y")}};
  // The records are encoded while this table is built, before the trace below is set, so an
  // encoder failure appears without the case name.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"xref params without id or map", value(ControllerInstanceXrefParams{}), "{}"},
      {"xref params with both", value(withMap),
       R"({"controllerDeviceId":7,"valuesMap":{"temp":{"variableName":"t","transform":"_t*2"}}})"},
      {"DALI bus keeps the RS485 keys", value(dali),
       R"({"address":33,"portPath":"","baud":0,"parity":"","data":0,"stop":0,"protocol":"","terminatorEnabled":false,"swapAB":false})"},
      {"instance configuration without settings", value(InstanceConfiguration{}),
       R"({"activeConnector":"","modelName":"","name":"","roomId":0,"busId":null,"parent":null,"children":null,"connectorSettings":{"dali":null,"tcpModbusTCP":null,"tcpRaw":null,"tcpHTTP":null,"rs485ModbusRTU":null,"rs485Raw":null},"variables":null})"},
      {"controller info", value(ControllerInfo{}),
       R"({"fibaroHC2":{"serialNumber":"","version":"","defaultLanguage":"","latitude":0,"longitude":0},"fibaroHC3":{"serialNumber":"","defaultLanguage":"","latitude":0,"longitude":0,"version":""},"riri":{}})"},
      {"log params in key order", value(params), R"({"a":"x\u003cy","bus":2})"},
      {"unset tags", value(IconTags{}), "null"},
      {"empty tags", value(IconTags(std::vector<std::string>{})), "[]"},
      {"starter pack", value(VimbrelStarterPackStatus{true, Time::FromUnix(1700000000)}),
       R"({"isSynced":true,"syncedAt":"2023-11-14T22:13:20Z"})"},
      {"room xref", value(ControllerRoomXrefParams{12}), R"({"controllerRoomId":12})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(JsonColumnsTest, ScanRoundTripsAndRefusesOtherRawValues) {
  UpdateLogChanges changes;
  changes.Templates.Added = {"a", "b"};
  changes.Icons.Failed = {UpdateLogChangesFailure{"i1", "bad icon"}};
  UpdateLogChanges back;
  // The encoder returns a plain string, and a string is refused as a column value, so the text has
  // to be wrapped as bytes first.
  ASSERT_TRUE(back.Scan(ColumnBytes{value(changes)}));
  EXPECT_EQ(back, changes);

  CategoryTranslations tr = {{"de", "Licht"}, {"en", "Light"}};
  CategoryTranslations trBack;
  ASSERT_TRUE(trBack.Scan(ColumnBytes{value(tr)}));
  EXPECT_EQ(trBack, tr);

  ZorianConfiguration kept;
  kept.Name = "kept";
  // The string case holds valid JSON and is still refused: the kind of the raw value decides, not
  // its content.
  for (const ColumnValue& raw :
       {ColumnValue(nullptr), ColumnValue(std::string("{}")), ColumnValue(int64_t{3})}) {
    auto st = kept.Scan(raw);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrInvalidDataType);
  }
  // The name is valid and comes before the bad logLevel, so a decoder writing straight into the
  // record would leave "x" behind. The check of the name at the end rules that out.
  EXPECT_FALSE(kept.Scan(ColumnBytes{R"({"name":"x","logLevel":"high"})"}));
  EXPECT_FALSE(kept.Scan(ColumnBytes{R"({"name":)"}));
  LogParams lp;
  EXPECT_FALSE(lp.Scan(ColumnBytes{"[1]"}));
  EXPECT_EQ(kept.Name, "kept");
}

// A stored null reads back as null and an empty container as empty: the
// answers built from the rows tell "none" from "none given".
template <typename R>
void ExpectStoredFormKept(const char* stored, bool null) {
  // Null and empty are checked twice, by the flag and by the encoded text, since "null" and "[]"
  // both hold no entries.
  R record;
  // Start from a set value, so a scan that leaves the record alone fails.
  record.MarkSet();
  auto st = record.Scan(ColumnBytes{stored});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(record.IsNull(), null);
  EXPECT_EQ(value(record), stored);
}

TEST(JsonColumnsTest, ContainerColumnsKeepNullApartFromEmpty) {
  struct Case {
    const char* stored;
    bool null;
  };
  const Case lists[] = {{"null", true}, {"[]", false}, {R"(["a"])", false}};
  const Case maps[] = {{"null", true}, {"{}", false}, {R"({"k":"v"})", false}};
  for (const auto& c : lists) {
    SCOPED_TRACE(std::string("IconTags ") + c.stored);
    ExpectStoredFormKept<IconTags>(c.stored, c.null);
  }
  for (const auto& c : maps) {
    {
      // The inner block ends this trace before the next one starts, so a CategoryTranslations
      // failure is not also labelled LogParams.
      SCOPED_TRACE(std::string("LogParams ") + c.stored);
      ExpectStoredFormKept<LogParams>(c.stored, c.null);
    }
    SCOPED_TRACE(std::string("CategoryTranslations ") + c.stored);
    ExpectStoredFormKept<CategoryTranslations>(c.stored, c.null);
  }
}

TEST(JsonColumnsTest, UnencodableNumbersAreErrors) {
  // JSON has no form for NaN or infinity, so the encoder has to return an error. One case sits in
  // a free-form map, the other in a nested struct field.
  LogParams params = {{"v", Dynamic(std::numeric_limits<double>::quiet_NaN())}};
  EXPECT_FALSE(params.Value());
  ControllerInfo info;
  info.FibaroHC3.Latitude = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(info.Value());
}

TEST(JsonColumnsTest, InstanceConfigurationWidthsAreChecked) {
  InstanceConfiguration c;
  // Both texts are well-formed JSON. The scan has to fail on the number itself, 300 here and -1
  // below, instead of wrapping it into the field.
  EXPECT_FALSE(c.Scan(
      ColumnBytes{R"({"connectorSettings":{"rs485ModbusRTU":{"settings":{"slaveId":300}}}})"}));
  EXPECT_FALSE(
      c.Scan(ColumnBytes{R"({"connectorSettings":{"dali":{"settings":{"address":-1}}}})"}));
  ASSERT_TRUE(c.Scan(ColumnBytes{
      R"({"activeConnector":"dali","busId":3,"connectorSettings":{"dali":{"settings":{"address":12},"bus":3}},"variables":{"level":{"interval":500,"expirationTime":0,"frameSize":4}}})"}));
  // Stops the test when the optional settings are absent, because the next line dereferences them.
  ASSERT_TRUE(c.ConnectorSettings.DALI);
  EXPECT_EQ(c.ConnectorSettings.DALI->Settings.Address, 12);
  EXPECT_EQ(c.BusID, std::optional<int32_t>(3));
  EXPECT_EQ(c.Variables.at("level").FrameSize, 4);
  InstanceConfiguration again;
  ASSERT_TRUE(again.Scan(ColumnBytes{value(c)}));
  EXPECT_EQ(again, c);
}

}  // namespace
}  // namespace zorian::model
