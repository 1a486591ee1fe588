/*
 * Runs a real DispatcherServiceImpl between test doubles: a FakeCore that answers its HTTP calls,
 * and three RecordingService objects in the places of the Modbus, raw and HTTP connectors. Loading
 * an instance fetches it from the core and leaves an interval plan and a result sink in one
 * recorder. A test pushes results into that sink and waits for the states and output values to
 * reach the core. Commands go from the dispatcher to the recorder, whose query log shows which
 * service was asked, with what and in what order.
 */
#include "transceiver-tcp/dispatcher/dispatcher_service_impl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/loopbackclient/client.h"
#include "test/fakes/core/fake_core.h"
#include "test/support/captured_log.h"
#include "transceiver-common/coreclient/zorian_service_impl.h"
#include "transceiver-common/lifecycle/cancel_token.h"
#include "transceiver-tcp/errors/tcp_errors.h"

namespace zorian::tcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A connector service that records what the dispatcher asks of it and
// answers every query with one input value "raw" = params[0] (or 1).
class RecordingService : public ConnectorService {
 public:
  // A refusal returns before anything is recorded, so a rejected instance leaves neither a plan
  // nor a sink. Scheduling the same id again replaces both.
  Status ScheduleInstance(const InstanceDTO& instance, const IntervalPlan& plan,
                          ResultSink results) override {
    std::lock_guard lock(mu_);
    if (failSchedule) return fail("cannot schedule");
    scheduled[instance.General.InstanceID] = plan;
    sinks[instance.General.InstanceID] = std::move(results);
    return ok();
  }
  // Erases the plan but keeps the sink. A plan found after a reload therefore proves that the
  // instance was scheduled anew.
  void StopInstance(int instanceID) override {
    std::lock_guard lock(mu_);
    stopped.push_back(instanceID);
    scheduled.erase(instanceID);
  }
  void StopAllInstances() override {}
  Result<List<transceiver::InputValue>> PerformQuery(int instanceID, const std::string& queryName,
                                                     const Dynamic& params) override {
    // The query is logged before the failure check, so a failed query still appears in the log.
    std::lock_guard lock(mu_);
    // The parameters are kept as text so that queries compare simply: a list holding 5.0 becomes
    // "[5]".
    queries.push_back({instanceID, queryName, FormatV(params)});
    if (queryName == failingQuery) return fail("device unreachable");
    // Stays 1 when the parameters are null, not a list, or an empty list.
    double value = 1;
    if (const auto* list = params.getIf<Dynamic::List>(); list && !list->empty()) {
      value = ToFloat64(list->front());
    }
    List<transceiver::InputValue> answer;
    answer.push_back(
        {.InstanceID = instanceID, .Name = "raw", .Value = NewGenericValue(Dynamic(value))});
    return answer;
  }
  // Hands a result to the instance's sink as a query task would.
  bool Deliver(int instanceID, transceiver::QueryResult result) {
    // The sink is copied under the lock and called after its release. It runs dispatcher code, and
    // mu_ is not recursive, so a call back into this service would otherwise deadlock. An id that
    // was never scheduled makes at() throw.
    ResultSink sink;
    {
      std::lock_guard lock(mu_);
      sink = sinks.at(instanceID);
    }
    return sink(result);
  }

  struct Query {
    int instanceID;
    std::string name, params;
    // Lets EXPECT_EQ compare whole query logs, order included.
    bool operator==(const Query&) const = default;
  };
  // Held by the methods above while they touch the fields below.
  std::mutex mu_;
  bool failSchedule = false;
  // The name of the query that PerformQuery is to fail; queries of other names still succeed.
  std::string failingQuery;
  std::map<int, IntervalPlan> scheduled;
  std::map<int, ResultSink> sinks;
  std::vector<int> stopped;
  std::vector<Query> queries;
};

// An instance of `connector`: input value "raw" every 1000 ms; output value
// "level" = raw * 2; "set" writes, "bump" reads and writes raw + params[0].
json Instance(int id, const std::string& connector) {
  // The wire fixture supplies whatever is not overwritten below.
  auto instance = json::parse(testing::WireFixture("instance_tcp_modbus_tcp.json"));
  instance["general"]["instanceId"] = id;
  auto& configuration = instance["configuration"];
  configuration["activeConnector"] = connector;
  // The interval is set on the output value "level", not on "raw". Since the transform of "level"
  // reads "raw", the expected plan is "raw" at 1000 ms. The JSON library turns a braced list of
  // string-first pairs into an object.
  configuration["variables"] = {{"level", {{"interval", 1000}}}};
  auto& device = instance["device"];
  device["variables"] = {
      {"level",
       {{"outputValue", "level"}, {"minimalInterval", 100}, {"aggregationType", "single"}}}};
  // The code sees the component "raw" as _raw, so a raw value of 3 gives a level of 6.
  device["outputValues"] = {
      {"level",
       {{"type", "number"},
        {"transform", {{"components", {"raw"}}, {"transformCode", "_raw * 2"}}}}}};
  // Files the entry under the connector being built, so the same commands work for a Modbus, raw
  // or HTTP instance.
  auto command = [&](json entry) { return json{{"connectors", {{connector, std::move(entry)}}}}; };
  // "plain" has no type and is expected to act like "normal". "strange" has a type that is
  // rejected, and "elsewhere" has an entry only for a connector this instance does not use.
  device["commands"] = {
      {"set", command({{"type", "normal"}, {"query", "write"}})},
      {"plain", command({{"query", "write"}})},
      {"bump", command({{"type", "update"},
                        {"updateCommand",
                         {{"readQuery", "read"},
                          {"writeQuery", "write"},
                          {"transform", "[_raw + params[0]]"}}}})},
      {"strange", command({{"type", "sideways"}})},
      {"elsewhere", json{{"connectors", {{"rs485ModbusRTU", {{"query", "write"}}}}}}},
  };
  return instance;
}

// Gives each test a fresh core with five instances and three fresh recorders. The dispatcher is a
// local of the test body, so it is destroyed before the services and the core client that it
// refers to.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<int, std::string> instances[] = {
        {1, "tcpModbusTCP"}, {2, "rs485ModbusRTU"}, {3, "tcpRaw"}, {4, "dali"}, {5, "tcpHTTP"}};
    // Each instance is offered twice, in the list and under its own address, so that loading all
    // and loading one both find it.
    json list = json::array();
    for (const auto& [id, connector] : instances) {
      list.push_back(Instance(id, connector));
      core_.Answer("GET", fmt::format("/com/v1/instance/{}", id), 200,
                   Instance(id, connector).dump());
      // The sender's posts need an answer too: one for states, one for values of "level".
      core_.Answer("PUT", fmt::format("/com/v1/instance/{}/state", id), 200, "");
      core_.Answer("POST", fmt::format("/com/v1/instance/{}/output-value/level", id), 200, "");
    }
    core_.Answer("GET", "/com/v1/instance", 200, list.dump());
  }
  ConnectorServices Services() { return {modbus_, raw_, http_}; }
  // The result of a successful read of "raw"; fields not set here keep their defaults.
  static transceiver::QueryResult Value(int id, double raw) {
    transceiver::QueryResult result;
    result.Value.InstanceID = id;
    result.Value.Name = "raw";
    result.Value.Value = NewGenericValue(Dynamic(raw));
    return result;
  }

  testing::FakeCore core_;
  std::unique_ptr<loopback::Client> client_ = loopback::NewClient();
  transceiver::RealSleeper sleeper_;
  transceiver::CancelToken cancel_;
  // Built from the four members above, so it must stay declared after them: members are
  // initialised in declaration order.
  transceiver::ZorianServiceImpl core_service_{core_.BaseURL(), *client_, sleeper_, cancel_};
  RecordingService modbus_, raw_, http_;
};

TEST_F(DispatcherTest, LoadAllSkipsUnsupportedConnectorsAndLoadsTheRest) {
  // Must exist before the load, whose messages it counts.
  testing::CapturedLog log;
  DispatcherServiceImpl dispatcher(core_service_, Services());
  ASSERT_TRUE(dispatcher.LoadAllInstances());
  // Of the five instances only number 1 may reach the Modbus service.
  EXPECT_EQ(modbus_.scheduled.size(), 1u);
  EXPECT_TRUE(modbus_.scheduled.contains(1));
  EXPECT_TRUE(raw_.scheduled.contains(3));
  EXPECT_TRUE(http_.scheduled.contains(5));
  EXPECT_EQ(modbus_.scheduled[1], (IntervalPlan{{"raw", 1000}}));
  EXPECT_EQ(log.Count("can not load instance 2: unsupported connector"), 1);
  EXPECT_EQ(log.Count("can not load instance 4: unsupported connector"), 1);
  // Counting the shared prefix shows that no third instance failed to load.
  EXPECT_EQ(log.Count("can not load instance"), 2);
}

TEST_F(DispatcherTest, LoadFailures) {
  DispatcherServiceImpl dispatcher(core_service_, Services());
  // Loaded first so that the first case below is a duplicate.
  ASSERT_TRUE(dispatcher.LoadInstance(1));
  struct Case {
    int id;
    const Error* error;
  } cases[] = {
      {1, &ErrInstanceAlreadyExists},
      {2, &ErrUnsupportedConnector},
      {4, &ErrUnsupportedConnector},
  };
  for (const auto& c : cases) {
    auto loaded = dispatcher.LoadInstance(c.id);
    ASSERT_FALSE(loaded) << c.id;
    EXPECT_TRUE(is(loaded.error(), *c.error)) << c.id << ": " << loaded.error().message();
  }
  // A service that refuses the instance keeps it out of the registry.
  raw_.failSchedule = true;
  EXPECT_FALSE(dispatcher.LoadInstance(3));
  // The lookup fails before the parameters matter, so null will do.
  EXPECT_TRUE(is(dispatcher.PerformCommand(3, "set", nullptr).error(), ErrInstanceNotRegistered));
}

TEST_F(DispatcherTest, ReloadStopsTheOldScheduleAndLoadsAgain) {
  DispatcherServiceImpl dispatcher(core_service_, Services());
  // Not loaded yet: a reload loads it.
  ASSERT_TRUE(dispatcher.ReloadInstance(3));
  // With no earlier schedule there is nothing to stop.
  EXPECT_TRUE(raw_.stopped.empty());
  ASSERT_TRUE(dispatcher.ReloadInstance(3));
  EXPECT_EQ(raw_.stopped, std::vector<int>{3});
  EXPECT_TRUE(raw_.scheduled.contains(3));
  // An instance the core no longer has stays stopped.
  core_.Answer("GET", "/com/v1/instance/3", 404, R"({"error":"no such instance"})");
  // The old schedule is stopped before the core is asked, so the 404 leaves the instance unloaded
  // instead of running on its old settings.
  EXPECT_FALSE(dispatcher.ReloadInstance(3));
  // One stop from the second reload and one from the third; the first had none.
  EXPECT_EQ(raw_.stopped, (std::vector<int>{3, 3}));
  EXPECT_TRUE(is(dispatcher.PerformCommand(3, "set", nullptr).error(), ErrInstanceNotRegistered));
}

TEST_F(DispatcherTest, ResultsBecomeStatesAndOutputValuesInOrder) {
  DispatcherServiceImpl dispatcher(core_service_, Services());
  ASSERT_TRUE(dispatcher.LoadInstance(1));
  for (double raw : {1.0, 2.0, 3.0}) ASSERT_TRUE(modbus_.Deliver(1, Value(1, raw)));
  // The instance task and the sender run on their own threads, so the posts arrive some time after
  // Deliver returns.
  ASSERT_TRUE(core_.WaitForRequests("POST", "/com/v1/instance/1/output-value/level", 3));
  std::vector<json> values;
  for (const auto& r : core_.Requests("POST", "/com/v1/instance/1/output-value/level")) {
    values.push_back(json::parse(r.body)["value"]);
  }
  // Raw 1, 2 and 3 doubled, in delivery order. JSON numbers compare by value, so it does not
  // matter whether 2 arrives as 2 or 2.0.
  EXPECT_EQ(values, (std::vector<json>{2, 4, 6}));
  ASSERT_TRUE(core_.WaitForRequests("PUT", "/com/v1/instance/1/state", 1));
  EXPECT_EQ(json::parse(core_.Requests("PUT", "/com/v1/instance/1/state").front().body)["newState"],
            0);
}

TEST_F(DispatcherTest, ResultsForAStoppedInstanceAreDropped) {
  DispatcherServiceImpl dispatcher(core_service_, Services());
  ASSERT_TRUE(dispatcher.LoadInstance(5));
  // Copied before the reload, which puts a new sink in its place in the recorder.
  ResultSink old;
  {
    std::lock_guard lock(http_.mu_);
    old = http_.sinks.at(5);
  }
  ASSERT_TRUE(dispatcher.ReloadInstance(5));
  // The old sink must report that it did not take the result, though the same id is loaded again.
  EXPECT_FALSE(old(Value(5, 9)));
  ASSERT_TRUE(http_.Deliver(5, Value(5, 4)));
  ASSERT_TRUE(core_.WaitForRequests("POST", "/com/v1/instance/5/output-value/level", 1));
  // Gives a wrongly accepted 9 time to show up as a second post, of 18. Without the pause the
  // count could be checked too early.
  std::this_thread::sleep_for(100ms);
  auto posted = core_.Requests("POST", "/com/v1/instance/5/output-value/level");
  ASSERT_EQ(posted.size(), 1u);
  // Only the 4 given to the new sink counts: 4 * 2 = 8.
  EXPECT_EQ(json::parse(posted.front().body)["value"], 8);
}

TEST_F(DispatcherTest, CommandsGoToTheServiceOfTheActiveConnector) {
  DispatcherServiceImpl dispatcher(core_service_, Services());
  ASSERT_TRUE(dispatcher.LoadAllInstances());
  Dynamic five = Dynamic::List{Dynamic(5.0)};
  struct Case {
    int id;
    std::string command;
    RecordingService* service;
    // The expected log of the whole service. This works because each service appears in just one
    // case.
    std::vector<RecordingService::Query> queries;
    double answer;
  } cases[] = {
      {1, "set", &modbus_, {{1, "write", "[5]"}}, 5},
      {3, "plain", &raw_, {{3, "write", "[5]"}}, 5},
      // The read answers raw = 5; the write gets [5 + 5].
      {5, "bump", &http_, {{5, "read", "[5]"}, {5, "write", "[10]"}}, 10},
  };
  for (const auto& c : cases) {
    auto answer = dispatcher.PerformCommand(c.id, c.command, five);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error().message();
    ASSERT_EQ(answer->size(), 1u);
    // For "bump" this is the answer to the write, 10, and not the 5 that was read.
    EXPECT_EQ(FormatV(answer->front().Value.Value), FormatV(Dynamic(c.answer))) << c.command;
    EXPECT_EQ(c.service->queries, c.queries) << c.command;
  }
}

TEST_F(DispatcherTest, CommandFailures) {
  DispatcherServiceImpl dispatcher(core_service_, Services());
  ASSERT_TRUE(dispatcher.LoadInstance(1));
  // Only "bump" uses this query, so the other cases fail for their own reasons.
  modbus_.failingQuery = "read";
  struct Case {
    int id;
    std::string command, message;
  } cases[] = {
      {9, "set", "instance not registered"},
      {1, "nothing", "command not found"},
      {1, "elsewhere", "unsupported connector"},
      {1, "strange", "invalid command type: sideways"},
      {1, "bump", "error performing read query: device unreachable"},
  };
  for (const auto& c : cases) {
    auto answer = dispatcher.PerformCommand(c.id, c.command, Dynamic::List{Dynamic(1.0)});
    ASSERT_FALSE(answer) << c.command;
    // The whole text is compared, so the last case also checks the prefix put before the device's
    // error.
    EXPECT_EQ(answer.error().message(), c.message);
  }
  // The failed read wrote nothing.
  for (const auto& q : modbus_.queries) EXPECT_NE(q.name, "write");
}

}  // namespace
}  // namespace zorian::tcp
