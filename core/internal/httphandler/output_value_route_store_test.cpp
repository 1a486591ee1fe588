// The local output-value route served by a real HTTP server over the real
// stores, in two gateways side by side: one whose time-series accessor
// writes asynchronously (values whose instance is in memory start on the
// server's I/O thread), and one that writes on the calling thread (every
// value on a handler thread). Each case sends the same requests to both and
// expects the same answers and the same stored results; the first gateway
// must also have taken the path from the I/O thread where it could.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/internal/httphandler/instance_handler.h"
#include "core/internal/service/app/cloudsync/vimbrel_sync_service_impl.h"
#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/internal/service/app/instances/zorian_ipc_impl.h"
#include "core/internal/storage/influx_accessor.h"
#include "core/internal/storage/instance_cache.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/httpserver/middleware.h"
#include "core/pkg/httpserver/server.h"
#include "core/pkg/loopbackclient/client.h"
#include "test/mocks/mock_vimbrel_client.h"
#include "test/support/closed_port.h"
#include "test/support/test_stores.h"

namespace zorian::httphandler {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;

// The accessor as it is, counting the writes that were started without
// holding their caller.
class CountingSeries final : public storage::TimeSeriesAccessor {
 public:
  explicit CountingSeries(storage::TimeSeriesAccessor& inner) : inner_(inner) {}

  void AddVariable(int64_t id, const std::string& name, const GenericValue& value,
                   const std::string& unit, Time time) override {
    inner_.AddVariable(id, name, value, unit, time);
  }
  bool WritesAsynchronously() const override { return inner_.WritesAsynchronously(); }
  void AddVariableAsync(int64_t id, const std::string& name, const GenericValue& value,
                        const std::string& unit, Time time, std::function<void()> done) override {
    ++asyncWrites;
    inner_.AddVariableAsync(id, name, value, unit, time, std::move(done));
  }
  std::optional<model::Variable> KnownLastVariable(int64_t id, const std::string& name) override {
    return inner_.KnownLastVariable(id, name);
  }
  Status DropDatabase() override { return inner_.DropDatabase(); }
  Result<bool> GetConnectionState() override { return inner_.GetConnectionState(); }
  Result<model::Variable> GetLastVariable(int64_t id, const std::string& name) override {
    return inner_.GetLastVariable(id, name);
  }
  Result<model::Variable> GetNearestVariable(int64_t id, const std::string& name,
                                             Time time) override {
    return inner_.GetNearestVariable(id, name, time);
  }
  void GetVariables(int64_t id, const std::string& name, std::optional<Time> from,
                    std::optional<Time> to) override {
    inner_.GetVariables(id, name, from, to);
  }
  Status InitializeDatabase() override { return inner_.InitializeDatabase(); }

  std::atomic<int> asyncWrites{0};

 private:
  storage::TimeSeriesAccessor& inner_;
};

// A meter: output value "temp" feeds variable "temp" as it is; state 1
// while it is above 20.
DeviceTemplate Meter() {
  DeviceTemplate t;
  t.TemplateUUID = "21111111-2222-4333-8444-555555555555";
  t.DeviceName = "Meter";
  t.DeviceModels = List<std::string>({"M-1"});
  DeviceOutputValue temp;
  temp.Type = "number";
  temp.Unit = "C";
  t.OutputValues["temp"] = temp;
  t.Variables["temp"] = DeviceVariable{.AggregationType = "single", .OutputValue = "temp"};
  DeviceState s;
  s.StateID = 1;
  s.Trigger.Variables = List<std::string>({"temp"});
  s.Trigger.Code = "_temp > 20";
  t.States = List<DeviceState>({s});
  return t;
}

std::string ValueBody(double value, int second) {
  return fmt::format(R"({{"value":{},"valueType":"number","timestamp":"{}"}})", value,
                     Time::FromUnix(1'760'000'000 + second).FormatRFC3339());
}

class OutputValueRouteStoreTest : public storage::testsupport::AccessorTest {
 protected:
  // One gateway: its stores' accessors, the instance service and a server
  // with the daemon's middleware and the instance routes.
  struct Gateway {
    std::unique_ptr<storage::InfluxAccessor> influx;
    std::unique_ptr<CountingSeries> series;
    std::unique_ptr<storage::InstanceCache> store;
    ovcache::OutputValueCache values;
    std::unique_ptr<service::InstanceServiceImpl> instances;
    std::unique_ptr<http::HttpServer> server;
  };

  void SetUp() override {
    AccessorTest::SetUp();
    if (HasFatalFailure()) return;
    auto ep = zorian::testing::TestInflux();
    influxDb_ = zorian::testing::UniqueName("ovroute");
    reader_ = std::make_unique<storage::InfluxAccessor>(
        storage::InfluxOptions{.url = ep.url,
                               .user = ep.user,
                               .password = ep.password,
                               .database = influxDb_,
                               .cacheLatestValues = false});
    ASSERT_TRUE(reader_->InitializeDatabase());
    daemon_ = std::make_unique<TestHttpServer>(
        [](const TestHttpRequest&, TestHttpConnection& c) { c.Respond("200 OK", "{}"); });
    cfg_.TransceiverRS485Port = daemon_->port();
    cfg_.TransceiverTCPPort = daemon_->port();
    cfg_.TransceiverDALIPort = daemon_->port();
    ipc_ = std::make_unique<service::ZorianIPCImpl>(*client_, cfg_, 3s);
    sync_ = std::make_unique<service::cloudsync::VimbrelSyncServiceImpl>(
        *db_, cloud_, service::cloudsync::VimbrelSyncServiceImpl::Options{});
    model::Device device;
    device.UUID = "dev-meter";
    device.Template = Meter();
    auto added = db_->AddDevice(device);
    ASSERT_TRUE(added) << added.error().message();
    deviceId_ = added->ID;
  }

  void TearDown() override {
    for (auto* g : {&async_, &blocking_}) {
      if (g->server) (void)g->server->Terminate();
      g->server.reset();
      g->instances.reset();
      g->influx.reset();
    }
    if (reader_) {
      EXPECT_TRUE(reader_->DropDatabase());
    }
    AccessorTest::TearDown();
  }

  // `influxUrl` empty: the test InfluxDB.
  void Start(Gateway& g, bool asyncWrites, const std::string& influxUrl = "") {
    auto ep = zorian::testing::TestInflux();
    storage::WriteBacklogOptions backlog;
    backlog.retryInterval = 50ms;
    backlog.stopFlushLimit = 100ms;
    g.influx = std::make_unique<storage::InfluxAccessor>(
        storage::InfluxOptions{.url = influxUrl.empty() ? ep.url : influxUrl,
                               .user = ep.user,
                               .password = ep.password,
                               .database = influxDb_,
                               .requestTimeout = 2s,
                               .backlog = backlog,
                               .asyncWrites = asyncWrites});
    g.series = std::make_unique<CountingSeries>(*g.influx);
    g.store = std::make_unique<storage::InstanceCache>(*db_, *db_, nullptr);
    g.instances = std::make_unique<service::InstanceServiceImpl>(service::InstanceServiceDeps{
        .dbAccessor = g.store.get(),
        .timeSeriesAccessor = g.series.get(),
        .ipcService = ipc_.get(),
        .vimbrelSyncService = sync_.get(),
        .outputValueCache = &g.values,
    });
    auto router = std::make_shared<http::Router>();
    router->Use(http::Recoverer());
    router->Use(http::StripSlashes());
    router->Use(http::SetJSONHeaders());
    router->Use(http::RequestLogger(http::RouterLogSink()));
    router->Use(http::Cors());
    router->Use(http::LoopbackOnlyUnder("/com/v1"));
    auto& local = router->Route("/com/v1");
    local.Use(http::LoopbackOnly());
    RegisterInstanceRoutes(local.Route("/instance"), router->Route("/api/v1").Route("/instance"),
                           *g.instances);
    g.server = http::NewHttpServer({.address = "127.0.0.1"}, router);
    auto started = g.server->Start();
    ASSERT_TRUE(started) << started.error().message();
  }

  int32_t NewInstance(Gateway& g) {
    auto made = g.instances->CreateInstance(service::InstanceCreateRequestDTO{
        .DeviceID = deviceId_, .Name = "Hall", .ModelName = "M-1", .ConnectorType = "tcpRaw"});
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }

  struct Answer {
    int status = 0;
    std::string body;
    bool operator==(const Answer&) const = default;
  };
  friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << a.status << " " << a.body;
  }

  Answer Send(Gateway& g, const std::string& target, const std::string& body) {
    loopback::Request r;
    r.method = "POST";
    r.host = "127.0.0.1";
    r.port = g.server->Port();
    r.target = target;
    r.body = body;
    r.timeout = 10s;
    auto res = client_->Do(r);
    EXPECT_TRUE(res) << res.error().message();
    return res ? Answer{res->status, res->body} : Answer{};
  }

  int32_t StoredState(int32_t id) {
    auto i = db_->GetInstanceByID(id);
    return i ? i->StateID : -100;
  }

  std::string StoredValue(int32_t id) {
    auto last = reader_->GetLastVariable(id, "temp");
    if (!last) return "error: " + last.error().message();
    return last->Date.IsZero() ? "none" : FormatV(last->Value);
  }

  std::string influxDb_;
  std::unique_ptr<storage::InfluxAccessor> reader_;
  std::unique_ptr<TestHttpServer> daemon_;
  config::Configuration cfg_;
  std::unique_ptr<loopback::Client> client_ = loopback::NewClient();
  std::unique_ptr<service::ZorianIPCImpl> ipc_;
  ::testing::NiceMock<zorian::testing::MockVimbrelClient> cloud_;
  std::unique_ptr<service::cloudsync::VimbrelSyncServiceImpl> sync_;
  int32_t deviceId_ = 0;
  Gateway async_, blocking_;
};

struct Step {
  double value;
  // The answer both gateways give.
  int status = 200;
  std::string body = "{}";
};

TEST_F(OutputValueRouteStoreTest, SameAnswersAndResultsOnEitherPath) {
  Start(async_, true);
  Start(blocking_, false);
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int32_t state;        // stored afterwards
    std::string stored;   // the newest stored value afterwards
    int fromTheIoThread;  // values the asynchronous gateway wrote without a handler thread
  } cases[] = {
      // The first value reads the instance from the store: a handler thread.
      {"first value, nothing in memory", {{10}}, 0, "10", 0},
      {"instance and latest value in memory", {{10}, {11}, {12}}, 0, "12", 2},
      {"a state change is written to the store", {{10}, {25}}, 1, "25", 1},
      // The state's write drops the instance from memory: the value after
      // it reads the store again.
      {"and back", {{10}, {25}, {12}}, 0, "12", 1},
      {"state unchanged while above", {{25}, {26}, {27}}, 1, "27", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* g : {&async_, &blocking_}) {
      SCOPED_TRACE(g == &async_ ? "asynchronous writes" : "blocking writes");
      const int32_t id = NewInstance(*g);
      const int before = g->series->asyncWrites.load();
      int second = 0;
      for (const auto& step : c.steps) {
        Answer got = Send(*g, fmt::format("/com/v1/instance/{}/output-value/temp", id),
                          ValueBody(step.value, ++second));
        EXPECT_EQ(got, (Answer{step.status, step.body}));
        // Answered once stored: the value is there at once.
        EXPECT_EQ(StoredValue(id),
                  FormatV(Dynamic(static_cast<double>(static_cast<float>(step.value)))));
      }
      EXPECT_EQ(StoredState(id), c.state);
      EXPECT_EQ(StoredValue(id), c.stored);
      EXPECT_EQ(g->series->asyncWrites.load() - before, g == &async_ ? c.fromTheIoThread : 0);
    }
  }
}

TEST_F(OutputValueRouteStoreTest, RefusalsAreTheSameOnEitherPath) {
  Start(async_, true);
  Start(blocking_, false);
  struct Case {
    std::string name, target, body;
    int status;
    std::string error;  // part of the body
  } cases[] = {
      {"unknown instance", "/com/v1/instance/987654/output-value/temp", ValueBody(1, 1), 500,
       "no rows"},
      {"not a number", "/com/v1/instance/{}/output-value/temp",
       R"({"value":"x","valueType":"number"})", 400,
       "value is not a number while valueType is number"},
      {"not JSON", "/com/v1/instance/{}/output-value/temp", "{", 400, "\"statusCode\":400"},
      {"bad id", "/com/v1/instance/x/output-value/temp", ValueBody(1, 1), 400,
       "\"statusCode\":400"},
  };
  std::map<Gateway*, int32_t> ids;
  for (auto* g : {&async_, &blocking_}) {
    ids[g] = NewInstance(*g);
    // The instance is in memory from here on.
    EXPECT_EQ(
        Send(*g, fmt::format("/com/v1/instance/{}/output-value/temp", ids[g]), ValueBody(1, 1))
            .status,
        200);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send(async_, fmt::format(fmt::runtime(c.target), ids[&async_]), c.body);
    Answer b = Send(blocking_, fmt::format(fmt::runtime(c.target), ids[&blocking_]), c.body);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.error), std::string::npos) << a.body;
  }
}

TEST_F(OutputValueRouteStoreTest, TimeSeriesStoreAwayIsAnsweredAsBefore) {
  // Nothing listens where the time-series store should be: each value is
  // held back and still acknowledged, on either path, and the state falls
  // back to 0 since no latest value can be read.
  const std::string away = fmt::format("http://127.0.0.1:{}", zorian::testing::ClosedPort());
  Start(async_, true, away);
  Start(blocking_, false, away);
  for (auto* g : {&async_, &blocking_}) {
    SCOPED_TRACE(g == &async_ ? "asynchronous writes" : "blocking writes");
    const int32_t id = NewInstance(*g);
    ASSERT_TRUE(g->store->UpdateInstanceState(id, 1));
    const std::string target = fmt::format("/com/v1/instance/{}/output-value/temp", id);
    // The first write fails and starts the backlog; later ones join it.
    for (int second = 1; second <= 3; ++second)
      EXPECT_EQ(Send(*g, target, ValueBody(30, second)), (Answer{200, "{}"}));
    EXPECT_EQ(StoredState(id), 0);
    EXPECT_EQ(StoredValue(id), "none");
    // The first value's state change dropped the instance from memory, the
    // second read it again; the third started from the I/O thread and
    // joined the backlog without a write.
    EXPECT_EQ(g->series->asyncWrites.load(), g == &async_ ? 1 : 0);
  }
}

}  // namespace
}  // namespace zorian::httphandler
