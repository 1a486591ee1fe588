/*
 * Drives the instance routes through a full router with a mocked instance service behind it, so
 * each test fixes both the service call a request turns into and the exact answer that comes back.
 * Requests go in as method, target and body, the mock checks the decoded arguments and hands out
 * canned results, and the status and JSON text are then compared, in places with golden files. The
 * mock is strict, so a request that is refused early also proves that the service was not reached.
 * One test leaves the router out and exercises the kept list records directly.
 */
#include "core/internal/httphandler/instance_handler.h"

#include <gmock/gmock.h>
#include <limits>
#include <gtest/gtest.h>

#include "core/internal/httphandler/golden_support.h"
#include "core/internal/httphandler/instance_list_answer.h"
#include "core/internal/httphandler/route_test_support.h"
#include "core/pkg/json/json_writer.h"
#include "test/mocks/mock_instance_service.h"

namespace zorian::httphandler {
namespace {

using routetest::Answer;
using routetest::ReadFixture;
using routetest::RouteHarness;
using ::testing::_;
using ::testing::Eq;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

// Used for two routes that map the same failure differently: reading an instance answers it with
// 500, updating a configuration with 404.
const Error ErrStore{"sql: no rows in result set"};

// A fixture that does not decode marks the test as failed but still returns an empty template,
// because a fatal assertion cannot be used in a function that returns a value.
DeviceTemplate MeterTemplate() {
  auto t = DecodeDeviceTemplate(
      ReadFixture(std::string(ZORIAN_FIXTURE_DIR) + "/templates/rs485_meter.json"));
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : DeviceTemplate{};
}

// The base record that tests copy and alter. StateID 1 matches a state of the template, the one
// with the icon "meter-active", and the name holds <, > and & so that the escaping of texts is
// exercised. Changing a value here also changes what the golden file and the literal answers must
// contain.
model::Instance MeterInstance() {
  model::Instance i;
  i.ID = 7;
  i.RoomID = 3;
  i.DeviceUUID = "6f1c2b7e-3d4a-4f5b-9c8d-1e2f3a4b5c6d";
  i.HardwareBusID = 1;
  i.StateID = 1;
  i.Device = MeterTemplate();
  i.Configuration.ActiveConnector = connector_type::RS485ModbusRTU;
  i.Configuration.ModelName = "EM340-DIN.AV2.3.X.S1.X";
  i.Configuration.Name = "Meter <hall> & stairs";
  i.Configuration.RoomID = 3;
  i.Configuration.BusID = 1;
  i.Configuration.ConnectorSettings.RS485ModbusRTU =
      ConnectorSettingsRS485ModbusRTU{{9600, "N", 8, 1, false, 12}};
  i.Configuration.Variables["power"] = InstanceConfigurationVariable{5000, 0, 5};
  return i;
}

// Each call builds a new list object, even for equal instances. The tests of kept records rely on
// this, as records are shared by list object and not by content.
model::SharedInstanceList Shared(std::vector<model::Instance> instances) {
  auto list = std::make_shared<model::InstanceList>();
  for (auto& i : instances) list->push_back(std::make_shared<const model::Instance>(std::move(i)));
  return list;
}

// Falls back to Time{} after marking the test as failed. That is also the value the output value
// route passes on when a body has no timestamp, so the failed check is what tells the two apart.
Time At(const char* text) {
  auto t = Time::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time{};
}

// Holds one strict mock and one router harness per test. An expectation has to be set before the
// request that needs it, since a call without one fails the test.
class InstanceRoutesTest : public ::testing::Test {
 protected:
  InstanceRoutesTest() {
    webserver::RouterDeps deps;
    deps.instances = service.get();
    harness = std::make_unique<RouteHarness>(deps);
  }
  // Leaves the harness's own default in place for the fourth argument. Tests that call the harness
  // directly pass "" there, which the /com tree accepts and the /api tree answers with 401.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return harness->Call(method, target, body);
  }
  // Checks the status twice, in the HTTP answer and in the body's statusCode, so the two cannot
  // drift apart. An empty message means that the error text is not compared. The body has to be
  // JSON, which rules this helper out for answers without a body, such as the 403 of the local
  // tree.
  static void ExpectError(const Answer& a, int status, const std::string& message = "") {
    EXPECT_EQ(a.status, status) << a.body;
    auto j = a.Json();
    EXPECT_EQ(j["statusCode"], status);
    if (!message.empty()) {
      EXPECT_EQ(j["error"], message);
    }
  }

  // Declared before the harness and therefore destroyed after it, because the router holds only
  // the raw pointer taken in the constructor.
  std::shared_ptr<StrictMock<testing::MockInstanceService>> service =
      std::make_shared<StrictMock<testing::MockInstanceService>>();
  std::unique_ptr<RouteHarness> harness;
};

TEST_F(InstanceRoutesTest, InstanceByIdMatchesTheWireRecordOnBothTrees) {
  // Two calls, one for each tree: the answer is read anew for the second request.
  EXPECT_CALL(*service, GetInstanceByID(7)).Times(2).WillRepeatedly(Return(MeterInstance()));
  EXPECT_CALL(*service, GetControllerInstanceXrefByInstanceID(7))
      .Times(2)
      .WillRepeatedly(Return(std::vector<model::ControllerInstanceXref>{}));

  Answer local = harness->Call("GET", "/com/v1/instance/7", "", "");
  ASSERT_EQ(local.status, 200) << local.body;
  routetest::ExpectGolden("instance_rs485_modbus_rtu.json", local.body);

  auto j = local.Json();
  // Compared as text, so the order of the members is fixed as well as their values: roomId stands
  // before parentRoomId, which sorting by name would reverse. Room 3 is known by its id only, and
  // the names stay null.
  EXPECT_EQ(
      j["general"].dump(),
      R"({"instanceId":7,"room":{"roomId":3,"roomName":null,"parentRoomId":null,"parentRoomName":null}})");
  EXPECT_EQ(
      j["device"]["general"].dump(),
      R"({"id":0,"isLocal":false,"isCommitted":false,"isArchived":false,"vimbrelStatus":""})");
  EXPECT_EQ(
      j["device"]["vendor"].dump(),
      R"({"uuid":"","name":"","longName":"","countryCode":"","logoUrl":"","websiteUrl":"","isLocal":false})");
  EXPECT_EQ(j["device"]["deviceName"], "EM340 three-phase energy meter");
  // The icon is not stored with the instance; it comes from the template's state whose id equals
  // StateID.
  EXPECT_EQ(j["activeState"]["icon"], "meter-active");
  // An instance without links is read as null here, while the create routes answer [].
  EXPECT_TRUE(j["controllers"].is_null());
  EXPECT_NE(local.body.find(R"("name":"Meter \u003chall\u003e \u0026 stairs")"), std::string::npos);

  Answer user = Call("GET", "/api/v1/instance/7");
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(user.body, local.body);
}

TEST_F(InstanceRoutesTest, ControllerLinksAreListedWithTheInstanceId) {
  model::ControllerInstanceXref riri;
  riri.ControllerID = 4;
  riri.InstanceID = 7;
  riri.Params.ValuesMap["energyTotal"] = model::RIRIValuesMapItem{"energy", "_value / 1000"};
  // InstanceID is left unset on this link, yet the answer shows 7 for it: the number written is
  // that of the instance being read, not the link's own. The links also keep the order the service
  // gave them, controller 4 before 2.
  model::ControllerInstanceXref fibaro;
  fibaro.ControllerID = 2;
  fibaro.Params.ControllerDeviceID = 311;
  EXPECT_CALL(*service, GetInstanceByID(7)).WillOnce(Return(MeterInstance()));
  EXPECT_CALL(*service, GetControllerInstanceXrefByInstanceID(7))
      .WillOnce(Return(std::vector<model::ControllerInstanceXref>{riri, fibaro}));

  Answer a = Call("GET", "/api/v1/instance/7");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.Json()["controllers"].dump(),
      R"([{"instanceId":7,"controllerId":4,"params":{"valuesMap":{"energyTotal":{"variableName":"energy","transform":"_value / 1000"}}}},)"
      R"({"instanceId":7,"controllerId":2,"params":{"controllerDeviceId":311}}])");
}

TEST_F(InstanceRoutesTest, UnmatchedStateIsWrittenEmpty) {
  model::Instance i = MeterInstance();
  // No state of the template has this id. The read still succeeds and writes a zero state with a
  // null description.
  i.StateID = 42;
  EXPECT_CALL(*service, GetInstanceByID(7)).WillOnce(Return(i));
  EXPECT_CALL(*service, GetControllerInstanceXrefByInstanceID(7))
      .WillOnce(Return(std::vector<model::ControllerInstanceXref>{}));
  Answer a = Call("GET", "/api/v1/instance/7");
  EXPECT_EQ(a.Json()["activeState"].dump(), R"({"id":0,"icon":"","description":null})");
}

TEST_F(InstanceRoutesTest, ReadFailuresAnswer500) {
  EXPECT_CALL(*service, GetInstanceByID(8)).WillOnce(Return(tl::unexpected(ErrStore)));
  Answer missing = harness->Call("GET", "/com/v1/instance/8", "", "");
  ExpectError(missing, 500, "sql: no rows in result set");
  routetest::ExpectGolden("error_unknown_instance.json", missing.body);

  // The instance is found and only the second read fails. The answer is then the error alone, not
  // a record with its links missing.
  EXPECT_CALL(*service, GetInstanceByID(7)).WillOnce(Return(MeterInstance()));
  EXPECT_CALL(*service, GetControllerInstanceXrefByInstanceID(7))
      .WillOnce(Return(tl::unexpected(Error("link table gone"))));
  ExpectError(Call("GET", "/api/v1/instance/7"), 500, "link table gone");
}

TEST_F(InstanceRoutesTest, IdsThatDoNotParseAnswer400BeforeAnyServiceCall) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // The ids cover a word, trailing characters, a fraction and 99999999999, which is too large for
  // 32 bits. The bodies are well formed, so the id is what gets refused, and with no expectation
  // set any service call would fail the test.
  const Case cases[] = {
      {"GET", "/com/v1/instance/abc", ""},
      {"GET", "/api/v1/instance/7x", ""},
      {"GET", "/api/v1/instance/99999999999", ""},
      {"PUT", "/com/v1/instance/1.5/state", R"({"newState":1})"},
      {"POST", "/com/v1/instance/x/output-value/power", R"({"value":1,"valueType":"number"})"},
      {"DELETE", "/api/v1/instance/abc", ""},
      {"PUT", "/api/v1/instance/abc/configuration", "{}"},
      {"PUT", "/api/v1/instance/abc/command/setRelay", "{}"},
      {"GET", "/api/v1/instance/abc/recent-variables", ""},
      {"PUT", "/api/v1/instance/abc/panel/action", R"({"source":"button"})"},
      {"GET", "/api/v1/instance/abc/panel/values", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer a = Call(c.method, c.target, c.body);
    ExpectError(a, 400);
    EXPECT_EQ(a.Json()["status"], "Bad Request");
  }
}

TEST_F(InstanceRoutesTest, ListSelectionFollowsTheQuery) {
  struct Case {
    const char* query;
    std::optional<int32_t> bus;
    const char* connector;
  };
  // A bus id takes precedence and drops the connector, so hwInterfaceId=3&connector=dali asks for
  // bus 3 with an empty connector. Of repeated parameters the first one counts, an empty
  // hwInterfaceId is the same as none, and values are percent-decoded: %52 is R, which makes
  // tcp%52aw into tcpRaw.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"?hwInterfaceId=3&connector=dali", 3, ""},
      {"?hwInterfaceId=3&hwInterfaceId=4", 3, ""},
      {"?connector=dali", std::nullopt, "dali"},
      {"?hwInterfaceId=&connector=tcpRaw", std::nullopt, "tcpRaw"},
      {"?connector=tcp%52aw&connector=dali", std::nullopt, "tcpRaw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // An empty list is answered without reading any links; the strict mock would report that read.
    EXPECT_CALL(*service, GetInstanceList(c.bus, std::string(c.connector)))
        .WillOnce(Return(Shared({})));
    Answer a = harness->Call("GET", std::string("/com/v1/instance") + c.query, "", "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[]\n");
  }
  // A bus id that does not parse is refused before the list is asked for, unlike an empty one,
  // which is ignored.
  ExpectError(Call("GET", "/api/v1/instance?hwInterfaceId=abc"), 400);
  EXPECT_CALL(*service, GetInstanceList(_, _))
      .WillOnce(Return(tl::unexpected(Error("store down"))));
  ExpectError(Call("GET", "/api/v1/instance/"), 500, "store down");
}

TEST_F(InstanceRoutesTest, ListWritesEveryInstance) {
  model::Instance second = MeterInstance();
  second.ID = 9;
  second.RoomID.reset();
  EXPECT_CALL(*service, GetInstanceList(std::optional<int32_t>(1), std::string()))
      .WillOnce(Return(Shared({MeterInstance(), second})));
  // The links of all instances are fetched in one call, even though the list itself is limited to
  // one bus. Reading them instance by instance would fail here, as no such call is expected.
  EXPECT_CALL(*service, GetControllerInstanceXrefs())
      .WillOnce(Return(std::vector<model::ControllerInstanceXref>{}));
  Answer a = harness->Call("GET", "/com/v1/instance?hwInterfaceId=1", "", "");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.Json();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["general"]["instanceId"], 9);
  EXPECT_TRUE(j[1]["general"]["room"]["roomId"].is_null());
  // Reads the answer back through the decoder the wire records come with, to show that the
  // template and the configuration survive the trip unchanged.
  auto decoded = dto::InstanceListFromJson(j);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ((*decoded)[0].Device.Template, MeterTemplate());
  EXPECT_EQ((*decoded)[0].Configuration, MeterInstance().Configuration);
}

// The list is written from kept records and one link read; its bytes are
// those of the record-by-record answer (every instance's own link read, one
// JSON tree), for stores with several instances, links and odd texts.
TEST_F(InstanceRoutesTest, ListAnswerIsTheRecordByRecordAnswerByteForByte) {
  model::Instance odd = MeterInstance();
  odd.ID = 8;
  odd.RoomID.reset();
  odd.StateID = 99;  // no such state: an empty active state
  odd.Configuration.Name = "Z\xc3\xa4hler \"<S\u00fcd>\" & \\ \t\n \xff\xfe end";
  odd.Configuration.ModelName = "\xe2\x98\x83";
  // Everything but the id keeps its default, so a record with an empty template and configuration
  // is compared too.
  model::Instance bare;
  bare.ID = 12;
  model::Instance last = MeterInstance();
  last.ID = 30;
  last.Configuration.Name = "";

  model::ControllerInstanceXref riri{.ControllerID = 4, .InstanceID = 7};
  riri.Params.ValuesMap["energyTotal"] = model::RIRIValuesMapItem{"energy", "_value < 1000 && x"};
  // The key is not valid UTF-8, which takes the replacement of bad bytes to map keys as well as
  // values.
  riri.Params.ValuesMap["\xff"] = model::RIRIValuesMapItem{"p\"ower", ""};
  model::ControllerInstanceXref fibaro{.ControllerID = 2, .InstanceID = 7};
  fibaro.Params.ControllerDeviceID = 311;
  model::ControllerInstanceXref onLast{.ControllerID = 1, .InstanceID = 30};
  // Belongs to an instance that no case lists, so its link must not turn up in any answer.
  model::ControllerInstanceXref elsewhere{.ControllerID = 3, .InstanceID = 500};

  struct Case {
    const char* name;
    std::vector<model::Instance> instances;
    std::vector<model::ControllerInstanceXref> links;  // by instance, then controller
  };
  // The cases place links before, between and after the listed ids. In the last one the instances
  // are 8 and 12 while the links belong to 7 and 500, so links have to be passed over at both ends
  // without being attached to a neighbour.
  const Case cases[] = {
      {"none", {}, {}},
      {"one without links", {MeterInstance()}, {}},
      {"links on the first and the last",
       {MeterInstance(), odd, bare, last},
       {fibaro, riri, onLast, elsewhere}},
      {"links on the last only", {odd, bare, last}, {onLast}},
      {"links of instances not listed", {odd, bare}, {riri, elsewhere}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record-by-record answer.
    NiceMock<testing::MockInstanceService> reference;
    // Gives the reference mock each instance's own links, filtered from the same rows the route
    // gets in one piece. Their order is kept, since it shows in the bytes.
    for (const auto& instance : c.instances) {
      std::vector<model::ControllerInstanceXref> own;
      for (const auto& link : c.links)
        if (link.InstanceID == instance.ID) own.push_back(link);
      ON_CALL(reference, GetControllerInstanceXrefByInstanceID(instance.ID))
          .WillByDefault(Return(own));
    }
    std::vector<dto::InstanceDTO> records;
    for (const auto& instance : c.instances) {
      auto record = MakeInstanceDTO(reference, instance, true);
      ASSERT_TRUE(record) << record.error().message();
      records.push_back(std::move(*record));
    }
    auto text = json::Write(dto::ToJson(records));
    ASSERT_TRUE(text) << text.error().message();
    // The route ends its JSON with a newline, which the plain writer does not add.
    const std::string expected = *text + "\n";

    // Both rounds must get this same list object; with a new one for each call the second round
    // would not reach the kept records.
    auto list = Shared(c.instances);
    EXPECT_CALL(*service, GetInstanceList(Eq(std::nullopt), std::string()))
        .Times(2)
        .WillRepeatedly(Return(list));
    // An empty list causes no link read. For the others it happens in both rounds: only the
    // records are kept, while the links are fetched for every request.
    if (!c.instances.empty()) {
      EXPECT_CALL(*service, GetControllerInstanceXrefs()).Times(2).WillRepeatedly(Return(c.links));
    }
    for (int round = 0; round < 2; ++round) {  // written, then from the kept records
      Answer a = Call("GET", "/api/v1/instance");
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, expected);
    }
    ::testing::Mock::VerifyAndClearExpectations(service.get());
  }
}

TEST_F(InstanceRoutesTest, ListLinkReadFailureAnswers500) {
  EXPECT_CALL(*service, GetInstanceList(_, _)).WillOnce(Return(Shared({MeterInstance()})));
  EXPECT_CALL(*service, GetControllerInstanceXrefs())
      .WillOnce(Return(tl::unexpected(Error("link table gone"))));
  ExpectError(Call("GET", "/api/v1/instance"), 500, "link table gone");
}

// A record that cannot be written fails the answer as a whole, as the one
// JSON tree did.
TEST_F(InstanceRoutesTest, ListWithAnUnwritableRecordAnswers500) {
  model::Instance broken = MeterInstance();
  // Stops the test if the template has no output values, because the next line dereferences
  // begin().
  ASSERT_FALSE(broken.Device.OutputValues.empty());
  // JSON has no form for NaN. The sound record stands first in the list, so the failure comes
  // after one record could already be written, and the client must still get a plain 500 with no
  // part of the list.
  broken.Device.OutputValues.begin()->second.Min = std::numeric_limits<float>::quiet_NaN();
  EXPECT_CALL(*service, GetInstanceList(_, _)).WillOnce(Return(Shared({MeterInstance(), broken})));
  EXPECT_CALL(*service, GetControllerInstanceXrefs())
      .WillOnce(Return(std::vector<model::ControllerInstanceXref>{}));
  ExpectError(Call("GET", "/api/v1/instance"), 500,
              "error encoding response: json: unsupported value: NaN");
}

// The records are kept for the list they were written for: the same list
// object shares them, another list (even with equal rows) gets its own, and a
// filtered list's records are not kept.
TEST(InstanceListAnswerTest, RecordsAreKeptPerList) {
  // The last argument says whether the records may be kept. Owners are compared rather than bytes,
  // because equal bytes would not show whether the same storage was used again.
  InstanceListAnswer answer;
  auto list = Shared({MeterInstance()});
  auto first = answer.Pieces(list, {}, true);
  auto again = answer.Pieces(list, {}, true);
  ASSERT_TRUE(first && again);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].owner, (*again)[0].owner);

  // A list passed with false gets records of its own even though it is the very list that is kept.
  // It must not push the kept ones out either, which the next call with true confirms.
  auto filtered = answer.Pieces(list, {}, false);
  ASSERT_TRUE(filtered);
  EXPECT_NE((*filtered)[0].owner, (*first)[0].owner);
  auto kept = answer.Pieces(list, {}, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0].owner, (*first)[0].owner);

  // Equal rows in a new list object: the bytes come out the same but the owner differs, so the
  // list's identity decides and its content is not compared.
  auto equal = Shared({MeterInstance()});
  auto other = answer.Pieces(equal, {}, true);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)[0].owner, (*first)[0].owner);
  EXPECT_EQ((*other)[0].bytes, (*first)[0].bytes);
}

TEST_F(InstanceRoutesTest, StatesListSkipsInstancesWithoutAMatchingState) {
  model::Instance unknown = MeterInstance();
  unknown.ID = 9;
  unknown.StateID = 17;
  // This route uses GetInstances without a bus or connector, not the shared list. The instance
  // with state 17 is left out altogether, whereas a read by id writes an empty state for such an
  // instance.
  EXPECT_CALL(*service, GetInstances(Eq(std::nullopt), std::string()))
      .WillOnce(Return(std::vector{unknown, MeterInstance()}));
  Answer a = Call("GET", "/api/v1/instance/states");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.Json().dump(),
      R"([{"instanceId":7,"state":{"id":1,"icon":"meter-active","description":{"de":"Verbrauch","en":"Consuming"}}}])");

  EXPECT_CALL(*service, GetInstances(_, _)).WillOnce(Return(std::vector<model::Instance>{}));
  EXPECT_EQ(Call("GET", "/api/v1/instance/states").body, "[]\n");
}

TEST_F(InstanceRoutesTest, OutputValuesAreDecodedAndNarrowed) {
  struct Case {
    const char* name;
    const char* body;
    Dynamic value;
    const char* valueType;
    Time timestamp;
  };
  // Only the value type "number" narrows to 32 bits: 21.37 arrives as 21.37f, while 0.1 sent as
  // "float" and the elements of a number list stay 64-bit. Timestamps compare as instants, so
  // 10:00 at +02:00 equals 08:00 UTC, and all nine fraction digits are kept. Without a timestamp
  // the service gets Time{}.
  const Case cases[] = {
      {"number narrowed to float32",
       R"({"value":21.37,"valueType":"number","timestamp":"2024-05-01T10:00:00.123456789+02:00"})",
       Dynamic(21.37f), "number", At("2024-05-01T08:00:00.123456789Z")},
      {"whole number", R"({"value":21,"valueType":"number","timestamp":"2024-05-01T10:00:00Z"})",
       Dynamic(21.0f), "number", At("2024-05-01T10:00:00Z")},
      {"text with type string",
       R"({"value":"21","valueType":"string","timestamp":"2024-05-01T10:00:00.5Z"})", Dynamic("21"),
       "string", At("2024-05-01T10:00:00.5Z")},
      {"bool", R"({"value":true,"valueType":"bool"})", Dynamic(true), "bool", Time{}},
      {"number list",
       R"({"value":[1,2.5],"valueType":"[]number","timestamp":"2024-05-01T10:00:00Z"})",
       Dynamic(Dynamic::List{Dynamic(1.0), Dynamic(2.5)}), "[]number", At("2024-05-01T10:00:00Z")},
      {"text list",
       R"({"value":["a","b"],"valueType":"[]string","timestamp":"2024-05-01T10:00:00Z"})",
       Dynamic(Dynamic::List{Dynamic("a"), Dynamic("b")}), "[]string", At("2024-05-01T10:00:00Z")},
      {"number of another type stays 64-bit", R"({"value":0.1,"valueType":"float"})", Dynamic(0.1),
       "float", Time{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CALL(*service, AddOutputValue(7, std::string("power"), c.value, std::string(c.valueType),
                                         c.timestamp))
        .WillOnce(Return(ok()));
    Answer a = harness->Call("POST", "/com/v1/instance/7/output-value/power", c.body, "");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{}");
  }
}

TEST_F(InstanceRoutesTest, OutputValuesThatDoNotDecodeAnswer400) {
  // Among the refused bodies, 1e39 is a valid 64-bit number but exceeds the largest 32-bit float,
  // about 3.4e38, and the second timestamp has ten fraction digits where nine are accepted. A
  // missing value is refused just like a null one.
  const char* bodies[] = {
      R"({"value":"21","valueType":"number"})",
      R"({"valueType":"number"})",
      R"({"value":null,"valueType":"number"})",
      R"({"value":1e39,"valueType":"number"})",
      R"({"value":1,"valueType":5})",
      R"({"value":1,"valueType":"number","timestamp":"yesterday"})",
      R"({"value":1,"valueType":"number","timestamp":"2024-05-01T10:00:00.1234567891Z"})",
      R"({"value":)",
      R"([1])",
      "",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ExpectError(harness->Call("POST", "/com/v1/instance/7/output-value/power", body, ""), 400);
  }
}

TEST_F(InstanceRoutesTest, OutputValueNameIsPassedOnDecodedAndServiceFailureIs500) {
  // The service has to see "active energy" with a real space, as variables are addressed by their
  // decoded name.
  EXPECT_CALL(*service, AddOutputValue(7, std::string("active energy"), _, _, _))
      .WillOnce(Return(ok()));
  EXPECT_EQ(Call("POST", "/api/v1/instance/7/output-value/active%20energy",
                 R"({"value":1,"valueType":"number"})")
                .status,
            200);
  EXPECT_CALL(*service, AddOutputValue(7, std::string("power"), _, _, _))
      .WillOnce(Return(tl::unexpected(Error("cannot get instance"))));
  ExpectError(
      Call("POST", "/api/v1/instance/7/output-value/power", R"({"value":1,"valueType":"number"})"),
      500, "cannot get instance");
}

TEST_F(InstanceRoutesTest, StateChanges) {
  EXPECT_CALL(*service, ChangeInstanceState(7, 2)).WillOnce(Return(true));
  Answer a = harness->Call("PUT", "/com/v1/instance/7/state", R"({"newState": 2})", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}");

  // The new state must be a whole JSON number: neither the text "2" nor 2.5 is converted, and the
  // service is not called.
  ExpectError(Call("PUT", "/api/v1/instance/7/state", R"({"newState":"2"})"), 400);
  ExpectError(Call("PUT", "/api/v1/instance/7/state", R"({"newState":2.5})"), 400);
  ExpectError(Call("PUT", "/api/v1/instance/7/state", "newState=2"), 400);

  EXPECT_CALL(*service, ChangeInstanceState(7, 3))
      .WillOnce(Return(tl::unexpected(Error("state store failed"))));
  ExpectError(Call("PUT", "/api/v1/instance/7/state", R"({"newState":3})"), 500,
              "state store failed");
}

TEST_F(InstanceRoutesTest, CreateAnswersTheNewInstanceWithAnEmptyLinkList) {
  // The request is only a reference inside the mocked call, so it is copied out to be checked once
  // the answer is there.
  service::InstanceCreateRequestDTO seen;
  EXPECT_CALL(*service, CreateInstance(_))
      .WillOnce([&](const service::InstanceCreateRequestDTO& r) {
        seen = r;
        return MeterInstance();
      });
  // A null deviceUUID counts as absent, and the unknown member "extra" is ignored rather than
  // refused.
  Answer a = Call(
      "POST", "/api/v1/instance/create",
      R"({"deviceId":12,"deviceUUID":null,"busId":1,"name":"Meter","modelName":"EM340","roomId":3,)"
      R"("connectorType":"rs485ModbusRTU","connectorSettings":{"rs485ModbusRTU":{"settings":{"speed":9600,"slaveId":12}}},"extra":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  // No link read is expected here: the empty list is written without asking the service.
  EXPECT_EQ(a.Json()["controllers"].dump(), "[]");
  EXPECT_EQ(seen.DeviceID, std::optional<int32_t>(12));
  EXPECT_FALSE(seen.DeviceUUID.has_value());
  EXPECT_EQ(seen.BusID, std::optional<int32_t>(1));
  EXPECT_EQ(seen.Name, "Meter");
  EXPECT_EQ(seen.ModelName, "EM340");
  EXPECT_EQ(seen.RoomID, 3);
  EXPECT_EQ(seen.ConnectorType, "rs485ModbusRTU");
  ASSERT_TRUE(seen.ConnectorSettings.RS485ModbusRTU.has_value());
  EXPECT_EQ(seen.ConnectorSettings.RS485ModbusRTU->Settings.Speed, 9600);
  EXPECT_EQ(seen.ConnectorSettings.RS485ModbusRTU->Settings.SlaveID, 12);

  // A failed create answers 404, while bodies that do not decode answer 400. The slaveId of 300
  // below is caught while decoding, before anything is created.
  EXPECT_CALL(*service, CreateInstance(_))
      .WillOnce(Return(tl::unexpected(Error("device not found"))));
  ExpectError(Call("POST", "/api/v1/instance/create", R"({"deviceId":99})"), 404,
              "device not found");
  ExpectError(Call("POST", "/api/v1/instance/create", R"({"deviceId":"12"})"), 400);
  ExpectError(Call("POST", "/api/v1/instance/create",
                   R"({"connectorSettings":{"rs485ModbusRTU":{"settings":{"slaveId":300}}}})"),
              400);
}

TEST_F(InstanceRoutesTest, CreateDALI) {
  service::InstanceDALICreateRequestDTO seen;
  EXPECT_CALL(*service, CreateInstanceDALI(_))
      .WillOnce([&](const service::InstanceDALICreateRequestDTO& r) {
        seen = r;
        return MeterInstance();
      });
  Answer a = Call(
      "POST", "/api/v1/instance/create-dali",
      R"({"name":"Hall light","busId":2,"roomId":3,"daliDeviceType":"device","dimmable":true,"address":17})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["controllers"].dump(), "[]");
  EXPECT_EQ(seen.Name, "Hall light");
  EXPECT_EQ(seen.BusID, 2);
  EXPECT_EQ(seen.RoomID, 3);
  EXPECT_EQ(seen.DaliDeviceType, "device");
  EXPECT_TRUE(seen.Dimmable);
  EXPECT_EQ(seen.Address, 17);

  // Follows the same rule as the general create: what the service refuses becomes 404, and a
  // wrongly typed member becomes 400.
  EXPECT_CALL(*service, CreateInstanceDALI(_))
      .WillOnce(Return(tl::unexpected(ErrUnsupportedDALIDeviceType)));
  ExpectError(Call("POST", "/api/v1/instance/create-dali", R"({"daliDeviceType":"broadcast"})"),
              404, "unsupported DALI device type");
  ExpectError(Call("POST", "/api/v1/instance/create-dali", R"({"dimmable":"yes"})"), 400);
}

TEST_F(InstanceRoutesTest, DeleteAnswers204WithoutBody) {
  EXPECT_CALL(*service, DeleteInstanceByID(7)).WillOnce(Return(ok()));
  Answer a = Call("DELETE", "/api/v1/instance/7");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_CALL(*service, DeleteInstanceByID(8))
      .WillOnce(Return(tl::unexpected(Error("delete failed"))));
  ExpectError(Call("DELETE", "/api/v1/instance/8"), 500, "delete failed");
  // The local tree only reads.
  EXPECT_EQ(harness->Call("DELETE", "/com/v1/instance/7", "", "").status, 405);
}

TEST_F(InstanceRoutesTest, ConfigurationUpdateAnswersAsTheRead) {
  InstanceConfiguration stored;
  EXPECT_CALL(*service, UpdateConfiguration(7, _))
      .WillOnce([&](int32_t, const InstanceConfiguration& c) {
        stored = c;
        return ok();
      });
  // After the update the instance and its links are read again, so the client gets the stored
  // state and not an echo of its request. The name in the answer is therefore the mock's, not
  // "Moved".
  EXPECT_CALL(*service, GetInstanceByID(7)).WillOnce(Return(MeterInstance()));
  EXPECT_CALL(*service, GetControllerInstanceXrefByInstanceID(7))
      .WillOnce(Return(std::vector<model::ControllerInstanceXref>{}));
  Answer a = Call(
      "PUT", "/api/v1/instance/7/configuration",
      R"({"activeConnector":"tcpModbusTCP","name":"Moved","busId":null,"variables":{"power":{"interval":1000}}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["general"]["instanceId"], 7);
  EXPECT_EQ(stored.ActiveConnector, "tcpModbusTCP");
  EXPECT_EQ(stored.Name, "Moved");
  EXPECT_FALSE(stored.BusID.has_value());
  EXPECT_EQ(stored.Variables.at("power").Interval, 1000);

  // A failed update answers 404 and stops there; no read of instance 8 follows.
  EXPECT_CALL(*service, UpdateConfiguration(8, _)).WillOnce(Return(tl::unexpected(ErrStore)));
  ExpectError(Call("PUT", "/api/v1/instance/8/configuration", "{}"), 404,
              "sql: no rows in result set");

  // An empty object is a valid configuration body, but null, an array or a bare number is not.
  for (const char* body : {"[]", "null", "12", R"({"roomId":"3"})", "{"}) {
    SCOPED_TRACE(body);
    ExpectError(Call("PUT", "/api/v1/instance/7/configuration", body), 400);
  }
}

TEST_F(InstanceRoutesTest, CommandsPassTheirParametersAndAnswerNull) {
  EXPECT_CALL(*service, PerformCommand(7, std::string("setRelay"),
                                       std::optional<std::vector<Dynamic>>(
                                           std::vector<Dynamic>{Dynamic(1.0), Dynamic("on")})))
      .WillOnce(Return(std::vector<Dynamic>{}));
  Answer a = Call("PUT", "/api/v1/instance/7/command/setRelay", R"({"params":[1,"on"]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null\n");

  // Absent parameters are passed on as nullopt, which keeps them distinct from an empty list.
  EXPECT_CALL(*service, PerformCommand(7, std::string("toggleRelay"), Eq(std::nullopt)))
      .WillOnce(Return(std::vector<Dynamic>{}));
  EXPECT_EQ(Call("PUT", "/api/v1/instance/7/command/toggleRelay", "{}").status, 200);

  ExpectError(Call("PUT", "/api/v1/instance/7/command/setRelay", R"({"params":"1"})"), 400);
  ExpectError(Call("PUT", "/api/v1/instance/7/command/setRelay", "{"), 400);

  EXPECT_CALL(*service, PerformCommand(7, std::string("setRelay"), _))
      .WillOnce(Return(tl::unexpected(Error("transceiver answered 500 Internal Server Error"))));
  ExpectError(Call("PUT", "/api/v1/instance/7/command/setRelay", "{}"), 500,
              "transceiver answered 500 Internal Server Error");
}

TEST_F(InstanceRoutesTest, PanelActions) {
  EXPECT_CALL(
      *service,
      PerformCommand(7, std::string("turnOn"),
                     std::optional<std::vector<Dynamic>>(std::vector<Dynamic>{Dynamic(1.0)})))
      .WillOnce(Return(std::vector<Dynamic>{}));
  Answer button = Call("PUT", "/api/v1/instance/7/panel/action",
                       R"({"source":"button","rowId":0,"command":"turnOn","params":[1]})");
  EXPECT_EQ(button.status, 200);
  EXPECT_EQ(button.body, "null\n");

  // A slider goes to a service call of its own, with its row and the first parameter cut to a
  // whole number: 55.9 becomes 55.
  EXPECT_CALL(*service, PerformCommandWithSlider(7, std::string("setLevel"), 2, 55))
      .WillOnce(Return(std::vector<Dynamic>{}));
  EXPECT_EQ(Call("PUT", "/api/v1/instance/7/panel/action",
                 R"({"source":"slider","rowId":2,"command":"setLevel","params":[55.9]})")
                .status,
            200);
  // Cutting goes towards zero, so -3.7 becomes -3 where rounding down would give -4. Parameters
  // after the first are not looked at, not even for their type.
  EXPECT_CALL(*service, PerformCommandWithSlider(7, std::string("setLevel"), 2, -3))
      .WillOnce(Return(std::vector<Dynamic>{}));
  EXPECT_EQ(Call("PUT", "/api/v1/instance/7/panel/action",
                 R"({"source":"slider","rowId":2,"command":"setLevel","params":[-3.7, "x"]})")
                .status,
            200);

  struct Case {
    const char* body;
    int status;
    const char* message;
  };
  // A slider needs a first parameter that is a number and fits an integer, which 1e300 does not. A
  // missing source is treated like an unknown one. Bodies that do not decode answer 500 on this
  // route, where the other routes answer 400.
  const Case refused[] = {
      {R"({"source":"slider","rowId":2,"command":"setLevel","params":[]})", 400, nullptr},
      {R"({"source":"slider","rowId":2,"command":"setLevel"})", 400, nullptr},
      {R"({"source":"slider","rowId":2,"command":"setLevel","params":["55"]})", 400, nullptr},
      {R"({"source":"slider","rowId":2,"command":"setLevel","params":[1e300]})", 400, nullptr},
      {R"({"source":"knob","rowId":2,"command":"setLevel","params":[1]})", 400,
       "unsupported action source"},
      {R"({"rowId":2,"command":"setLevel"})", 400, "unsupported action source"},
      {R"({"source":"button","rowId":"2"})", 500, nullptr},
      {R"({"source":)", 500, nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    ExpectError(Call("PUT", "/api/v1/instance/7/panel/action", c.body), c.status,
                c.message ? c.message : "");
  }

  EXPECT_CALL(*service, PerformCommandWithSlider(_, _, _, _))
      .WillOnce(Return(tl::unexpected(ErrInvalidSliderRow)));
  ExpectError(Call("PUT", "/api/v1/instance/7/panel/action",
                   R"({"source":"slider","rowId":9,"params":[1]})"),
              500, "invalid slider row");
}

TEST_F(InstanceRoutesTest, PanelValuesAreWrittenByType) {
  service::PanelValues values;
  values[0] = GenericValue{Dynamic(true), "bool"};
  values[1] = GenericValue{Dynamic(21.5), "number"};
  values[2] = GenericValue{Dynamic("on"), "string"};
  // Inserted before row 3 and written between rows 1 and 2, because the rows are ordered by their
  // number as text. A list has no panel form and becomes null with an empty type, while bools are
  // written as the numbers 1 and 0.
  values[10] = GenericValue{Dynamic(Dynamic::List{Dynamic(1.0)}), "[]number"};
  values[3] = GenericValue{Dynamic(false), "bool"};
  EXPECT_CALL(*service, GetPanelValuesForInstance(7)).WillOnce(Return(values));
  Answer a = Call("GET", "/api/v1/instance/7/panel/values");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"0":{"value":1,"valueType":"number"},"1":{"value":21.5,"valueType":"number"},)"
            R"("10":{"value":null,"valueType":""},"2":{"value":"on","valueType":"string"},)"
            R"("3":{"value":0,"valueType":"number"}})"
            "\n");

  EXPECT_CALL(*service, GetPanelValuesForInstance(8)).WillOnce(Return(service::PanelValues{}));
  EXPECT_EQ(Call("GET", "/api/v1/instance/8/panel/values").body, "{}\n");
  EXPECT_CALL(*service, GetPanelValuesForInstance(9))
      .WillOnce(Return(tl::unexpected(Error("no template"))));
  ExpectError(Call("GET", "/api/v1/instance/9/panel/values"), 500, "no template");
}

TEST_F(InstanceRoutesTest, RecentVariablesAreKeyedByName) {
  // A 32-bit value must be printed with the digits that identify it as a float: 21.37, not the
  // longer expansion it would have as a double.
  model::Variable power{Dynamic(21.37f), "number", "power", "W", At("2024-05-01T10:00:00.25Z")};
  // Shares its name with the next row, and an object can hold one entry for each name. The answer
  // has 230.5, the row that comes later in the list and has the newer timestamp.
  model::Variable stale{Dynamic(1.0f), "number", "voltage", "V", At("2024-05-01T09:00:00Z")};
  model::Variable voltage{Dynamic(230.5), "number", "voltage", "V", At("2024-05-01T10:00:00Z")};
  // An empty unit is left out of the answer instead of being written as "".
  model::Variable label{Dynamic("idle"), "string", "status", "", At("2024-05-01T10:00:00Z")};
  EXPECT_CALL(*service, GetRecentVariablesForInstance(7))
      .WillOnce(Return(std::vector{power, stale, voltage, label}));
  Answer a = Call("GET", "/api/v1/instance/7/recent-variables");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"power":{"value":21.37,"valueType":"number","unit":"W","timestamp":"2024-05-01T10:00:00.25Z"},)"
      R"("status":{"value":"idle","valueType":"string","timestamp":"2024-05-01T10:00:00Z"},)"
      R"("voltage":{"value":230.5,"valueType":"number","unit":"V","timestamp":"2024-05-01T10:00:00Z"}})"
      "\n");
  EXPECT_CALL(*service, GetRecentVariablesForInstance(8))
      .WillOnce(Return(std::vector<model::Variable>{}));
  EXPECT_EQ(Call("GET", "/api/v1/instance/8/recent-variables").body, "{}\n");
}

TEST_F(InstanceRoutesTest, TreesGuardTheirRoutes) {
  Answer noToken = harness->Call("GET", "/api/v1/instance/7", "", "");
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.body, "{\"error\":\"invalid auth header\"}\n");
  // The local tree goes by the caller's address. This request is refused with an empty body before
  // the service is called, although the same one succeeds without the last argument.
  Answer remote = harness->Call("POST", "/com/v1/instance/7/output-value/power",
                                R"({"value":1,"valueType":"number"})", "", "192.168.1.20");
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.body, "");
  // The user-tree-only routes are not on the local tree.
  EXPECT_EQ(harness->Call("GET", "/com/v1/instance/states", "", "").status, 400);
  // The path fits the route of a single instance, which this tree offers for reading only, hence
  // 405. In the line above, "states" is taken for an instance id that does not parse, hence 400
  // and not 404.
  EXPECT_EQ(harness->Call("POST", "/com/v1/instance/create", "{}", "").status, 405);
}

}  // namespace
}  // namespace zorian::httphandler
