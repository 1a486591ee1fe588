/*
 * Runs the client against a fake core that serves prepared answers and keeps the requests it
 * received. Each test prepares answers by method and path, calls the service, then checks the
 * decoded result or error text and often the requests as well. Retrying is observed in two ways:
 * by the number of requests that arrived and by the waits noted in the recording sleeper. Exact
 * body comparisons pin the wire format, including whether a line break ends it.
 */
#include "transceiver-common/coreclient/zorian_service_impl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/fakes/core/fake_core.h"
#include "test/support/recording_sleeper.h"

namespace zorian::transceiver {
namespace {

using zorian::testing::FakeAnswer;
using zorian::testing::FakeCore;
using zorian::testing::WireFixture;

// The service keeps references to the client, sleeper and cancel token held here, so the fixture
// must outlive each service it hands out. Test bodies satisfy this by keeping the service in a
// local or a temporary.
class ZorianServiceImplTest : public ::testing::Test {
 protected:
  ZorianServiceImpl Service(std::string base) {
    return ZorianServiceImpl(std::move(base), *client_, sleeper_, cancel_);
  }
  ZorianServiceImpl Service() { return Service(core_.BaseURL()); }

  std::unique_ptr<loopback::Client> client_ = loopback::NewClient();
  zorian::testing::RecordingSleeper sleeper_;
  CancelToken cancel_;
  FakeCore core_;
};

// An absent variable and an empty one are different cases: the first falls back to port 9999, the
// second gives an empty address. The trailing slash in the last case must survive.
TEST(CoreBaseURLTest, TheEnvironmentVariableIsTakenAsItStands) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "http://localhost:9999/com/v1"},
      {"", ""},
      {"http://127.0.0.1:1234/com/v1/", "http://127.0.0.1:1234/com/v1/"},
  };
  for (const auto& c : cases) {
    // Answers to one name only, so looking up a different variable would produce the fallback
    // address and fail the last two cases.
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "ZORIAN_COM_URI") return c.env;
      return std::nullopt;
    };
    EXPECT_EQ(CoreBaseURL(env, 9999), c.want);
  }
}

// The second and third cases carry a body that denies health or is not JSON, and still count as
// healthy because the status is 200. The 503 and 500 cases must return false as a value, not as an
// error.
TEST_F(ZorianServiceImplTest, HealthLooksOnlyAtTheStatus) {
  struct Case {
    FakeAnswer answer;
    bool healthy;
  } cases[] = {
      {{.status = 200, .body = "{\"healthy\":true}\n"}, true},
      {{.status = 200, .body = "{\"healthy\":false}\n"}, true},
      {{.status = 200, .body = "<html>"}, true},
      {{.status = 204, .body = ""}, true},
      {{.status = 503, .body = "{}"}, false},
      {{.status = 500, .body = "{}"}, false},
  };
  auto service = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    core_.Script("GET", "/com/v1/health", {c.answer});
    auto healthy = service.GetHealth();
    ASSERT_TRUE(healthy.has_value()) << healthy.error().message();
    EXPECT_EQ(*healthy, c.healthy);
  }
  // Six cases must leave exactly six requests. A retry after the 503 would add a request here and
  // a wait in the sleeper.
  EXPECT_EQ(core_.Requests("GET", "/com/v1/health").size(), std::size(cases))
      << "the health check is never retried inside the client";
  EXPECT_TRUE(sleeper_.Waits().empty());
}

// With no base the URL is just "/health" or "/instance/7", which names no host. One call uses the
// plain client and the other the retrying one, so both are shown to fail without reaching the
// core.
TEST_F(ZorianServiceImplTest, AnEmptyBaseAddressFailsEveryRequest) {
  auto service = Service("");
  EXPECT_FALSE(service.GetHealth().has_value());
  EXPECT_FALSE(service.GetInstance(7).has_value());
  EXPECT_TRUE(core_.Requests().empty());
}

// The query string is part of the path the fake core matches, so the rs485 and dali lists can have
// different answers, and "/instance" stays distinct from "/instance?hwInterfaceId=1".
TEST_F(ZorianServiceImplTest, ReadsDecodeTheCoresRecords) {
  core_.AnswerFixture("GET", "/com/v1/hw-interface/1", "hardware_bus_rs485.json");
  core_.AnswerFixture("GET", "/com/v1/hw-interface/2", "hardware_bus_dali.json");
  core_.AnswerFixture("GET", "/com/v1/capabilities", "system_hardware_capabilities_06.json");
  core_.AnswerFixture("GET", "/com/v1/instance/7", "instance_rs485_modbus_rtu.json");
  // The fixture holds a single record; the brackets around it make the one-element list this path
  // returns.
  core_.Answer("GET", "/com/v1/hw-interface?interfaceType=rs485", 200,
               "[" + WireFixture("hardware_bus_rs485.json") + "]");
  core_.Answer("GET", "/com/v1/hw-interface?interfaceType=dali", 200, "null\n");
  core_.Answer("GET", "/com/v1/instance?hwInterfaceId=1", 200,
               "[" + WireFixture("instance_rs485_modbus_rtu.json") + "]");
  core_.Answer("GET", "/com/v1/instance", 200,
               "[" + WireFixture("instance_tcp_raw.json") + "," +
                   WireFixture("instance_tcp_http.json") + "]");
  auto service = Service();

  auto bus = service.GetRS485Bus(1);
  ASSERT_TRUE(bus.has_value()) << bus.error().message();
  EXPECT_EQ(bus->ID, 1);
  EXPECT_EQ(bus->Type, "rs485");
  auto dali = service.GetDALIBus(2);
  ASSERT_TRUE(dali.has_value()) << dali.error().message();
  EXPECT_EQ(dali->Properties.Address, 33);

  auto caps = service.GetSystemCapabilities();
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  EXPECT_EQ(caps->HardwareRevision, "06A");
  EXPECT_TRUE(caps->RS485ConnectorSwappable);

  auto instance = service.GetInstance(7);
  ASSERT_TRUE(instance.has_value()) << instance.error().message();
  EXPECT_EQ(instance->General.InstanceID, 7);

  auto buses = service.GetRS485Buses();
  ASSERT_TRUE(buses.has_value()) << buses.error().message();
  EXPECT_EQ(buses->size(), 1u);
  auto daliBuses = service.GetBuses();
  ASSERT_TRUE(daliBuses.has_value()) << daliBuses.error().message();
  EXPECT_TRUE(daliBuses->empty()) << "null is no bus";

  auto byBus = service.GetInstancesByBus(1);
  ASSERT_TRUE(byBus.has_value()) << byBus.error().message();
  EXPECT_EQ(byBus->size(), 1u);
  auto all = service.GetInstances();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // Must be an ASSERT, because the next lines index both elements. They also check that the list
  // keeps the order of the answer.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].General.InstanceID, 32);
  EXPECT_EQ((*all)[1].General.InstanceID, 33);
}

// The ids are crossed on purpose: bus 2 is DALI and is requested as RS485, bus 1 the other way
// round. Both requests succeed over HTTP, so the refusal comes from the type check alone.
TEST_F(ZorianServiceImplTest, ABusOfAnotherTypeIsRefused) {
  core_.AnswerFixture("GET", "/com/v1/hw-interface/2", "hardware_bus_dali.json");
  core_.AnswerFixture("GET", "/com/v1/hw-interface/1", "hardware_bus_rs485.json");
  auto service = Service();
  auto rs485 = service.GetRS485Bus(2);
  ASSERT_FALSE(rs485.has_value());
  EXPECT_EQ(rs485.error().message(), "invalid bus type: dali");
  auto dali = service.GetDALIBus(1);
  ASSERT_FALSE(dali.has_value());
  EXPECT_EQ(dali.error().message(), "invalid bus type: rs485");
}

// What the core may answer instead of a record, for every read.
TEST_F(ZorianServiceImplTest, BadAnswersAreErrors) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string wantInError;
    // Only the instance record has that key; other records ignore it.
    bool instanceOnly = false;
  } cases[] = {
      {"unknown instance",
       {.status = 500, .body = WireFixture("error_unknown_instance.json")},
       "500 Internal Server Error: sql: no rows in result set"},
      {"not found", {.status = 404, .body = "404 page not found\n"}, "404 Not Found"},
      {"HTML", {.status = 200, .body = "<html><body>hello</body></html>"}, "zorian: decode"},
      {"truncated JSON",
       {.status = 200, .body = "{\"general\":{\"instanceId\":7"},
       "zorian: decode"},
      {"a text where a number belongs",
       {.status = 200, .body = "{\"general\":{\"instanceId\":\"7\"}}"},
       "zorian: decode",
       true},
      {"empty body", {.status = 200, .body = ""}, "zorian: decode"},
  };
  auto service = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer per path is enough even for the retrying instance read, because no case has a
    // status of 502 or above.
    core_.Script("GET", "/com/v1/instance/8", {c.answer});
    core_.Script("GET", "/com/v1/hw-interface/8", {c.answer});
    core_.Script("GET", "/com/v1/instance?hwInterfaceId=8", {c.answer});
    core_.Script("GET", "/com/v1/capabilities", {c.answer});
    auto instance = service.GetInstance(8);
    ASSERT_FALSE(instance.has_value());
    EXPECT_NE(instance.error().message().find(c.wantInError), std::string::npos)
        << instance.error().message();
    EXPECT_FALSE(service.GetInstancesByBus(8).has_value());
    // The list read is checked before this skip because it must fail in every case: the key with
    // the wrong type sits in a lone object where a list is expected.
    if (c.instanceOnly) continue;
    EXPECT_FALSE(service.GetRS485Bus(8).has_value());
    EXPECT_FALSE(service.GetSystemCapabilities().has_value());
  }
}

// The first element is valid and the second has an array where the id belongs. The caller gets an
// error, not a shortened list.
TEST_F(ZorianServiceImplTest, AListWithOneBadElementFailsWhole) {
  core_.Answer("GET", "/com/v1/instance", 200,
               "[" + WireFixture("instance_tcp_raw.json") + ",{\"general\":{\"instanceId\":[]}}]");
  auto all = Service().GetInstances();
  EXPECT_FALSE(all.has_value());
}

// Four 503 answers and then a 200 make five requests, and the waits between them add up to 50
// seconds in the recording sleeper.
TEST_F(ZorianServiceImplTest, PostOutputValueSendsItsBodyAndRetries) {
  const std::string target = "/com/v1/instance/7/output-value/power";
  core_.Script("POST", target,
               {FakeAnswer{.status = 503}, FakeAnswer{.status = 503}, FakeAnswer{.status = 503},
                FakeAnswer{.status = 503}, FakeAnswer{.status = 200, .body = "{}"}});
  auto service = Service();
  auto st = service.PostOutputValue({.InstanceID = 7,
                                     .Name = "power",
                                     .Timestamp = Time::FromUnix(1700000000, 120'000'000),
                                     .Value = {Dynamic(12.5), "number"}});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto requests = core_.Requests("POST", target);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(
      requests[0].body,
      "{\"value\":12.5,\"valueType\":\"number\",\"timestamp\":\"2023-11-14T22:13:20.12Z\"}\n");
  EXPECT_EQ(requests[0].contentType, "application/json");
  EXPECT_EQ(sleeper_.Total(), std::chrono::seconds(50));
}

// Retrying starts at 502, so this 500 ends the call after one request even though the retrying
// client sends it.
TEST_F(ZorianServiceImplTest, PostOutputValueRefusedByTheCoreIsAnError) {
  core_.Answer("POST", "/com/v1/instance/7/output-value/power", 500,
               "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"boom\"}\n");
  auto st = Service().PostOutputValue(
      {.InstanceID = 7, .Name = "power", .Value = {Dynamic(true), "bool"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("500 Internal Server Error: boom"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(core_.Requests().size(), 1u) << "500 is final";
}

// The 204 row shows that a status below 300 is not enough for a state. In the 404 row the answer's
// body is copied into the error as it stands, so the expected text ends in its line break.
TEST_F(ZorianServiceImplTest, PostStateTable) {
  struct Case {
    int state;
    FakeAnswer answer;
    std::string wantError;  // "" for success
  } cases[] = {
      {0, {.status = 200, .body = "{}"}, ""},
      {-1,
       {.status = 404, .body = "404 page not found\n"},
       "zorian: invalid request (post state): {-1} 404 404 page not found\n"},
      {-2, {.status = 204, .body = ""}, "zorian: invalid request (post state): {-2} 204 "},
  };
  auto service = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    core_.Script("PUT", "/com/v1/instance/5/state", {c.answer});
    auto st = service.PostState(5, c.state);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.wantError);
    }
  }
  // None of the three answers is retried, so the requests line up with the table and index 1 is
  // the post of state -1.
  auto requests = core_.Requests("PUT", "/com/v1/instance/5/state");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, "{\"newState\":-1}\n");
}

TEST_F(ZorianServiceImplTest, LogsGoOutOnceWithoutALineBreak) {
  core_.Answer("POST", "/com/v1/log/hardware", 201, "{}");
  // The 201 is what a retry would have received. PostLog would then succeed, so its failure below,
  // together with the single request, shows that it was sent once.
  core_.Script("POST", "/com/v1/log", {FakeAnswer{.status = 503}, FakeAnswer{.status = 201}});
  auto service = Service();
  ASSERT_TRUE(service
                  .PostHardwareLog({.Transceiver = "rs485",
                                    .Protocol = "modbusRTU",
                                    .Direction = "tx",
                                    .Bus = "1 (onboard)",
                                    .Data = "01 03"})
                  .has_value());
  auto st = service.PostLog({.LogType = "hardware", .Severity = 2, .MessageKey = "k"});
  EXPECT_FALSE(st.has_value()) << "the plain client does not retry a 503";
  auto traces = core_.Requests("POST", "/com/v1/log/hardware");
  ASSERT_EQ(traces.size(), 1u);
  // The first piece needs the j delimiter because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early. The whole-string comparison also fixes
  // the key order and the missing line break.
  const std::string want =
      R"j({"transceiver":"rs485","protocol":"modbusRTU","direction":"tx","bus":"1 (onboard)",)j"
      R"("data":"01 03"})";
  EXPECT_EQ(traces[0].body, want);
  EXPECT_EQ(core_.Requests("POST", "/com/v1/log").size(), 1u);
}

}  // namespace
}  // namespace zorian::transceiver
