/*
 * Runs Modbus TCP, raw TCP and HTTP queries end to end against local test peers. Each test builds
 * a query, passes it with a real client to the matching run function, and checks the outcomes and
 * the error that come back. Where nothing may reach the device, the test also looks at what the
 * peer recorded, since an error alone would not prove that. The Modbus tests share a fixture with
 * one slave and one client, while the raw and HTTP tests set up their own peers.
 */
#include "transceiver-tcp/query/connector_queries.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/pkg/httpclient/http_client.h"
#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/modbuserror/modbus_error.h"
#include "test/fakes/modbus/fake_tcp_slave.h"
#include "test/fakes/rawtcp/fake_raw_peer.h"
#include "test/support/closed_port.h"
#include "transceiver-tcp/httppoll/http_client_impl.h"
#include "transceiver-tcp/modbustcp/modbus_client_impl.h"
#include "transceiver-tcp/rawtcp/raw_client_impl.h"

namespace zorian::tcp {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using zorian::testing::FakeRawConnection;
using zorian::testing::FakeRawPeer;
using Slave = zorian::testing::FakeTCPSlave;

// The inputs are pairs of a name and an expression: {"sum", "_100 + _101"} asks for an outcome
// named "sum", computed from the words read.
DeviceQueryTCPModbusTCP modbusQuery(uint8_t function, uint16_t reg, uint16_t count,
                                    List<DeviceQueryInputValue> inputs) {
  DeviceQueryTCPModbusTCP q;
  q.Function = function;
  q.Register = reg;
  q.RegistersCount = count;
  q.InputValues = std::move(inputs);
  return q;
}

// A missing value counts as a test failure and gives -1, so that an empty optional is not read.
// The test goes on after it.
double number(const QueryOutcome& o) {
  EXPECT_TRUE(o.Value);
  return o.Value ? o.Value->AsNumber().first : -1;
}

// GoogleTest makes a new fixture for each test, so registers, pushed faults and recorded requests
// do not carry over. client_ is declared after slave_ and is therefore destroyed before the peer
// it talks to.
class ModbusQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Slave::Start();
    // A fatal failure here keeps the test body from running, so the tests can use slave_ and
    // client_ without checking them.
    ASSERT_TRUE(s) << s.error().message();
    slave_ = std::move(*s);
    client_ = std::make_unique<ModbusClientImpl>("127.0.0.1", slave_->Port(), 1,
                                                 ModbusClientOptions{.transactionTimeout = 1s});
  }
  std::unique_ptr<Slave> slave_;
  std::unique_ptr<ModbusClientImpl> client_;
};

TEST_F(ModbusQueries, ReadsGiveOneParameterPerAddress) {
  slave_->SetHoldingRegister(100, 1);
  slave_->SetHoldingRegister(101, 2);
  slave_->SetHoldingRegister(102, 3);
  // Function 3 from register 100 with count 3 gives the parameters _100, _101 and _102, so "sum"
  // is 1 + 2 + 3 = 6.
  auto run = RunModbusQuery(
      *client_, modbusQuery(3, 100, 3, {{"first", "_100"}, {"sum", "_100 + _101 + _102"}}));
  ASSERT_EQ(run.Outcomes.size(), 2u);
  EXPECT_EQ(run.Outcomes[0].InputValue, "first");
  EXPECT_EQ(number(run.Outcomes[0]), 1);
  EXPECT_EQ(number(run.Outcomes[1]), 6);
  EXPECT_FALSE(run.Err);
}

// Coils are packed into bytes with the lowest address in the lowest bit, and the first byte is the
// high half of the word. Coils 100 and 101 make 0x03 and coil 108 is bit 0 of the second byte, so
// ten coils read as 0x0301. Eight coils fill only the first byte, which leaves 0x0300, and a
// single coil leaves 0x0100.
TEST_F(ModbusQueries, CoilWords) {
  for (int a : {100, 101, 108}) slave_->SetCoil(static_cast<uint16_t>(a), true);
  struct Case {
    uint16_t count;
    double want;
  } cases[] = {{10, 0x0301}, {8, 0x0300}, {1, 0x0100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto run = RunModbusQuery(*client_, modbusQuery(1, 100, c.count, {{"coils", "_100"}}));
    ASSERT_EQ(run.Outcomes.size(), 1u);
    EXPECT_EQ(number(run.Outcomes[0]), c.want);
  }
}

TEST_F(ModbusQueries, FailuresGiveTheDeviceState) {
  // The pushed fault is the answer to the run that follows, so it has to be pushed before that
  // run.
  slave_->Push({.fault = Slave::Fault::Exception, .exceptionCode = 2});
  auto run = RunModbusQuery(*client_, modbusQuery(3, 0, 1, {{"v", "_0"}}));
  ASSERT_EQ(run.Outcomes.size(), 1u);
  EXPECT_EQ(run.Outcomes[0].DeviceState, -2);
  // The read failed before "v" could be evaluated, so the one outcome stands for the whole query
  // and carries no name.
  EXPECT_EQ(run.Outcomes[0].InputValue, "");

  // Nothing listens on this port, so there is no answer at all and the state is -1 instead of -2.
  ModbusClientImpl refused("127.0.0.1", zorian::testing::ClosedPort(), 1);
  run = RunModbusQuery(refused, modbusQuery(3, 0, 1, {{"v", "_0"}}));
  ASSERT_EQ(run.Outcomes.size(), 1u);
  EXPECT_EQ(run.Outcomes[0].DeviceState, -1);
  ASSERT_TRUE(run.Outcomes[0].Err);
  // The Modbus error stays reachable through the outcome's error, so its type can be checked
  // without parsing the text.
  EXPECT_EQ(AsModbusError(*run.Outcomes[0].Err)->ErrorType, "connection-refused");

  // A command fails with the transaction, and the outcome still goes on.
  slave_->Push({.fault = Slave::Fault::Exception, .exceptionCode = 4});
  run = RunModbusCommand(*client_, modbusQuery(3, 0, 1, {{"v", "_0"}}), Dynamic());
  ASSERT_TRUE(run.Err);
  ASSERT_EQ(run.Outcomes.size(), 1u);
  EXPECT_EQ(run.Outcomes[0].DeviceState, -2);
}

// Function 5 writes a coil. The result holds neither an outcome nor an error, so only the slave's
// empty request list shows that nothing went out.
TEST_F(ModbusQueries, ScheduledWriteQueryIsNeverSent) {
  auto run = RunModbusQuery(*client_, modbusQuery(5, 0, 1, {{"v", "_0"}}));
  EXPECT_TRUE(run.Outcomes.empty());
  EXPECT_FALSE(run.Err);
  EXPECT_TRUE(slave_->Requests().empty());
}

TEST_F(ModbusQueries, WriteCommands) {
  // The inputs are evaluated over what was written: 1 goes to coil 7, so "_7" is 1.
  auto run = RunModbusCommand(*client_, modbusQuery(5, 7, 1, {{"on", "_7"}}),
                              Dynamic(Dynamic::List{Dynamic(1.0)}));
  ASSERT_FALSE(run.Err) << run.Err->message();
  EXPECT_TRUE(slave_->Coil(7));
  ASSERT_EQ(run.Values().size(), 1u);
  EXPECT_EQ(number(run.Values()[0]), 1);

  // The register holds the two's complement of -2, which is 65536 - 2 = 65534.
  run = RunModbusCommand(*client_, modbusQuery(6, 8, 1, {{"v", "_8"}}),
                         Dynamic(Dynamic::List{Dynamic(-2.0)}));
  ASSERT_FALSE(run.Err) << run.Err->message();
  EXPECT_EQ(slave_->HoldingRegister(8), 65534);

  // The two cases with two values differ only in the count. With count 1 they fail the comparison
  // of lengths; with count 2 they pass it and are stopped because function 6 writes a single
  // register.
  struct Case {
    const char* name;
    uint8_t function;
    uint16_t count;
    Dynamic params;
    std::string wantPrefix;
  } refused[] = {
      {"an object", 6, 1, Dynamic(Dynamic::Map{{"v", Dynamic(1.0)}}),
       "parameters are not slice: got ("},
      {"a text", 6, 1, Dynamic("1"), "parameters are not slice: got ("},
      {"out of range", 6, 1, Dynamic(Dynamic::List{Dynamic(70000.0)}), "parameter 70000"},
      {"two values, count 1", 6, 1, Dynamic(Dynamic::List{Dynamic(1.0), Dynamic(2.0)}),
       "length of values slice does not match count"},
      {"two values on function 6", 6, 2, Dynamic(Dynamic::List{Dynamic(1.0), Dynamic(2.0)}),
       "single register write operation with multiple params"},
  };
  // Taken after the two successful writes, so an equal number at the end proves that none of the
  // refused commands reached the slave.
  size_t before = slave_->Requests().size();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    run = RunModbusCommand(*client_, modbusQuery(c.function, 9, c.count, {{"v", "_9"}}), c.params);
    ASSERT_TRUE(run.Err);
    EXPECT_TRUE(run.Err->message().starts_with(c.wantPrefix)) << run.Err->message();
    // Unlike a failed exchange, refused parameters leave no outcome, because they say nothing
    // about the state of the device.
    EXPECT_TRUE(run.Outcomes.empty());
  }
  EXPECT_EQ(slave_->Requests().size(), before);
}

// The message comes in parts: "SET " goes out as it stands, while a part such as "${0}" is
// replaced by a command parameter.
DeviceQueryTCPRaw rawQuery(QueryRawMessage message, std::string regex,
                           List<DeviceQueryInputValue> inputs) {
  DeviceQueryTCPRaw q;
  q.Message = std::move(message);
  q.ResponseRegex = std::move(regex);
  q.InputValues = std::move(inputs);
  return q;
}

TEST(RawQueries, AnswerMatchedAndEvaluated) {
  std::string reply;
  // The handler holds reply by reference, so assigning to it between runs changes the next answer
  // of the same peer.
  FakeRawPeer peer([&](const std::string&, FakeRawConnection& c) { c.Write(reply); });
  RawClientImpl client("127.0.0.1", peer.Port());
  // Two expressions work on the answer. The first only decides whether it is accepted; the REGEX
  // call in the input value then takes the group out of it, so "T=21.5" gives the text "21.5".
  auto query = rawQuery({"READ\r\n"}, "T=[0-9.]+",
                        {{"temperature", R"e(REGEX(_response, "T=([0-9.]+)"))e"}});

  reply = "T=21.5";
  auto run = RunRawQuery(client, "temp", query, Dynamic());
  ASSERT_EQ(run.Outcomes.size(), 1u);
  EXPECT_FALSE(run.Outcomes[0].IsFailure());
  EXPECT_EQ(run.Outcomes[0].InputValue, "temperature");
  ASSERT_TRUE(run.Outcomes[0].Value);
  EXPECT_EQ(run.Outcomes[0].Value->AsString().first, "21.5");

  // "ERR" arrives without trouble but does not match "T=[0-9.]+", so it counts as a wrong answer
  // from the device, state -2.
  reply = "ERR";
  run = RunRawQuery(client, "temp", query, Dynamic());
  ASSERT_EQ(run.Outcomes.size(), 1u);
  EXPECT_EQ(run.Outcomes[0].DeviceState, -2);
  EXPECT_TRUE(run.Values().empty());
  EXPECT_TRUE(run.Err);  // a command fails with it

  // The peer writes 3000 bytes, but one read keeps at most 1024: all 1000 of "a" and 24 of "b".
  // The anchors at both ends make the expression fail for any other length.
  reply = std::string(1000, 'a') + std::string(2000, 'b');
  run = RunRawQuery(client, "long", rawQuery({"X"}, "^a{1000}b{24}$", {{"r", "_response"}}),
                    Dynamic());
  ASSERT_EQ(run.Outcomes.size(), 1u);
  EXPECT_FALSE(run.Outcomes[0].IsFailure());
}

TEST(RawQueries, ParametersFillTheMessage) {
  FakeRawPeer peer([](const std::string&, FakeRawConnection& c) { c.Write("OK"); });
  RawClientImpl client("127.0.0.1", peer.Port());
  auto query = rawQuery({"SET ", "${0}", "\r\n"}, "OK", {});

  // The number 42.0 enters the message as "42", without a decimal part.
  auto run = RunRawQuery(client, "set", query, Dynamic(Dynamic::List{Dynamic(42.0)}));
  EXPECT_FALSE(run.Err);
  // On a schedule there are no parameters: nothing is sent.
  run = RunRawQuery(client, "set", query, Dynamic());
  EXPECT_TRUE(run.Err);
  EXPECT_TRUE(run.Outcomes.empty());
  run = RunRawQuery(client, "set", query, Dynamic(Dynamic::Map{{"a", Dynamic(1.0)}}));
  ASSERT_TRUE(run.Err);
  EXPECT_TRUE(run.Err->message().starts_with("parameters are not slice: got ("));
  // Three runs but one message: the run without parameters and the one with an object both failed
  // before sending.
  EXPECT_EQ(peer.Messages(), std::vector<std::string>{"SET 42\r\n"});
}

// With the device off the answer is empty, and the state depends on whether the expression matches
// that empty text. "T=" does not, which gives -2; ".*" does, which gives -1. An expression that
// does not compile matches nothing and gives -2 too.
TEST(RawQueries, DeviceOffAndBadExpressions) {
  RawClientImpl off("127.0.0.1", zorian::testing::ClosedPort());
  struct Case {
    const char* name;
    std::string regex;
    int state;
  } cases[] = {
      {"usual expression", "T=", -2},
      {"expression matching an empty answer", ".*", -1},
      {"expression that does not compile", "T=(", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunRawQuery(off, "q", rawQuery({"READ"}, c.regex, {{"v", "_response"}}), Dynamic());
    ASSERT_EQ(run.Outcomes.size(), 1u);
    EXPECT_EQ(run.Outcomes[0].DeviceState, c.state);
    EXPECT_TRUE(run.Outcomes[0].Err);
    EXPECT_TRUE(run.Err);
  }
}

// The only input value is the body itself, so a test can compare it directly with what the server
// sent.
DeviceQueryTCPHTTP httpQuery(std::string url, std::string method = "GET") {
  DeviceQueryTCPHTTP q;
  q.Method = std::move(method);
  q.Url = std::move(url);
  q.InputValues = {{"body", "_response"}};
  return q;
}

TEST(HTTPQueries, Exchanges) {
  // A second server has its own port, so following the redirect means leaving the first one. The
  // body "moved" proves that the client did.
  TestHttpServer moved(
      [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("200 OK", "moved"); });
  TestHttpServer server([&](const TestHttpRequest& req, TestHttpConnection& conn) {
    if (req.Path() == "/api/missing") {
      conn.Respond("404 Not Found", "no");
    } else if (req.Path() == "/api/slow") {
      if (conn.Sleep(2s)) conn.Respond("200 OK", "late");
    } else if (req.Path() == "/api/moved") {
      conn.Respond("302 Found", "", {{"Location", moved.url() + "/here"}});
    } else {
      // Sending the request target back as the body lets the cases check the address and search
      // parameters that the server really received.
      conn.Respond("200 OK", req.target);
    }
  });
  // The base address ends in "/api", so a query for "/status" must arrive as "/api/status". The
  // limit of 500 ms is well below the 2 s that "/slow" waits.
  HTTPClientImpl client(server.url() + "/api", {.timeout = 500ms});

  // A text parameter is inserted as it is, while the number 5.0 becomes "5.000000". When "${u}"
  // names no parameter, the request goes out without any query part, and the "x=1" written in the
  // address is gone as well.
  struct Case {
    const char* name;
    DeviceQueryTCPHTTP query;
    HTTPParameters params;
    std::string wantBody;  // empty: a failure with state -2
  } cases[] = {
      {"relative address", httpQuery("/status"), {}, "/api/status"},
      {"search parameter from a text", httpQuery("/q"), {{"u", Dynamic("C")}}, "/api/q?unit=C"},
      {"search parameter from a number",
       httpQuery("/q"),
       {{"u", Dynamic(5.0)}},
       "/api/q?unit=5.000000"},
      {"token naming no parameter: no query part",
       httpQuery("/q?x=1"),
       {{"v", Dynamic(1.0)}},
       "/api/q"},
      {"redirect to another port", httpQuery("/moved"), {}, "moved"},
      {"404", httpQuery("/missing"), {}, ""},
      {"time-out", httpQuery("/slow"), {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the "/q" cases get search parameters. The token "${u}" is looked up in the case's
    // params, so a case that has only "v" cannot fill it.
    if (c.query.Url.starts_with("/q")) c.query.SearchParams = SearchParams{{"unit", "${u}"}};
    auto run = RunHTTPQuery(client, c.query, c.params);
    ASSERT_EQ(run.Outcomes.size(), 1u);
    if (c.wantBody.empty()) {
      EXPECT_EQ(run.Outcomes[0].DeviceState, -2);
      ASSERT_TRUE(run.Err);
      EXPECT_TRUE(run.Err->message().starts_with("error performing request: (code "))
          << run.Err->message();
    } else {
      ASSERT_FALSE(run.Outcomes[0].IsFailure()) << run.Outcomes[0].Err->message();
      EXPECT_EQ(run.Outcomes[0].Value->AsString().first, c.wantBody);
      EXPECT_FALSE(run.Err);
    }
  }
}

TEST(HTTPQueries, TimeOutFailsTheCommandWithTheTransportError) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& conn) {
    if (conn.Sleep(2s)) conn.Respond("200 OK", "late");
  });
  HTTPClientImpl client(server.url(), {.timeout = 300ms});
  auto run = RunHTTPQuery(client, httpQuery("/"), {});
  ASSERT_TRUE(run.Err);
  // The transport error stays in the chain of run.Err, so a caller can tell a time-out from other
  // failures by its identity and not by the message.
  EXPECT_TRUE(is(*run.Err, httpclient::ErrTimeout)) << run.Err->message();
}

// A method other than GET is refused before any request: the command gets the error, there is no
// outcome, and the server has seen nothing.
TEST(HTTPQueries, OnlyGet) {
  TestHttpServer server(
      [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("200 OK", "x"); });
  HTTPClientImpl client(server.url());
  auto run = RunHTTPQuery(client, httpQuery("/", "PUT"), {});
  ASSERT_TRUE(run.Err);
  EXPECT_EQ(run.Err->message(), "unsupported request method PUT");
  EXPECT_TRUE(run.Outcomes.empty());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zorian::tcp
