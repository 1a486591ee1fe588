/*
 * Pins the JSON text of the records. Tests build a record, write it through ToJson and Text and
 * compare whole strings, so a moved key or a changed null rule shows up. In the other direction
 * Parse turns literal text into JSON for FromJson, and the decoded fields are inspected. The last
 * test joins both directions over fixture files.
 */
#include "core/pkg/dto/wire_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"
#include "core/pkg/utils/files.h"

namespace zorian::dto {
namespace {

using OJ = nlohmann::ordered_json;

// A failed write is recorded without stopping the test; the empty string then goes into the
// caller's comparison.
std::string Text(const OJ& j) {
  auto text = json::Write(j);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text + "\n" : "";  // as the answers carry it
}

// Malformed JSON is recorded as a test failure and the caller goes on with a JSON null, so a
// decoding result after that says nothing about the record.
OJ Parse(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? *parsed : OJ();
}

TEST(WireRecords, HardwareBusWritesEveryPropertyInOrder) {
  HardwareBusDTO dali;
  dali.ID = 2;
  dali.Name = "DALI 1";
  dali.Type = "dali";
  // Given in hex but written in decimal: 0x21 comes out as 33.
  dali.Properties.Address = 0x21;
  dali.Properties.Protocol = "dali";
  EXPECT_EQ(
      Text(ToJson(dali)),
      R"({"id":2,"name":"DALI 1","type":"dali","isLocal":false,"properties":{"address":33,"portPath":"","baud":0,)"
      R"("parity":"","data":0,"stop":0,"terminator":false,"protocol":"dali","swapAB":false}})"
      "\n");
  EXPECT_EQ(Text(ToJson(std::vector<HardwareBusDTO>{}, true)), "null\n");
  EXPECT_EQ(Text(ToJson(std::vector<HardwareBusDTO>{}, false)), "[]\n");
}

TEST(WireRecords, DecodingIsLenientAboutShapeAndStrictAboutKinds) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Each text is valid JSON, so a rejection comes from FromJson and not from Parse. 70000 is above
  // 65535, the largest value a uint16_t address can hold.
  const Case cases[] = {
      {"unknown keys", R"({"id":1,"colour":"red","properties":{"baud":9600,"x":1}})", true},
      {"null keys", R"({"id":null,"name":null,"properties":null})", true},
      {"empty", "{}", true},
      {"id as text", R"({"id":"1"})", false},
      {"address beyond 16 bits", R"({"properties":{"address":70000}})", false},
      {"fractional baud", R"({"properties":{"baud":9600.5}})", false},
      {"terminator as number", R"({"properties":{"terminator":1}})", false},
      {"a list", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HardwareBusDTO bus;
    auto st = FromJson(Parse(c.text), bus);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
  }
  HardwareBusDTO bus;
  auto st = FromJson(Parse(R"({"properties":{"address":"x"}})"), bus);
  ASSERT_FALSE(st);
  // The message has to carry the path from the outer record down, not just "address", or the
  // reader could not tell which nested object was at fault.
  EXPECT_NE(st.error().message().find("properties.address"), std::string::npos)
      << st.error().message();
}

TEST(WireRecords, EmptyInstanceBodyDecodesToNothing) {
  InstanceDTO instance;
  ASSERT_TRUE(FromJson(Parse("{}"), instance));
  EXPECT_EQ(instance.General.InstanceID, 0);
  EXPECT_FALSE(instance.Configuration.BusID.has_value());
  EXPECT_FALSE(instance.Device.Template.Connectors.RS485ModbusRTU.has_value());
  EXPECT_FALSE(instance.Device.Template.Connectors.DALI.has_value());
  // A null list is a state of its own: a missing "controllers" key has to stay distinguishable
  // from an empty array.
  EXPECT_TRUE(instance.Controllers.IsNull());
}

TEST(WireRecords, ControllerLinksLeaveOutZeroAndEmpty) {
  ControllerInstanceXrefDTO link;
  // "params" is written even when both of its own keys are left out.
  EXPECT_EQ(Text(ToJson(link)), "{\"params\":{}}\n");
  link.InstanceID = 7;
  link.ControllerID = 3;
  link.Params.ControllerDeviceID = 55;
  link.Params.ValuesMap["power"] = RIRIValuesMapItemDTO{"power", "_value"};
  EXPECT_EQ(
      Text(ToJson(link)),
      R"({"instanceId":7,"controllerId":3,"params":{"controllerDeviceId":55,"valuesMap":{"power":{"variableName":"power","transform":"_value"}}}})"
      "\n");
  // Decodes straight from the JSON value, without going through text.
  ControllerInstanceXrefDTO back;
  ASSERT_TRUE(FromJson(ToJson(link), back));
  EXPECT_EQ(back, link);
}

TEST(WireRecords, LogRecords) {
  LogRequestDTO entry;
  ASSERT_TRUE(FromJson(
      Parse(
          R"({"logType":"rs485","severity":2,"messageKey":"interfaceChanged","params":{"id":3,"names":["a"],"on":true}})"),
      entry));
  EXPECT_EQ(entry.LogType, "rs485");
  EXPECT_EQ(entry.Severity, 2);
  // The integer 3 in the text compares equal to a double, and the expected output below still
  // shows it as 3, not 3.0.
  EXPECT_EQ(entry.Params.at("id"), Dynamic(3.0));
  EXPECT_EQ(entry.Params.at("on"), Dynamic(true));
  EXPECT_EQ(
      Text(ToJson(entry)),
      R"({"logType":"rs485","severity":2,"messageKey":"interfaceChanged","params":{"id":3,"names":["a"],"on":true}})"
      "\n");

  // The raw string needs the x delimiter because the bus text contains a closing parenthesis
  // followed by a quote, which would end a plain one. The \n inside it is a JSON escape, so the
  // decoded data ends in a real newline.
  HardwareLogRequestDTO line;
  ASSERT_TRUE(FromJson(
      Parse(
          R"x({"transceiver":"rs485","protocol":"modbusRTU","direction":"?-?","bus":"1 (Default RS485)","data":"01 03\n"})x"),
      line));
  EXPECT_EQ(line.Direction, "?-?");
  EXPECT_EQ(line.Data, "01 03\n");
  EXPECT_FALSE(FromJson(Parse(R"({"bus":1})"), line));

  LogDTO log;
  log.ID = 4;
  // The half second must come back as ".5", not padded to more digits.
  log.Date = *Time::ParseRFC3339("2024-05-01T10:00:00.5Z");
  log.Category = "rs485";
  log.MessageKey = "interfaceCreated";
  EXPECT_EQ(
      Text(ToJson(log)),
      R"({"id":4,"date":"2024-05-01T10:00:00.5Z","category":"rs485","severity":0,"messageKey":"interfaceCreated","params":null})"
      "\n");
}

TEST(WireRecords, ErrorRecord) {
  ErrorDTO e;
  ASSERT_TRUE(
      FromJson(Parse(R"({"statusCode":404,"status":"Not Found","error":"no such bus"})"), e));
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments.
  EXPECT_EQ(e, (ErrorDTO{404, "Not Found", "no such bus"}));
  EXPECT_EQ(Text(ToJson(e)), R"({"statusCode":404,"status":"Not Found","error":"no such bus"})"
                             "\n");
}

// Every wire fixture decodes into its record and encodes back to the same
// bytes: what the core writes is exactly what a daemon reads.
TEST(WireRecords, FixturesRoundTrip) {
  std::filesystem::path dir = std::filesystem::path(ZORIAN_FIXTURE_DIR) / "wire";
  int seen = 0;
  // Directory order is unspecified, hence the file name in the trace.
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::string name = file.path().filename().string();
    if (file.path().extension() != ".json") continue;
    std::string text = utils::ReadFile(file.path()).value_or("");
    SCOPED_TRACE(name);
    OJ parsed = Parse(text);
    std::string again;
    // rfind with position 0 tests for a prefix; the prefix picks the record type.
    if (name.rfind("instance_", 0) == 0) {
      InstanceDTO r;
      ASSERT_TRUE(FromJson(parsed, r));
      again = Text(ToJson(r));
    } else if (name.rfind("hardware_bus_", 0) == 0) {
      HardwareBusDTO r;
      ASSERT_TRUE(FromJson(parsed, r));
      again = Text(ToJson(r));
    } else if (name.rfind("error_", 0) == 0) {
      ErrorDTO r;
      ASSERT_TRUE(FromJson(parsed, r));
      again = Text(ToJson(r));
    } else {
      continue;
    }
    // Counts compared files, so an empty directory or renamed fixtures cannot pass unnoticed.
    ++seen;
    // Text adds one newline, so a fixture must end in exactly one.
    EXPECT_EQ(again, text);
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace zorian::dto
