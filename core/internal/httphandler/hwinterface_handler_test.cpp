/*
 * Sends requests for the hardware buses through the router and checks the status, the body and the
 * row that reaches the service. The service is a strict mock: a call without a matching
 * expectation fails the test, so a request that must be refused also proves that nothing reached
 * the service. Each test sets its expectation before it sends the request. Both trees are
 * exercised, /com/v1 without authorization and /api/v1 with the harness's default one.
 */
#include "core/internal/httphandler/hwinterface_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/httphandler/golden_support.h"
#include "core/internal/httphandler/route_test_support.h"
#include "test/mocks/mock_hardware_bus_service.h"
#include "test/support/captured_log.h"

namespace zorian::httphandler {
namespace {

using routetest::Answer;
using routetest::RouteHarness;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

// Address is left unset on purpose of the record test, which expects it to be written as 0.
model::HardwareBus DefaultRS485() {
  model::HardwareBus bus;
  bus.ID = 1;
  bus.Name = "Default RS485";
  bus.IsDefault = true;
  bus.Type = "rs485";
  bus.Params.PortPath = "onboard";
  bus.Params.Baud = 9600;
  bus.Params.Parity = "N";
  bus.Params.Data = 8;
  bus.Params.Stop = 1;
  bus.Params.Protocol = "modbusRTU";
  bus.Params.TerminatorEnabled = true;
  bus.Params.SwapAB = false;
  return bus;
}

// The opposite case: the serial settings stay unset and the address is given, 0x21, which the wire
// shows as 33. The angle brackets in the name make the golden file pin how such characters are
// written.
model::HardwareBus DALIBus() {
  model::HardwareBus bus;
  bus.ID = 2;
  bus.Name = "DALI <ground floor>";
  bus.Type = "dali";
  bus.Params.Address = 0x21;
  bus.Params.Protocol = "dali";
  return bus;
}

// GoogleTest builds a new fixture for each test, so expectations do not carry over from one to the
// next.
class BusRoutesTest : public ::testing::Test {
 protected:
  BusRoutesTest() {
    webserver::RouterDeps deps;
    // The router gets a plain pointer, so the mock has to stay alive as long as the harness.
    deps.hardwareBuses = service.get();
    harness = std::make_unique<RouteHarness>(deps);
  }
  // The empty last argument sends no authorization, which the local tree accepts.
  Answer Local(const std::string& method, const std::string& target, const std::string& body = "") {
    return harness->Call(method, target, body, "");
  }
  // Leaves out the last argument, so the harness's default authorization is sent.
  Answer User(const std::string& method, const std::string& target, const std::string& body = "") {
    return harness->Call(method, target, body);
  }

  // Declared before the harness because members are destroyed in reverse order: the router goes
  // first, then the mock it points to.
  std::shared_ptr<StrictMock<testing::MockHardwareBusService>> service =
      std::make_shared<StrictMock<testing::MockHardwareBusService>>();
  std::unique_ptr<RouteHarness> harness;
};

// The golden files pin the whole text of a record. The single checks after them still hold a field
// to its value when the golden files are being rewritten, since that comparison then reads back
// what was just written.
TEST_F(BusRoutesTest, BusesMatchTheWireRecords) {
  EXPECT_CALL(*service, GetInterfaceByID(1)).WillOnce(Return(DefaultRS485()));
  EXPECT_CALL(*service, GetInterfaceByID(2)).WillOnce(Return(DALIBus()));
  Answer rs485 = Local("GET", "/com/v1/hw-interface/1");
  ASSERT_EQ(rs485.status, 200) << rs485.body;
  routetest::ExpectGolden("hardware_bus_rs485.json", rs485.body);
  EXPECT_EQ(rs485.Json()["properties"]["terminator"], true);
  EXPECT_EQ(rs485.Json()["properties"]["address"], 0);
  EXPECT_EQ(rs485.Json()["isLocal"], true);
  Answer dali = Local("GET", "/com/v1/hardware-bus/2");
  ASSERT_EQ(dali.status, 200) << dali.body;
  routetest::ExpectGolden("hardware_bus_dali.json", dali.body);
  // Settings that were never set are written as "" and 0; the keys are not left out.
  EXPECT_EQ(dali.Json()["properties"]["portPath"], "");
  EXPECT_EQ(dali.Json()["properties"]["baud"], 0);
  EXPECT_EQ(dali.Json()["properties"]["address"], 33);
}

TEST_F(BusRoutesTest, ListsAreNullWhenEmptyAndFilteredByType) {
  EXPECT_CALL(*service, GetInterfaces()).WillOnce(Return(std::vector<model::HardwareBus>{}));
  Answer none = Local("GET", "/com/v1/hw-interface");
  EXPECT_EQ(none.status, 200);
  // An empty list is the JSON value null, not [], followed by the line end of the writer.
  EXPECT_EQ(none.body, "null\n");

  EXPECT_CALL(*service, GetInterfacesByType(std::string("dali")))
      .WillOnce(Return(std::vector{DALIBus()}));
  // The parameter is given twice and only the first value counts; asking the mock for "rs485"
  // would match no expectation.
  Answer dali = Local("GET", "/com/v1/hw-interface?interfaceType=dali&interfaceType=rs485");
  ASSERT_EQ(dali.status, 200);
  ASSERT_EQ(dali.Json().size(), 1u);
  EXPECT_EQ(dali.Json()[0]["type"], "dali");

  EXPECT_CALL(*service, GetInterfaces()).WillOnce(Return(std::vector{DefaultRS485(), DALIBus()}));
  // An empty filter lists everything, and the slash at the end of the path still finds the list
  // route.
  Answer all = User("GET", "/api/v1/hardware-bus/?interfaceType=");
  // Decodes the answer with the record's own reader, so one comparison covers every field of the
  // second bus on its way out and back.
  auto decoded = dto::HardwareBusListFromJson(all.Json());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[1], MakeHardwareBusDTO(DALIBus()));

  EXPECT_CALL(*service, GetInterfaces()).WillOnce(Return(tl::unexpected(Error("store down"))));
  EXPECT_EQ(User("GET", "/api/v1/hw-interface").status, 500);
}

// No expectation is set before the loop, so any refused id that still reached the service would
// fail the test.
TEST_F(BusRoutesTest, IdSegments) {
  struct Case {
    const char* target;
    int status;
  };
  // 4294967297 is 2^32 + 1: it parses as a 64-bit number but not as an id, and cutting it to 32
  // bits would have addressed bus 1. "1e3" fails because parsing stops at the "e". The 404 rows
  // are segments that the digits-only pattern does not match.
  const Case cases[] = {
      {"/api/v1/hw-interface/abc", 400},         {"/api/v1/hw-interface/1e3", 400},
      {"/api/v1/hw-interface/4294967297", 400},  {"/api/v1/hardware-bus/abc", 404},
      {"/api/v1/hardware-bus/-1", 404},          {"/com/v1/hardware-bus/1x", 404},
      {"/api/v1/hardware-bus/99999999999", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      // The body is valid JSON, so a 400 for PUT can only come from the id.
      Answer a = User(method, c.target, "{}");
      EXPECT_EQ(a.status, c.status) << method << " " << a.body;
      // With no matching route the answer is the router's plain text and not a JSON error record.
      if (c.status == 404) {
        EXPECT_EQ(a.body, "404 page not found\n");
      }
    }
  }
  EXPECT_CALL(*service, GetInterfaceByID(9))
      .WillOnce(Return(tl::unexpected(Error("sql: no rows in result set"))));
  Answer missing = User("GET", "/api/v1/hw-interface/9");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.Json()["error"], "sql: no rows in result set");
}

TEST_F(BusRoutesTest, CreateTakesEveryPropertyButNeitherIdNorDefaultFlag) {
  // The row is copied out of the mock because the reference it receives is only good during the
  // call, while the checks run after the answer.
  model::HardwareBus seen;
  EXPECT_CALL(*service, AddInterface(_)).WillOnce([&](const model::HardwareBus& b) {
    seen = b;
    return service::AddedInterface{5, ok()};
  });
  // Sends an id and isLocal along with the rest, to show below that neither arrives in the row.
  Answer a = User(
      "POST", "/api/v1/hardware-bus",
      R"({"id":44,"name":"USB line","type":"rs485","isLocal":true,"properties":{"address":7,"portPath":"ttyUSB0",)"
      R"("baud":19200,"parity":"even","data":8,"stop":2,"terminator":true,"protocol":"modbusRTU","swapAB":true}})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "{}");
  EXPECT_EQ(seen.ID, 0);
  EXPECT_FALSE(seen.IsDefault);
  EXPECT_EQ(seen.Name, "USB line");
  EXPECT_EQ(seen.Params.Address, 7);
  EXPECT_EQ(seen.Params.PortPath, "ttyUSB0");
  EXPECT_EQ(seen.Params.Baud, 19200);
  EXPECT_EQ(seen.Params.Parity, "even");
  EXPECT_EQ(seen.Params.Stop, 2);
  EXPECT_TRUE(seen.Params.TerminatorEnabled);
  EXPECT_TRUE(seen.Params.SwapAB);
  EXPECT_EQ(seen.Params.Protocol, "modbusRTU");

  // The one expected AddInterface call is already used up, so these two must fail while decoding:
  // a text where a number belongs, and a document that is cut off.
  EXPECT_EQ(Local("POST", "/com/v1/hw-interface", R"({"properties":{"baud":"fast"}})").status, 400);
  EXPECT_EQ(Local("POST", "/com/v1/hw-interface", "{").status, 400);
}

// A bus that was stored is a created bus, also when the transceiver daemon
// missed its reload notice: a failure answer would make the client post it
// again and store a second one. Only a bus that was not stored fails.
TEST_F(BusRoutesTest, CreateSucceedsOnceTheBusIsStored) {
  struct Case {
    const char* target;
    bool local;
  };
  const Case routes[] = {
      {"/api/v1/hardware-bus", false},
      {"/api/v1/hw-interface", false},
      {"/com/v1/hardware-bus", true},
      {"/com/v1/hw-interface", true},
  };
  // Must exist before the loop, so that the warnings of all four routes fall into it.
  zorian::testing::CapturedLog captured;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.target);
    auto post = [&] {
      return route.local ? Local("POST", route.target, R"({"name":"x","type":"dali"})")
                         : User("POST", route.target, R"({"name":"x","type":"dali"})");
    };
    // An id with an error: the bus was stored as 6 and only the notice failed.
    EXPECT_CALL(*service, AddInterface(_))
        .WillOnce(Return(
            service::AddedInterface{6, tl::unexpected(Error("dali transceiver not reachable"))}));
    Answer noticeFailed = post();
    EXPECT_EQ(noticeFailed.status, 201) << noticeFailed.body;
    EXPECT_EQ(noticeFailed.body, "{}");

    // gMock tries the newest expectation first, so this one answers the second post and the
    // used-up one above is not asked again. Id 0 means that nothing was stored.
    EXPECT_CALL(*service, AddInterface(_))
        .WillOnce(Return(service::AddedInterface{0, tl::unexpected(Error("store down"))}));
    Answer notStored = post();
    EXPECT_EQ(notStored.status, 500);
    EXPECT_EQ(notStored.Json()["error"], "store down");
  }
  const std::string logged = captured.Text();
  // The log is searched once for all routes, so this shows that the warning was written with its
  // cause, not how often.
  EXPECT_NE(logged.find("reload notice failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("dali transceiver not reachable"), std::string::npos) << logged;
}

// The ids differ on purpose: 5 from the path must arrive as the argument and 9 from the body
// inside the row.
TEST_F(BusRoutesTest, UpdateChangesThePathBusAndHandsOnTheBodyId) {
  EXPECT_CALL(*service, UpdateInterface(5, _)).WillOnce([](int32_t, const model::HardwareBus& b) {
    EXPECT_EQ(b.ID, 9);
    EXPECT_FALSE(b.IsDefault);
    EXPECT_EQ(b.Name, "renamed");
    return ok();
  });
  Answer a = User("PUT", "/api/v1/hw-interface/5", R"({"id":9,"name":"renamed","type":"rs485"})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "{}");
  EXPECT_CALL(*service, UpdateInterface(6, _))
      .WillOnce(Return(tl::unexpected(Error("store down"))));
  EXPECT_EQ(Local("PUT", "/com/v1/hardware-bus/6", "{}").status, 500);
  // An id given as text fails to decode. It has to be 400: the expectation for bus 6 was used by
  // the request before, so another update call would fail the test.
  EXPECT_EQ(Local("PUT", "/com/v1/hardware-bus/6", R"({"id":"6"})").status, 400);
}

// The body carries address 33 and the row must still have 0, while the baud rate of 38400 passes
// through.
TEST_F(BusRoutesTest, DefaultRS485IgnoresTheAddress) {
  EXPECT_CALL(*service, UpdateDefaultRS485Bus(_)).WillOnce([](const model::HardwareBus& b) {
    EXPECT_EQ(b.Params.Address, 0);
    EXPECT_EQ(b.Params.Baud, 38400);
    EXPECT_EQ(b.ID, 1);
    EXPECT_FALSE(b.IsDefault);
    return ok();
  });
  Answer a = User(
      "PUT", "/api/v1/hardware-bus/default-rs485",
      R"({"id":1,"name":"Default RS485","type":"rs485","properties":{"address":33,"baud":38400}})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}");
  // Under /hw-interface the same segment is taken for an id and fails to parse.
  EXPECT_EQ(User("PUT", "/api/v1/hw-interface/default-rs485", "{}").status, 400);
  EXPECT_CALL(*service, UpdateDefaultRS485Bus(_))
      .WillOnce(Return(tl::unexpected(Error("store down"))));
  EXPECT_EQ(Local("PUT", "/com/v1/hardware-bus/default-rs485", "{}").status, 500);
}

TEST_F(BusRoutesTest, DeleteAnswers204) {
  EXPECT_CALL(*service, DeleteInterface(3)).WillOnce(Return(ok()));
  Answer a = User("DELETE", "/api/v1/hardware-bus/3");
  EXPECT_EQ(a.status, 204);
  // A 204 has no body at all, where the other answers without content send "{}".
  EXPECT_EQ(a.body, "");
  EXPECT_CALL(*service, DeleteInterface(4))
      .WillOnce(Return(tl::unexpected(Error("sql: no rows in result set"))));
  EXPECT_EQ(Local("DELETE", "/com/v1/hw-interface/4").status, 500);
}

}  // namespace
}  // namespace zorian::httphandler
