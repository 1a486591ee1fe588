/*
 * Runs the Modbus, raw TCP and HTTP connector services against fake peers and checks what the peer
 * received, what a command answered and what reached the instance's sink. The builders make an
 * instance with one connector and its queries; a test passes it to ScheduleInstance with a plan
 * keyed by input value name, in milliseconds. Polling results arrive on the services' threads, so
 * tests wait for a number of results before reading them. To show that nothing is sent, a test
 * sleeps for several intervals and then looks at the peer.
 */
#include "transceiver-tcp/services/connector_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/pkg/httpclient/test_http_server.h"
#include "test/fakes/modbus/fake_tcp_slave.h"
#include "test/fakes/rawtcp/fake_raw_peer.h"
#include "transceiver-tcp/errors/tcp_errors.h"

namespace zorian::tcp {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using zorian::testing::FakeRawConnection;
using zorian::testing::FakeRawPeer;
using Slave = zorian::testing::FakeTCPSlave;

// The instance's results as its task would get them. Shared with the
// service's threads, which may outlive a test's scope by one cycle.
struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<transceiver::QueryResult> got;
  bool open = true;

  // The sink holds its own reference to Results, so a cycle that ends after the test has returned
  // still writes to a live object.
  static ResultSink Sink(const std::shared_ptr<Results>& r) {
    return [r](const transceiver::QueryResult& o) {
      std::lock_guard lock(r->mu);
      if (!r->open) return false;
      r->got.push_back(o);
      r->cv.notify_all();
      return true;
    };
  }
  // n is a minimum: polling goes on during the wait, so more results may be there on return.
  // Results that came before the call count too, and false means that d passed first.
  bool WaitFor(size_t n, std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return got.size() >= n; });
  }
  // Returns a copy, so a test can walk through it without the lock while the service's threads go
  // on appending.
  std::vector<transceiver::QueryResult> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Function 3 reads holding registers and function 6 writes a single one. The read covers registers
// 100 to 102, of which "_100" and "_102" pick the first and the third.
InstanceDTO modbusInstance(int id, int port) {
  InstanceDTO i;
  i.General.InstanceID = id;
  i.Configuration.ActiveConnector = connector_type::TCPModbusTCP;
  i.Configuration.ConnectorSettings.TCPModbusTCP =
      ConnectorSettingsTCPModbusTCP{{.Address = "127.0.0.1", .Port = port, .SlaveID = 1}};
  DeviceConnectorTCPModbusTCP c;
  DeviceQueryTCPModbusTCP read;
  read.Function = 3;
  read.Register = 100;
  read.RegistersCount = 3;
  read.InputValues = {{"a", "_100"}, {"b", "_102"}};
  c.Queries["read"] = read;
  DeviceQueryTCPModbusTCP write;
  write.Function = 6;
  write.Register = 200;
  write.RegistersCount = 1;
  write.InputValues = {{"w", "_200"}};
  c.Queries["write"] = write;
  i.Device.Template.Connectors.TCPModbusTCP = c;
  return i;
}

// Both queries name their input value "r", so one plan entry for "r" covers both. Only "set" has a
// placeholder: "${0}" takes the first parameter of a command, so 42 gives "SET 42" and the line
// end.
InstanceDTO rawInstance(int id, int port, bool scheduled) {
  InstanceDTO i;
  i.General.InstanceID = id;
  i.Configuration.ActiveConnector = connector_type::TCPRaw;
  i.Configuration.ConnectorSettings.TCPRaw =
      ConnectorSettingsTCPRaw{{.Address = "127.0.0.1", .Port = port}};
  DeviceConnectorTCPRaw c;
  DeviceQueryTCPRaw q;
  q.Scheduled = scheduled;
  q.Message = QueryRawMessage{"SET ", "${0}", "\r\n"};
  q.ResponseRegex = "OK";
  q.InputValues = {{"r", "_response"}};
  c.Queries["set"] = q;
  DeviceQueryTCPRaw poll;
  poll.Scheduled = scheduled;
  poll.Message = QueryRawMessage{"READ\r\n"};
  poll.ResponseRegex = "OK";
  poll.InputValues = {{"r", "_response"}};
  c.Queries["poll"] = poll;
  i.Device.Template.Connectors.TCPRaw = c;
  return i;
}

// The setting u fills "${u}" in the search parameters as a number with six decimals, so the
// request target becomes "/status?unit=5.000000".
InstanceDTO httpInstance(int id, const std::string& url) {
  InstanceDTO i;
  i.General.InstanceID = id;
  i.Configuration.ActiveConnector = connector_type::TCPHTTP;
  ConnectorSettingsTCPHttp s;
  s.Settings.Url = url;
  s.Parameters["u"] = Dynamic(5.0);
  i.Configuration.ConnectorSettings.TCPHTTP = s;
  DeviceConnectorTCPHTTP c;
  DeviceQueryTCPHTTP q;
  q.Method = "GET";
  q.Url = "/status";
  q.SearchParams = SearchParams{{"unit", "${u}"}};
  q.InputValues = {{"body", "_response"}};
  c.Queries["status"] = q;
  i.Device.Template.Connectors.TCPHTTP = c;
  return i;
}

// No plan names "unplanned", which shows that such input values are passed over. With a at 3000
// and b at 2000 the query runs every 2000 ms; a alone at 100 is raised to 500. A planned 0 wins as
// the smallest, so b's 1000 does not count and the query has no interval.
TEST(QueryIntervals, Plan) {
  DeviceQueryBase q;
  q.InputValues = {{"a", ""}, {"b", ""}, {"unplanned", ""}};
  q.MinimalInterval = 500;
  struct Case {
    const char* name;
    IntervalPlan plan;
    int32_t minimal;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {"smallest planned", {{"a", 3000}, {"b", 2000}}, 500, 2000ms},
      {"at least the minimal interval", {{"a", 100}}, 500, 500ms},
      {"nothing planned", {}, 500, std::nullopt},
      {"a planned 0", {{"a", 0}, {"b", 1000}}, 500, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q.MinimalInterval = c.minimal;
    EXPECT_EQ(QueryInterval("q", q, c.plan), c.want);
  }
}

// The byte at index 7 of a request follows the seven-byte Modbus TCP header and is the function
// code, so 3 in each request means that only the read query was polled.
TEST(ConnectorServices, ModbusInstanceIsPolledUntilStopped) {
  auto slave = Slave::Start();
  ASSERT_TRUE(slave);
  (*slave)->SetHoldingRegister(100, 7);
  (*slave)->SetHoldingRegister(102, 9);
  auto service = NewModbusService({.transactionTimeout = 1s});
  auto results = std::make_shared<Results>();
  ASSERT_TRUE(service->ScheduleInstance(modbusInstance(1, (*slave)->Port()),
                                        {{"a", 30}, {"b", 1000}, {"w", 30}},
                                        Results::Sink(results)));
  // A run of the read query gives a and b together, so four results need a second run and show
  // that polling repeats.
  ASSERT_TRUE(results->WaitFor(4));
  auto got = results->Got();
  EXPECT_EQ(got[0].Value.InstanceID, 1);
  EXPECT_EQ(got[0].Value.Name, "a");
  EXPECT_EQ(got[0].Value.Value.AsNumber().first, 7);
  EXPECT_EQ(got[1].Value.Name, "b");
  EXPECT_EQ(got[1].Value.Value.AsNumber().first, 9);
  // The write query is planned but never sent on a schedule.
  for (const auto& r : (*slave)->Requests()) EXPECT_EQ(r[7], 3);

  // A command on the write query answers the value written, and the value
  // travels on to the instance.
  auto answer = service->PerformQuery(1, "write", Dynamic(Dynamic::List{Dynamic(42.0)}));
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0].Name, "w");
  EXPECT_EQ((*answer)[0].Value.AsNumber().first, 42);
  EXPECT_EQ((*slave)->HoldingRegister(200), 42);

  service->StopInstance(1);
  // StopInstance does not wait for an exchange in progress, so a last request may still arrive.
  // The pause lets it pass before the count is taken; the next 200 ms would hold about six runs at
  // 30 ms.
  std::this_thread::sleep_for(100ms);
  size_t after = (*slave)->Requests().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ((*slave)->Requests().size(), after);
  EXPECT_TRUE(is(service->PerformQuery(1, "read", Dynamic()).error(), ErrNonexistentInstance));
}

TEST(ConnectorServices, ModbusCommandFailsWithTheTransaction) {
  auto slave = Slave::Start();
  ASSERT_TRUE(slave);
  auto service = NewModbusService({.transactionTimeout = 1s});
  auto results = std::make_shared<Results>();
  // The empty plan keeps the query off the schedule, so the one fault pushed below meets the
  // command and not a polling run.
  ASSERT_TRUE(
      service->ScheduleInstance(modbusInstance(2, (*slave)->Port()), {}, Results::Sink(results)));
  (*slave)->Push({.fault = Slave::Fault::Exception, .exceptionCode = 2});
  auto answer = service->PerformQuery(2, "read", Dynamic());
  ASSERT_FALSE(answer);
  ASSERT_TRUE(results->WaitFor(1));
  EXPECT_EQ(results->Got()[0].State, -2);
  EXPECT_TRUE(results->Got()[0].Error);
  EXPECT_TRUE(is(service->PerformQuery(2, "nope", Dynamic()).error(), ErrNonexistentQuery));
}

TEST(ConnectorServices, ModbusCommandAnswersFailedTransformsWithoutValue) {
  auto slave = Slave::Start();
  ASSERT_TRUE(slave);
  (*slave)->SetHoldingRegister(100, 5);
  auto instance = modbusInstance(6, (*slave)->Port());
  // "_100 +" is an incomplete expression. It stands between two good ones to show that a failed
  // transform neither ends the run nor shifts the values after it.
  instance.Device.Template.Connectors.TCPModbusTCP->Queries["read"].InputValues = {
      {"good", "_100"}, {"bad", "_100 +"}, {"last", "_101"}};
  auto service = NewModbusService({.transactionTimeout = 1s});
  auto results = std::make_shared<Results>();
  ASSERT_TRUE(service->ScheduleInstance(instance, {}, Results::Sink(results)));
  auto answer = service->PerformQuery(6, "read", Dynamic());
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->size(), 3u);
  EXPECT_EQ((*answer)[1].Name, "bad");
  EXPECT_EQ((*answer)[1].Value, GenericValue{});
  // The instance gets all three, the failed one with state -2, in order.
  ASSERT_TRUE(results->WaitFor(3));
  auto got = results->Got();
  EXPECT_EQ(got[0].Value.Name, "good");
  EXPECT_EQ(got[1].State, -2);
  EXPECT_EQ(got[2].Value.Name, "last");
}

TEST(ConnectorServices, RawQueriesRunOnScheduleOnlyWhenFlagged) {
  FakeRawPeer peer([](const std::string&, FakeRawConnection& c) { c.Write("OK"); });
  auto service = NewRAWService();
  auto results = std::make_shared<Results>();
  ASSERT_TRUE(service->ScheduleInstance(rawInstance(3, peer.Port(), false), {{"r", 20}},
                                        Results::Sink(results)));
  // With r planned every 20 ms, this is long enough for several runs if the flag did not keep both
  // queries off the schedule.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(peer.Messages().empty());
  auto answer = service->PerformQuery(3, "set", Dynamic(Dynamic::List{Dynamic(42.0)}));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(peer.Messages(), std::vector<std::string>{"SET 42\r\n"});
  auto bad = service->PerformQuery(3, "set", Dynamic(Dynamic::Map{{"a", Dynamic(1.0)}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parameters are not slice: got ("));

  // Flagged: the query that needs parameters is never sent on a schedule.
  FakeRawPeer flagged([](const std::string&, FakeRawConnection& c) { c.Write("OK"); });
  auto results2 = std::make_shared<Results>();
  ASSERT_TRUE(service->ScheduleInstance(rawInstance(4, flagged.Port(), true), {{"r", 20}},
                                        Results::Sink(results2)));
  ASSERT_TRUE(results2->WaitFor(2));
  service->StopAllInstances();
  for (const auto& m : flagged.Messages()) EXPECT_EQ(m, "READ\r\n");
}

TEST(ConnectorServices, HTTPStatusOtherThan200) {
  TestHttpServer server([](const TestHttpRequest& req, TestHttpConnection& conn) {
    // Only the exact expected target gets the 404. A wrongly built address would get a 200 with a
    // body, and the checks for state -2 would fail.
    if (req.target == "/status?unit=5.000000")
      conn.Respond("404 Not Found", "");
    else
      conn.Respond("200 OK", req.target);
  });
  auto service = NewHTTPService({.timeout = 1s});
  auto results = std::make_shared<Results>();
  ASSERT_TRUE(service->ScheduleInstance(httpInstance(5, server.url()), {{"body", 30}},
                                        Results::Sink(results)));
  ASSERT_TRUE(results->WaitFor(2));
  for (const auto& o : results->Got()) EXPECT_EQ(o.State, -2);
  EXPECT_FALSE(service->PerformQuery(5, "status", Dynamic()));
  service->StopInstance(5);
}

TEST(ConnectorServices, SchedulingRefusals) {
  auto modbus = NewModbusService();
  auto raw = NewRAWService();
  auto http = NewHTTPService();
  auto sink = Results::Sink(std::make_shared<Results>());
  EXPECT_TRUE(is(raw->ScheduleInstance(modbusInstance(1, 502), {}, sink).error(),
                 ErrInstanceNotMatchingProtocol));
  EXPECT_TRUE(is(http->ScheduleInstance(rawInstance(1, 1, true), {}, sink).error(),
                 ErrInstanceNotMatchingProtocol));
  auto noSettings = httpInstance(2, "http://127.0.0.1:1");
  noSettings.Configuration.ConnectorSettings.TCPHTTP.reset();
  EXPECT_FALSE(http->ScheduleInstance(noSettings, {}, sink));
  auto noQueries = modbusInstance(3, 502);
  noQueries.Device.Template.Connectors.TCPModbusTCP.reset();
  EXPECT_FALSE(modbus->ScheduleInstance(noQueries, {}, sink));

  // The test starts no slave on port 502, so this success means that scheduling does not need a
  // device that answers.
  ASSERT_TRUE(modbus->ScheduleInstance(modbusInstance(4, 502), {}, sink));
  EXPECT_TRUE(is(modbus->ScheduleInstance(modbusInstance(4, 502), {}, sink).error(),
                 ErrSchedulingAlreadyScheduledInstance));
  modbus->StopInstance(99);  // only logged
  raw->StopInstance(99);
}

}  // namespace
}  // namespace zorian::tcp
