// The core daemon under a steady load of output values, as a transceiver
// posts them, while its stores fail: InfluxDB restarted, MariaDB restarted,
// the daemon itself killed and started again. Every value the daemon
// answered with 200 must be in InfluxDB afterwards. Each test runs on private
// servers of its own, since it stops them.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/httpclient/test_http_server.h"
#include "test/e2e/core_daemon_fixture.h"
#include "test/support/private_stores.h"
#include "test/support/test_stores.h"
#include "core/pkg/utils/files.h"

namespace zorian::testing {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using nlohmann::json;

// Value i is the number i, stamped i milliseconds after midnight of
// 2026-01-01 (UTC), so every value is a point of its own.
constexpr int64_t kBaseMillis = 1767225600000;
constexpr double kValuesPerSecond = 200;

std::string timestampOf(int64_t i) {
  char text[40];
  std::snprintf(text, sizeof text, "2026-01-01T%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(i / 3600000), static_cast<long long>(i / 60000 % 60),
                static_cast<long long>(i / 1000 % 60), static_cast<long long>(i % 1000));
  return text;
}

// Posts values of one output value at a steady rate on a thread of its own and
// records every answer (status 0: none).
class ValueLoad {
 public:
  struct Answer {
    int64_t index;
    int status;
    Clock::time_point sent;
    Clock::time_point answered;
  };

  ValueLoad(std::string url, int64_t firstIndex) : url_(std::move(url)), next_(firstIndex) {
    thread_ = std::thread([this] { run(); });
  }
  ~ValueLoad() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Answer> Answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }
  int64_t Next() const { return next_; }
  // Waits (bounded) until `n` more values were answered with `status`.
  bool WaitForAnswers(int status, size_t n, std::chrono::seconds limit = 30s) const {
    auto deadline = Clock::now() + limit;
    const size_t target = count(status) + n;
    while (Clock::now() < deadline) {
      if (count(status) >= target) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  size_t count(int status) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& a : answers_) n += a.status == status;
    return n;
  }

  void run() {
    auto client = httpclient::NewClient({.timeout = 30s, .connectTimeout = 2s});
    const auto step = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1 / kValuesPerSecond));
    auto due = Clock::now();
    while (!stop_) {
      const int64_t i = next_++;
      httpclient::Request request{.method = "POST", .url = url_};
      request.SetJsonBody(
          json{{"value", i}, {"valueType", "number"}, {"timestamp", timestampOf(i)}}.dump());
      const auto sent = Clock::now();
      auto answer = client->Do(request);
      const int status = answer ? answer->statusCode : 0;
      {
        std::lock_guard lock(mu_);
        answers_.push_back({i, status, sent, Clock::now()});
      }
      due += step;
      if (status == 0) due = Clock::now() + 50ms;  // no daemon: do not spin
      std::this_thread::sleep_until(due);
    }
  }

  const std::string url_;
  std::atomic<int64_t> next_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Answer> answers_;
  std::thread thread_;
};

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

::testing::AssertionResult succeeded(const Status& st) {
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().message();
}

class CoreDaemonFaultTest : public CoreDaemonFixture {
 protected:
  void SetUp() override {
    stores_ = std::make_unique<PrivateStores>();
    rs485_ = std::make_unique<TestHttpServer>(
        [](const TestHttpRequest&, TestHttpConnection& c) { c.Respond("200 OK", "{}"); });
  }
  void TearDown() override {
    CoreDaemonFixture::TearDown();
    stores_.reset();
  }

  // The daemon on the private stores.
  void start(const std::string& dbName = "", const std::string& influxDbName = "") {
    StartDaemon({.storesEnv = stores_->Env(),
                 .environment = {{"ZORIAN_TRANSCEIVERRS485PORT", std::to_string(rs485_->port())}},
                 .logLevel = 4,
                 .dbName = dbName,
                 .influxDbName = influxDbName});
  }

  // A meter on an RS485 bus, set up over the user API. Its output value
  // "energy" is stored as it comes as the variable "energy".
  void createMeter() {
    std::string token = Login();
    ASSERT_FALSE(token.empty());
    json document = parse(
        utils::ReadFile(SourceDir() + "/test/fixtures/templates/rs485_meter.json").value_or(""));
    ASSERT_TRUE(document.is_object());
    document["general"] = json::object();
    document["vendor"] = json::object();
    auto device = Call("POST", "/api/v1/device/from-json", document.dump(), token);
    ASSERT_EQ(device.statusCode, 200) << device.body;
    const int deviceId = parse(device.body)["deviceId"].get<int>();
    ASSERT_EQ(Call("POST", "/api/v1/device/" + std::to_string(deviceId) + "/commit", "", token)
                  .statusCode,
              200);
    auto bus = Call(
        "POST", "/api/v1/hardware-bus",
        R"({"name":"Line 1","type":"rs485","properties":{"address":0,"portPath":"ttyUSB0","baud":19200,)"
        R"("parity":"even","data":8,"stop":1,"terminator":true,"protocol":"modbusRTU","swapAB":false}})",
        token);
    ASSERT_EQ(bus.statusCode, 201) << bus.body;
    json buses = parse(Call("GET", "/com/v1/hw-interface?interfaceType=rs485").body);
    ASSERT_TRUE(buses.is_array() && buses.size() == 1) << buses.dump();
    ASSERT_EQ(Call("POST", "/api/v1/section", R"({"name":"Ground floor"})", token).statusCode, 201);
    json sections = parse(Call("GET", "/api/v1/section", "", token).body);
    ASSERT_TRUE(sections.is_array() && sections.size() == 1) << sections.dump();
    ASSERT_EQ(Call("POST", "/api/v1/room",
                   json{{"name", "Plant room"}, {"sectionId", sections[0]["id"]}}.dump(), token)
                  .statusCode,
              201);
    sections = parse(Call("GET", "/api/v1/section", "", token).body);
    auto made = Call("POST", "/api/v1/instance/create",
                     MeterInstanceRequest(deviceId, buses[0]["id"].get<int>(),
                                          sections[0]["rooms"][0]["id"].get<int>()),
                     token);
    ASSERT_EQ(made.statusCode, 200) << made.body;
    instanceId_ = parse(made.body)["general"]["instanceId"].get<int>();
  }

  std::unique_ptr<ValueLoad> startLoad(int64_t firstIndex = 0) {
    return std::make_unique<ValueLoad>(
        BaseUrl() + "/com/v1/instance/" + std::to_string(instanceId_) + "/output-value/energy",
        firstIndex);
  }

  // The stored "energy" points of the meter: value by index.
  std::map<int64_t, double> stored() {
    auto influx = stores_->Influx();
    auto client = httpclient::NewClient({.timeout = 20s});
    std::string q = "SELECT \"variableValue\" FROM \"variable\" WHERE \"instanceID\" = '" +
                    std::to_string(instanceId_) + "' AND \"variableName\" = 'energy'";
    httpclient::Request query{
        .method = "GET",
        .url = influx.url + "/query?epoch=ms&db=" + httpclient::QueryEscape(InfluxDbName()) +
               "&q=" + httpclient::QueryEscape(q)};
    query.basicAuth = httpclient::BasicAuth{influx.user, influx.password};
    std::map<int64_t, double> points;
    auto answer = client->Do(query);
    if (!answer || answer->statusCode != 200) {
      ADD_FAILURE() << "query: " << (answer ? answer->body : answer.error().message());
      return points;
    }
    json series = parse(answer->body)["results"][0]["series"];
    if (!series.is_array()) return points;
    for (const auto& row : series[0]["values"])
      points[row[0].get<int64_t>() - kBaseMillis] = row[1].get<double>();
    return points;
  }

  // The values answered with 200 that InfluxDB does not hold (or holds with
  // another value), as text; empty when all are there.
  std::string missing(const std::vector<ValueLoad::Answer>& answers) {
    auto points = stored();
    std::string out;
    size_t n = 0;
    for (const auto& a : answers) {
      if (a.status != 200) continue;
      auto it = points.find(a.index);
      if (it != points.end() && it->second == static_cast<double>(a.index)) continue;
      if (++n <= 20) out += " " + std::to_string(a.index);
    }
    return n ? std::to_string(n) + " values answered 200 are not stored:" + out : "";
  }

  // Waits (bounded) until every value answered with 200 is stored.
  std::string waitStored(const std::vector<ValueLoad::Answer>& answers,
                         std::chrono::seconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    std::string gap = missing(answers);
    while (!gap.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      gap = missing(answers);
    }
    return gap;
  }

  static size_t count(const std::vector<ValueLoad::Answer>& answers, int status) {
    size_t n = 0;
    for (const auto& a : answers) n += a.status == status;
    return n;
  }

  std::unique_ptr<PrivateStores> stores_;
  std::unique_ptr<TestHttpServer> rs485_;
  int instanceId_ = 0;
};

// InfluxDB stops and starts again while values keep coming. The answers stay
// 200 throughout (a write failure never reaches the caller), and every one of
// those values is stored once InfluxDB is back: none is lost in the outage.
TEST_F(CoreDaemonFaultTest, InfluxDbRestartLosesNoAcknowledgedValue) {
  start();
  ASSERT_TRUE(WaitHealthy());
  ASSERT_NO_FATAL_FAILURE(createMeter());
  auto load = startLoad();
  ASSERT_TRUE(load->WaitForAnswers(200, 100));

  ASSERT_TRUE(succeeded(stores_->Stop(PrivateStores::Server::InfluxDb)));
  const auto downFrom = Clock::now();
  ASSERT_TRUE(load->WaitForAnswers(200, 200));
  const auto downUntil = Clock::now();
  ASSERT_TRUE(succeeded(stores_->Start(PrivateStores::Server::InfluxDb)));
  ASSERT_TRUE(load->WaitForAnswers(200, 200));
  load->Stop();

  auto answers = load->Answers();
  size_t duringOutage = 0;
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200) << "value " << a.index;
    duringOutage += a.sent >= downFrom && a.answered <= downUntil;
  }
  // About 200 were sent while InfluxDB was away; the one under way when it
  // went is not counted.
  EXPECT_GE(duringOutage, 150u);
  std::string gap = waitStored(answers);
  EXPECT_TRUE(gap.empty()) << gap;
  EXPECT_TRUE(Running());
  EXPECT_EQ(Stop(SIGTERM), 0);
}

// MariaDB stops and starts again while values keep coming. While it is away
// the daemon answers 500 (it cannot read the instance); once it is back the
// same daemon process answers 200 again, and every value answered 200 is
// stored.
TEST_F(CoreDaemonFaultTest, MariaDbOutageAnswers500AndRecoversWithoutARestart) {
  start();
  ASSERT_TRUE(WaitHealthy());
  ASSERT_NO_FATAL_FAILURE(createMeter());
  const pid_t pid = Pid();
  auto load = startLoad();
  ASSERT_TRUE(load->WaitForAnswers(200, 100));

  ASSERT_TRUE(succeeded(stores_->Stop(PrivateStores::Server::MariaDb)));
  const auto downFrom = Clock::now();
  ASSERT_TRUE(load->WaitForAnswers(500, 50));
  const auto downUntil = Clock::now();
  ASSERT_TRUE(succeeded(stores_->Start(PrivateStores::Server::MariaDb)));
  ASSERT_TRUE(load->WaitForAnswers(200, 100)) << "no recovery after MariaDB came back";
  load->Stop();

  auto answers = load->Answers();
  for (const auto& a : answers) {
    if (a.sent >= downFrom && a.answered <= downUntil) {
      EXPECT_EQ(a.status, 500) << "value " << a.index;
    }
    EXPECT_TRUE(a.status == 200 || a.status == 500) << "value " << a.index << ": " << a.status;
  }
  EXPECT_TRUE(Running());
  EXPECT_EQ(Pid(), pid);
  std::string gap = waitStored(answers);
  EXPECT_TRUE(gap.empty()) << gap;
  EXPECT_EQ(Stop(SIGTERM), 0);
}

// The daemon is killed (SIGKILL, no shutdown) while values keep coming and
// InfluxDB is up: every value answered 200 before the kill is already stored,
// without waiting, since the daemon answers only after the write was made.
// Started again on the same databases, it takes values again and stores them.
TEST_F(CoreDaemonFaultTest, KilledCoreHasStoredEveryAcknowledgedValueAndStartsAgain) {
  start();
  ASSERT_TRUE(WaitHealthy());
  ASSERT_NO_FATAL_FAILURE(createMeter());
  const std::string dbName = DbName(), influxDbName = InfluxDbName();
  auto load = startLoad();
  ASSERT_TRUE(load->WaitForAnswers(200, 300));

  Signal(SIGKILL);
  auto end = WaitExit(10s);
  EXPECT_EQ(end.signal, SIGKILL) << end;
  load->Stop();
  auto beforeKill = load->Answers();
  EXPECT_GE(count(beforeKill, 200), 300u);
  std::string gap = missing(beforeKill);  // at once: nothing may still be on its way
  EXPECT_TRUE(gap.empty()) << gap;

  Discard();
  start(dbName, influxDbName);
  ASSERT_TRUE(WaitHealthy());
  auto again = startLoad(load->Next());
  ASSERT_TRUE(again->WaitForAnswers(200, 200));
  again->Stop();
  auto afterRestart = again->Answers();
  gap = waitStored(afterRestart);
  EXPECT_TRUE(gap.empty()) << gap;
  EXPECT_EQ(Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace zorian::testing
