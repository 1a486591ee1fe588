// InfluxAccessor against the private InfluxDB 1.x of the test fixture. Points
// are checked twice: through the accessor and through raw /query answers of
// the server, so a fault shared by writer and reader cannot hide.

#include "core/internal/storage/influx_accessor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/pkg/httpclient/test_http_server.h"
#include "test/support/captured_log.h"
#include "test/support/test_stores.h"

namespace zorian::storage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Time at(const char* rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

// Raw access to the server, independent of the accessor.
class RawInflux {
 public:
  RawInflux()
      : endpoint_(testing::TestInflux()), client_(httpclient::NewClient({.timeout = 20s})) {}

  json Query(const std::string& db, const std::string& q, const std::string& method = "GET") {
    std::string url = endpoint_.url + "/query?epoch=ms&q=" + httpclient::QueryEscape(q);
    if (!db.empty()) url += "&db=" + httpclient::QueryEscape(db);
    auto res =
        client_->Do({.method = method,
                     .url = url,
                     .basicAuth = httpclient::BasicAuth{endpoint_.user, endpoint_.password}});
    EXPECT_TRUE(res) << res.error().message();
    if (!res) return json();
    EXPECT_EQ(res->statusCode, 200) << res->body;
    return json::parse(res->body);
  }

  // Every row of `SELECT *` as an object keyed by column name.
  std::vector<json> Rows(const std::string& db, const std::string& q) {
    json doc = Query(db, q);
    std::vector<json> rows;
    const json& result = doc["results"][0];
    EXPECT_FALSE(result.contains("error")) << result.dump();
    if (!result.contains("series")) return rows;
    for (const auto& series : result["series"]) {
      for (const auto& values : series["values"]) {
        json row = json::object();
        for (size_t i = 0; i < series["columns"].size(); ++i)
          row[series["columns"][i].get<std::string>()] = values[i];
        rows.push_back(row);
      }
    }
    return rows;
  }

  bool DatabaseExists(const std::string& name) {
    json doc = Query("", "SHOW DATABASES");
    const json& result = doc["results"][0];
    if (!result.contains("series")) return false;
    for (const auto& v : result["series"][0]["values"])
      if (v[0] == name) return true;
    return false;
  }

  const testing::InfluxEndpoint& endpoint() const { return endpoint_; }

 private:
  testing::InfluxEndpoint endpoint_;
  std::unique_ptr<httpclient::Client> client_;
};

class InfluxAccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::UniqueName("influx");
    accessor_ = std::make_unique<InfluxAccessor>(options(db_));
    ASSERT_TRUE(accessor_->InitializeDatabase());
  }
  void TearDown() override {
    if (accessor_) {
      EXPECT_TRUE(accessor_->DropDatabase());
    }
  }

  InfluxOptions options(const std::string& db) {
    return {.url = raw_.endpoint().url,
            .user = raw_.endpoint().user,
            .password = raw_.endpoint().password,
            .database = db,
            .retention = "autogen",
            .backlog = {.stopFlushLimit = 100ms}};
  }

  std::vector<json> rows(const std::string& where = "") {
    return raw_.Rows(db_, "SELECT * FROM \"variable\"" + where + " ORDER BY time ASC");
  }

  // AddVariable is synchronous on success; failures would appear in the log.
  void add(int64_t instance, const std::string& name, GenericValue value, const std::string& unit,
           Time time) {
    accessor_->AddVariable(instance, name, value, unit, time);
  }

  RawInflux raw_;
  std::string db_;
  std::unique_ptr<InfluxAccessor> accessor_;
};

TEST_F(InfluxAccessorTest, FixturePointIsStoredAndReadBackExactly) {
  const Time when = at("2024-01-02T10:00:00.123Z");
  add(12, "temperature", {Dynamic(21.5f), "number"}, "degC", when);

  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const json& row = stored[0];
  EXPECT_EQ(row["time"], when.UnixMillis());
  EXPECT_EQ(row["instanceID"], "12");
  EXPECT_EQ(row["variableName"], "temperature");
  EXPECT_EQ(row["unit"], "degC");
  EXPECT_EQ(row["valueType"], "number");
  EXPECT_EQ(row["variableValue"], 21.5);

  auto last = accessor_->GetLastVariable(12, "temperature");
  ASSERT_TRUE(last) << last.error().message();
  model::Variable expected{Dynamic(21.5), "number", "temperature", "degC", when};
  EXPECT_EQ(*last, expected);
  EXPECT_TRUE(last->Value.holds<double>());  // numbers come back as 64-bit floats

  auto nearest = accessor_->GetNearestVariable(12, "temperature", at("2024-01-02T10:00:00.900Z"));
  ASSERT_TRUE(nearest) << nearest.error().message();
  EXPECT_EQ(*nearest, expected);
}

TEST_F(InfluxAccessorTest, WithoutUnitNoUnitTagIsWritten) {
  add(5, "level", {Dynamic(3.0), "number"}, "", at("2024-01-02T10:00:00Z"));
  auto tagKeys = raw_.Query(db_, "SHOW TAG KEYS FROM \"variable\"");
  std::string keys = tagKeys["results"][0]["series"][0]["values"].dump();
  EXPECT_EQ(keys.find("unit"), std::string::npos) << keys;
  EXPECT_NE(keys.find("variableName"), std::string::npos) << keys;

  auto last = accessor_->GetLastVariable(5, "level");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Unit, "");
  EXPECT_EQ(last->Value, Dynamic(3.0));
}

TEST_F(InfluxAccessorTest, NothingStoredGivesTheEmptyVariable) {
  add(1, "other", {Dynamic(1.0), "number"}, "", at("2024-01-02T10:00:00Z"));
  struct Case {
    std::string name;
    int64_t instance;
    std::string variable;
  } cases[] = {
      {"name never written", 1, "never"}, {"other instance", 2, "other"}, {"empty name", 1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto last = accessor_->GetLastVariable(c.instance, c.variable);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(*last, model::Variable{});
    EXPECT_TRUE(last->Date.IsZero());
    auto nearest =
        accessor_->GetNearestVariable(c.instance, c.variable, at("2020-01-01T00:00:00Z"));
    ASSERT_TRUE(nearest) << nearest.error().message();
    EXPECT_EQ(*nearest, model::Variable{});
  }
}

TEST_F(InfluxAccessorTest, NearestVariable) {
  add(3, "power", {Dynamic(10.0), "number"}, "W", at("2024-03-01T12:00:00.250Z"));
  add(3, "power", {Dynamic(20.0), "number"}, "W", at("2024-03-01T12:00:10Z"));
  struct Case {
    std::string name;
    const char* time;
    std::optional<double> expected;  // none: the empty Variable
  } cases[] = {
      {"before the first", "2024-03-01T11:00:00Z", 10.0},
      {"same second as the first, later fraction", "2024-03-01T12:00:00.900Z", 10.0},
      {"between the two", "2024-03-01T12:00:05Z", 20.0},
      {"exactly the second", "2024-03-01T12:00:10Z", 20.0},
      {"within the last second", "2024-03-01T12:00:10.500Z", 20.0},
      {"after the last", "2024-03-01T12:00:11Z", std::nullopt},
      {"zone offset", "2024-03-01T13:00:05+01:00", 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = accessor_->GetNearestVariable(3, "power", at(c.time));
    ASSERT_TRUE(v) << v.error().message();
    if (c.expected) {
      EXPECT_EQ(v->Value, Dynamic(*c.expected));
      EXPECT_EQ(v->Unit, "W");
      EXPECT_EQ(v->Name, "power");
    } else {
      EXPECT_EQ(*v, model::Variable{});
    }
  }
}

TEST_F(InfluxAccessorTest, LastVariableIsTheNewestAcrossSeries) {
  // Different units and value types make different series; the newest point wins.
  add(4, "mode", {Dynamic(1.0), "number"}, "a", at("2024-01-01T00:00:03Z"));
  add(4, "mode", {Dynamic("auto"), "string"}, "", at("2024-01-01T00:00:05Z"));
  add(4, "mode", {Dynamic(2.0), "number"}, "b", at("2024-01-01T00:00:04Z"));
  auto last = accessor_->GetLastVariable(4, "mode");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(*last,
            (model::Variable{Dynamic("auto"), "string", "mode", "", at("2024-01-01T00:00:05Z")}));
}

TEST_F(InfluxAccessorTest, PointsInTheFutureAreNotTheLatest) {
  Time now = Time::Now();
  add(6, "t", {Dynamic(1.0), "number"}, "", now.Add(-1h));
  add(6, "t", {Dynamic(2.0), "number"}, "", now.Add(24h));
  auto last = accessor_->GetLastVariable(6, "t");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Value, Dynamic(1.0));
}

TEST_F(InfluxAccessorTest, MixedValueTypesAreAllKept) {
  struct Case {
    const char* time;
    GenericValue value;
    Dynamic readBack;
  } cases[] = {
      {"2024-05-06T08:00:00Z", {Dynamic(21.5), "number"}, Dynamic(21.5)},
      {"2024-05-06T08:01:00Z", {Dynamic("overheated"), "string"}, Dynamic("overheated")},
      {"2024-05-06T08:02:00Z", {Dynamic(true), "bool"}, Dynamic(true)},
      {"2024-05-06T08:03:00Z", {Dynamic(Dynamic::List{1.0, 2.5}), "[]number"}, Dynamic("[1 2.5]")},
      {"2024-05-06T08:04:00Z",
       {Dynamic(Dynamic::List{Dynamic("a"), Dynamic("b c")}), "[]string"},
       Dynamic("[a b c]")},
      {"2024-05-06T08:05:00Z", {Dynamic(-3.25), "number"}, Dynamic(-3.25)},
      {"2024-05-06T08:06:00Z", {Dynamic(false), "bool"}, Dynamic(false)},
      {"2024-05-06T08:07:00Z", {Dynamic(""), "string"}, Dynamic("")},
  };
  testing::CapturedLog logs;
  for (const auto& c : cases) add(9, "state", c.value, "", at(c.time));
  EXPECT_EQ(logs.Count("influx error"), 0) << logs.Text();

  auto stored = rows();
  ASSERT_EQ(stored.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.time);
    EXPECT_EQ(stored[i]["valueType"], c.value.ValueType);
    auto v = accessor_->GetNearestVariable(9, "state", at(c.time));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Value, c.readBack);
    EXPECT_EQ(v->ValueType, c.value.ValueType);
    EXPECT_EQ(v->Date, at(c.time));
  }
  auto last = accessor_->GetLastVariable(9, "state");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Value, Dynamic(""));
}

TEST_F(InfluxAccessorTest, NumbersRoundTrip) {
  const double numbers[] = {0.0,
                            -0.5,
                            1e+300,
                            1e-07,
                            123456789.125,
                            0.10000000149011612,
                            -2.2250738585072014e-308,
                            9007199254740993.0,
                            42.0};
  Time base = at("2024-02-01T00:00:00Z");
  for (size_t i = 0; i < std::size(numbers); ++i)
    add(8, "n" + std::to_string(i), {Dynamic(numbers[i]), "number"}, "", base);
  for (size_t i = 0; i < std::size(numbers); ++i) {
    SCOPED_TRACE(numbers[i]);
    auto v = accessor_->GetLastVariable(8, "n" + std::to_string(i));
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(v->Value.holds<double>()) << FormatV(v->Value);
    EXPECT_EQ(v->Value.get<double>(), numbers[i]);
  }
}

TEST_F(InfluxAccessorTest, HostileNamesAndUnitsAreStoredAndMatchedExactly) {
  // A point for an unrelated variable that an injected condition would find.
  add(21, "secret", {Dynamic(666.0), "number"}, "", at("2024-01-01T00:00:00Z"));
  const std::string names[] = {
      "with space",
      "a,b",
      "a=b",
      "quote\"d",
      "it's",
      "back\\slash",
      "x' OR '1'='1",
      "x\" OR \"1\"=\"1",
      "x' OR 1=1 -- ",
      "$variableName",
      "Temperatür °C",
      "tab\there",
      "' OR variableName =~ /.*/ --",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string unit = "u " + name;
    add(21, name, {Dynamic(1.5), "number"}, unit, at("2024-01-01T00:00:01Z"));
    auto v = accessor_->GetLastVariable(21, name);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Name, name);
    EXPECT_EQ(v->Unit, unit);
    EXPECT_EQ(v->Value, Dynamic(1.5));
    auto n = accessor_->GetNearestVariable(21, name, at("2024-01-01T00:00:00Z"));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->Value, Dynamic(1.5));

    // Through the server itself: exactly one point carries this name and unit.
    int matches = 0;
    for (const auto& row : rows())
      if (row["variableName"] == name && row["unit"] == unit) ++matches;
    EXPECT_EQ(matches, 1);
  }
  // An injection attempt that found nothing of its own must not reach "secret".
  auto injected = accessor_->GetLastVariable(21, "nothing' OR '1'='1");
  ASSERT_TRUE(injected);
  EXPECT_EQ(*injected, model::Variable{});
  auto injectedId = accessor_->GetLastVariable(-1, "secret");
  ASSERT_TRUE(injectedId);
  EXPECT_EQ(*injectedId, model::Variable{});
}

TEST_F(InfluxAccessorTest, UnrepresentableNamesAreLoggedNotStored) {
  testing::CapturedLog logs;
  add(22, "trailing\\", {Dynamic(1.0), "number"}, "", at("2024-01-01T00:00:00Z"));
  add(22, "two\nlines", {Dynamic(1.0), "number"}, "", at("2024-01-01T00:00:00Z"));
  add(22, "nan", {Dynamic(std::nan("")), "number"}, "", at("2024-01-01T00:00:00Z"));
  EXPECT_TRUE(logs.WaitFor("influx error: ", 3)) << logs.Text();
  EXPECT_TRUE(rows().empty());
}

TEST_F(InfluxAccessorTest, InitializeDatabaseTwiceSucceedsAndDropRemovesIt) {
  EXPECT_TRUE(raw_.DatabaseExists(db_));
  auto again = accessor_->InitializeDatabase();
  EXPECT_TRUE(again) << again.error().message();
  add(1, "x", {Dynamic(1.0), "number"}, "", at("2024-01-01T00:00:00Z"));
  ASSERT_EQ(rows().size(), 1u);

  ASSERT_TRUE(accessor_->DropDatabase());
  EXPECT_FALSE(raw_.DatabaseExists(db_));
  // A query error arrives inside a 200 answer and is returned, with no value.
  auto last = accessor_->GetLastVariable(1, "x");
  ASSERT_FALSE(last);
  EXPECT_NE(last.error().message().find("database not found"), std::string::npos)
      << last.error().message();

  ASSERT_TRUE(accessor_->InitializeDatabase());
  EXPECT_TRUE(rows().empty());
}

TEST_F(InfluxAccessorTest, InitializeLogsTheAddressWithoutCredentials) {
  testing::CapturedLog logs;
  ASSERT_TRUE(accessor_->InitializeDatabase());
  std::string text = logs.Text();
  EXPECT_NE(text.find("influx create db url: " + raw_.endpoint().url +
                      "/query?q=CREATE%20DATABASE%20%22" + db_ + "%22"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(raw_.endpoint().password), std::string::npos);
}

TEST_F(InfluxAccessorTest, HostileDatabaseNameCannotReachAnotherDatabase) {
  add(1, "keep", {Dynamic(1.0), "number"}, "", at("2024-01-01T00:00:00Z"));
  std::string hostile = "x\"; DROP DATABASE \"" + db_;
  InfluxAccessor other(options(hostile));
  (void)other.InitializeDatabase();  // refused or created under the odd name: either way harmless
  (void)other.DropDatabase();
  EXPECT_TRUE(raw_.DatabaseExists(db_));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(InfluxAccessorTest, WritesGoToTheConfiguredRetentionPolicy) {
  raw_.Query(db_,
             "CREATE RETENTION POLICY \"week\" ON " + influx::QuoteIdentifier(db_) +
                 " DURATION 7d REPLICATION 1",
             "POST");
  struct Case {
    std::string retention;
    std::string from;  // where the point must be found; empty: nowhere
  } cases[] = {
      {"week", "\"week\".\"variable\""}, {"", "\"autogen\".\"variable\""}, {"nosuchpolicy", ""}};
  int instance = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retention);
    testing::CapturedLog logs;
    auto opts = options(db_);
    opts.retention = c.retention;
    InfluxAccessor accessor(opts);
    accessor.AddVariable(++instance, "x", {Dynamic(1.0), "number"}, "", Time::Now().Add(-1min));
    if (c.from.empty()) {
      EXPECT_TRUE(logs.WaitFor("influx error: ")) << logs.Text();
      continue;
    }
    auto found = raw_.Rows(db_, "SELECT * FROM " + c.from + " WHERE \"instanceID\" = '" +
                                    std::to_string(instance) + "'");
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(logs.Count("influx error"), 0) << logs.Text();
  }
}

TEST_F(InfluxAccessorTest, ConnectionState) {
  auto state = accessor_->GetConnectionState();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(*state);
}

TEST_F(InfluxAccessorTest, WrongPasswordFailsEveryOperation) {
  auto opts = options(db_);
  opts.password = "wrong";
  InfluxAccessor bad(opts);
  auto init = bad.InitializeDatabase();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message().rfind("error response: ", 0), 0u) << init.error().message();
  EXPECT_EQ(init.error().message().find("wrong"), std::string::npos);
  EXPECT_FALSE(bad.GetLastVariable(1, "x"));

  testing::CapturedLog logs;
  bad.AddVariable(1, "x", {Dynamic(1.0), "number"}, "", at("2024-01-01T00:00:00Z"));
  EXPECT_TRUE(logs.WaitFor("influx error: 401 Unauthorized")) << logs.Text();
  EXPECT_TRUE(rows().empty());
}

TEST_F(InfluxAccessorTest, ConcurrentWritesAreAllStored) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        add(100 + t, "v", {Dynamic(double(i)), "number"}, "",
            at("2024-01-01T00:00:00Z").Add(std::chrono::seconds(i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(rows().size(), 200u);
  for (int t = 0; t < 8; ++t) {
    auto v = accessor_->GetLastVariable(100 + t, "v");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Value, Dynamic(24.0));
  }
}

int closedPort() {
  httpclient::testing::TestHttpServer server([](const auto&, auto&) {});
  return server.port();
}

TEST(InfluxAccessorDown, AddVariableReturnsAtOnceAndTheErrorIsLogged) {
  testing::CapturedLog logs;
  InfluxAccessor accessor({.url = "http://127.0.0.1:" + std::to_string(closedPort()),
                           .user = "u",
                           .password = "secret-pw",
                           .database = "db",
                           .backlog = {.stopFlushLimit = 10ms}});
  auto start = std::chrono::steady_clock::now();
  accessor.AddVariable(1, "x", {Dynamic(1.0), "number"}, "", Time::Now());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(logs.WaitFor("influx error: ")) << logs.Text();
  EXPECT_EQ(logs.Text().find("secret-pw"), std::string::npos);

  auto state = accessor.GetConnectionState();
  EXPECT_FALSE(state);
  EXPECT_FALSE(accessor.GetLastVariable(1, "x"));
  EXPECT_FALSE(accessor.InitializeDatabase());
}

// Failures that are only logged (points the line protocol cannot carry) come
// faster than the logger takes them: the callers go on, and the failures
// that found the queue full are counted in one line.
TEST(InfluxAccessorDown, TheCallerNeverWaitsForTheLogging) {
  constexpr int kFailures = 40;  // far more than the queue holds
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> sunk;
  auto sink = [&](const Error& err) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    sunk.push_back(err.message());
  };
  {
    InfluxAccessor accessor(
        {.url = "http://127.0.0.1:" + std::to_string(closedPort()), .database = "db"}, nullptr,
        sink);
    auto callers = std::async(std::launch::async, [&] {
      for (int i = 0; i < kFailures; ++i)
        accessor.AddVariable(1, "x", {Dynamic(std::nan("")), "number"}, "", Time::Now());
    });
    const bool returned = callers.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the callers waited for the blocked logger";
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    callers.wait();
  }  // the destructor logs what is still queued

  int logged = 0, counted = 0;
  for (const auto& message : sunk) {
    int n = 0;
    if (std::sscanf(message.c_str(), "%d more write failures were not logged", &n) == 1) {
      counted += n;
    } else {
      EXPECT_NE(message.find("cannot store the number"), std::string::npos) << message;
      ++logged;
    }
  }
  EXPECT_LE(logged, 1 + static_cast<int>(InfluxAccessor::kErrorQueueCapacity));
  EXPECT_GT(counted, 0);
  EXPECT_EQ(logged + counted, kFailures);
}

// Answers from memory are the server's answers: after each write the cached
// accessor and one that asks the server every time agree on every variable.
TEST_F(InfluxAccessorTest, LatestValuesFromMemoryEqualTheServersAnswers) {
  auto uncachedOptions = options(db_);
  uncachedOptions.cacheLatestValues = false;
  InfluxAccessor uncached(uncachedOptions);
  const Time base = Time::Now().Add(-1h);
  auto sec = [&](int s) { return base.Add(std::chrono::seconds(s)); };
  struct Step {
    std::string name;
    std::string variable;
    GenericValue value;
    std::string unit;
    Time time;
  } steps[] = {
      {"first number", "t", {Dynamic(21.5f), "number"}, "degC", sec(0)},
      {"newer 32-bit float", "t", {Dynamic(0.1f), "number"}, "degC", sec(1)},
      {"negative zero", "t", {Dynamic(-0.0), "number"}, "degC", sec(2)},
      {"older", "t", {Dynamic(99.0), "number"}, "degC", sec(-5)},
      {"same time, another unit", "t", {Dynamic(7.0), "number"}, "K", sec(2)},
      {"newer, no unit", "t", {Dynamic(8.0), "number"}, "", sec(3)},
      {"future", "t", {Dynamic(9.0), "number"}, "", Time::Now().Add(1h)},
      {"newer than the rest of the past", "t", {Dynamic(10.0), "number"}, "", sec(4)},
      {"before 1970", "t", {Dynamic(11.0), "number"}, "", at("1969-12-31T23:59:59Z")},
      {"first bool", "b", {Dynamic(true), "bool"}, "", sec(0)},
      {"bool, sub-millisecond time", "b", {Dynamic(false), "bool"}, "", sec(1).Add(1500us)},
      {"text", "s", {Dynamic("on \"x\""), "string"}, "", sec(0)},
      {"list", "s", {Dynamic(Dynamic::List{1.0, 2.5}), "[]number"}, "", sec(1)},
      {"integer kind", "i", {Dynamic(int64_t{42}), "number"}, "", sec(0)},
      {"large number", "i", {Dynamic(1e300), "number"}, "", sec(1)},
      {"same time, same series", "i", {Dynamic(43.0), "number"}, "", sec(1)},
  };
  const std::string variables[] = {"t", "b", "s", "i", "never"};
  auto compare = [&] {
    for (const auto& v : variables) {
      SCOPED_TRACE(v);
      auto fromServer = uncached.GetLastVariable(30, v);
      ASSERT_TRUE(fromServer) << fromServer.error().message();
      // Twice: the first read may fill the slot, the second reads it.
      for (int i = 0; i < 2; ++i) {
        auto fromCache = accessor_->GetLastVariable(30, v);
        ASSERT_TRUE(fromCache) << fromCache.error().message();
        EXPECT_EQ(*fromCache, *fromServer);
        EXPECT_EQ(fromCache->Value.kind(), fromServer->Value.kind());
        EXPECT_EQ(FormatV(fromCache->Value), FormatV(fromServer->Value));
      }
    }
  };
  compare();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    add(30, step.variable, step.value, step.unit, step.time);
    compare();
  }
}

// A point stored for a moment just ahead is not the answer yet, and is once
// that moment has passed: nothing read before may hide it.
TEST_F(InfluxAccessorTest, APointAheadBecomesTheLatestWhenItsTimeComes) {
  const Time now = Time::Now();
  add(31, "t", {Dynamic(1.0), "number"}, "", now.Add(-1h));
  add(31, "t", {Dynamic(2.0), "number"}, "", now.Add(400ms));
  for (int i = 0; i < 2; ++i) {
    auto before = accessor_->GetLastVariable(31, "t");
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->Value, Dynamic(1.0));
  }
  while (Time::Now() <= now.Add(450ms)) std::this_thread::sleep_for(50ms);
  auto after = accessor_->GetLastVariable(31, "t");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Value, Dynamic(2.0));
}

// The accessor's own client, with the server taken away on demand: while
// away, every request fails as an unreachable server's does.
class SwitchableClient final : public httpclient::Client {
 public:
  explicit SwitchableClient(std::unique_ptr<httpclient::Client> inner) : inner_(std::move(inner)) {}
  void SetAway(bool away) { away_ = away; }
  int Writes() const { return writes_; }

  Result<httpclient::Response> Do(const httpclient::Request& request) override {
    if (request.url.find("/write?") != std::string::npos) ++writes_;
    if (away_) return fail(Error("Couldn't connect to server"));
    return inner_->Do(request);
  }
  Result<httpclient::Response> Download(const httpclient::Request& request, const std::string& path,
                                        size_t maxBytes) override {
    return inner_->Download(request, path, maxBytes);
  }

 private:
  std::unique_ptr<httpclient::Client> inner_;
  std::atomic<bool> away_{false};
  std::atomic<int> writes_{0};
};

class InfluxAccessorOutageTest : public InfluxAccessorTest {
 protected:
  // An accessor whose server can be taken away; `client_` stays valid as
  // long as `outage_` lives.
  void open(WriteBacklogOptions backlog) {
    auto opts = options(db_);
    opts.backlog = backlog;
    auto client = std::make_unique<SwitchableClient>(httpclient::NewClient({.timeout = 20s}));
    client_ = client.get();
    outage_ = std::make_unique<InfluxAccessor>(opts, std::move(client));
  }

  // Waits (bounded) until the server holds `n` points.
  bool waitForRows(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (rows().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits (bounded) until the accessor has sent `n` write requests: the
  // backlog makes its first attempt as soon as a point joins it, and a test
  // that brings the server back must not race that attempt.
  bool waitForWrites(int n) {
    for (int i = 0; i < 250; ++i) {
      if (client_->Writes() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  SwitchableClient* client_ = nullptr;
  std::unique_ptr<InfluxAccessor> outage_;
};

TEST_F(InfluxAccessorOutageTest, PointsWrittenWhileTheServerIsAwayAreStoredInOrderOnceItIsBack) {
  testing::CapturedLog logs;
  open({.batchPoints = 7, .retryInterval = 20ms});
  const Time base = at("2024-06-01T00:00:00Z");
  client_->SetAway(true);
  for (int i = 0; i < 30; ++i) {
    outage_->AddVariable(40, "t", {Dynamic(double(i)), "number"}, "",
                         base.Add(std::chrono::seconds(i)));
    outage_->AddVariable(41, "u", {Dynamic("s" + std::to_string(i)), "string"}, "",
                         base.Add(std::chrono::seconds(i)));
  }
  // One point written twice at the same time: the later value must win.
  const Time twice = base.Add(100s);
  outage_->AddVariable(40, "t", {Dynamic(1.0), "number"}, "", twice);
  outage_->AddVariable(40, "t", {Dynamic(2.0), "number"}, "", twice);
  // The outage is logged once, by the write that found the server away.
  ASSERT_TRUE(logs.WaitFor("influx error: Couldn't connect to server")) << logs.Text();
  EXPECT_TRUE(rows().empty());

  client_->SetAway(false);
  outage_->AddVariable(40, "t", {Dynamic(99.0), "number"}, "", base.Add(200s));
  ASSERT_TRUE(waitForRows(62)) << rows().size();
  auto stored = rows(" WHERE \"instanceID\" = '40'");
  ASSERT_EQ(stored.size(), 32u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(stored[i]["variableValue"], double(i)) << i;
  EXPECT_EQ(stored[30]["time"], twice.UnixMillis());
  EXPECT_EQ(stored[30]["variableValue"], 2.0);
  EXPECT_EQ(stored[31]["variableValue"], 99.0);
  auto texts = rows(" WHERE \"instanceID\" = '41'");
  ASSERT_EQ(texts.size(), 30u);
  EXPECT_EQ(texts[29]["variableValueString"], "s29");
  EXPECT_EQ(logs.Count("influx error"), 1) << logs.Text();
  EXPECT_TRUE(logs.WaitFor("influx: wrote 63 points held back")) << logs.Text();
}

TEST_F(InfluxAccessorOutageTest, WhileTheBacklogHoldsPointsNewOnesQueueBehindAndAStopWritesThem) {
  // No retry before the stop: the backlog still holds the first point when
  // the server is back.
  open({.retryInterval = 1h, .stopFlushLimit = 10s});
  const Time when = at("2024-06-02T00:00:00Z");
  client_->SetAway(true);
  outage_->AddVariable(42, "t", {Dynamic(1.0), "number"}, "", when);
  // The point's own write and the backlog's first attempt both fail.
  ASSERT_TRUE(waitForWrites(2)) << client_->Writes();
  client_->SetAway(false);
  const int writesBefore = client_->Writes();
  outage_->AddVariable(42, "t", {Dynamic(2.0), "number"}, "", when);
  outage_->AddVariable(42, "t", {Dynamic(3.0), "number"}, "", when.Add(1s));
  EXPECT_EQ(client_->Writes(), writesBefore) << "a new point went past the backlog";
  EXPECT_TRUE(rows().empty());

  testing::CapturedLog logs;
  outage_.reset();  // a graceful stop
  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["variableValue"], 2.0);  // written after the first point, as it came after it
  EXPECT_EQ(stored[1]["variableValue"], 3.0);
  EXPECT_EQ(logs.Count("not written before the stop"), 0) << logs.Text();
}

TEST_F(InfluxAccessorOutageTest, AStopWithTheServerAwayLogsWhatWasNotWritten) {
  testing::CapturedLog logs;
  open({.retryInterval = 10ms, .stopFlushLimit = 100ms});
  client_->SetAway(true);
  for (int i = 0; i < 3; ++i)
    outage_->AddVariable(43, "t", {Dynamic(1.0), "number"}, "", Time::Now());
  outage_.reset();
  EXPECT_EQ(logs.Count("influx error: 3 points held back were not written before the stop"), 1)
      << logs.Text();
}

TEST_F(InfluxAccessorOutageTest, AFullBacklogDropsTheOldestPointsAndLogsTheCount) {
  testing::CapturedLog logs;
  open({.maxPoints = 10, .retryInterval = 1h, .stopFlushLimit = 10s});
  const Time base = at("2024-06-03T00:00:00Z");
  client_->SetAway(true);
  // The first point alone, until the backlog's first attempt has failed: the
  // others then all wait in the backlog, none in flight.
  outage_->AddVariable(44, "t", {Dynamic(0.0), "number"}, "", base);
  ASSERT_TRUE(waitForWrites(2)) << client_->Writes();
  for (int i = 1; i < 25; ++i)
    outage_->AddVariable(44, "t", {Dynamic(double(i)), "number"}, "",
                         base.Add(std::chrono::seconds(i)));
  client_->SetAway(false);
  outage_.reset();
  // The oldest points made room for the newest.
  auto stored = rows();
  ASSERT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored[9]["variableValue"], 24.0);
  for (size_t i = 1; i < stored.size(); ++i)
    EXPECT_LT(stored[i - 1]["variableValue"].get<double>(),
              stored[i]["variableValue"].get<double>());
  std::string text = logs.Text();
  int dropped = 0;
  for (size_t at = text.find("write backlog full: dropped the "); at != std::string::npos;
       at = text.find("write backlog full: dropped the ", at + 1))
    dropped += std::atoi(text.c_str() + at + std::strlen("write backlog full: dropped the "));
  EXPECT_EQ(dropped, 15) << text;
}

// Which answers hold a point back for another attempt and which only log it.
TEST(InfluxAccessorFake, ServerErrorsAreWrittenAgainClientErrorsOnlyLogged) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // per write request; the last repeats
    int attempts;                      // writes the server sees for two points
    int errors;                        // "influx error" lines
  } cases[] = {
      {"client error", {"400 Bad Request"}, 2, 2},
      {"server error, then taken", {"503 Service Unavailable", "204 No Content"}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> served{0};
    httpclient::testing::TestHttpServer server([&](const auto&, auto& conn) {
      const std::string& answer = c.answers[std::min(served++, c.answers.size() - 1)];
      if (answer.rfind("204", 0) == 0) {
        conn.Respond(answer);
      } else {
        conn.Respond(answer, R"({"error":"no"})", {{"Content-Type", "application/json"}});
      }
    });
    testing::CapturedLog logs;
    {
      InfluxAccessor accessor({.url = server.url(),
                               .database = "db",
                               .backlog = {.retryInterval = 10ms, .stopFlushLimit = 5s}});
      accessor.AddVariable(1, "x", {Dynamic(1.0), "number"}, "", at("2024-01-01T00:00:00Z"));
      for (int i = 0; i < 500 && static_cast<int>(server.requests().size()) < c.attempts - 1; ++i)
        std::this_thread::sleep_for(10ms);
      accessor.AddVariable(1, "x", {Dynamic(2.0), "number"}, "", at("2024-01-01T00:00:01Z"));
      std::this_thread::sleep_for(100ms);  // room for attempts that must not come
    }
    auto requests = server.requests();
    ASSERT_EQ(static_cast<int>(requests.size()), c.attempts);
    EXPECT_NE(requests.front().body.find("variableValue=1 "), std::string::npos)
        << requests.front().body;
    EXPECT_NE(requests.back().body.find("variableValue=2 "), std::string::npos)
        << requests.back().body;
    EXPECT_EQ(logs.Count("influx error"), c.errors) << logs.Text();
  }
}

// AddVariableAsync settles each point as AddVariable does (written, held
// back and sent again, refused and logged), whichever way the accessor
// writes, and calls `done` once that is over: on the caller's thread for a
// blocking accessor, on one of its own threads for an asynchronous one.
TEST(InfluxAccessorFake, AsynchronousWritesEndAsTheBlockingOnes) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // per write request; the last repeats
    int attempts;                      // writes the server sees for two points
    int errors;                        // "influx error" lines
  } cases[] = {
      {"taken", {"204 No Content"}, 2, 0},
      {"client error", {"400 Bad Request"}, 2, 2},
      {"server error, then taken", {"503 Service Unavailable", "204 No Content"}, 3, 1},
  };
  for (const auto& c : cases) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(c.name + (async ? ", asynchronous" : ", blocking"));
      std::atomic<size_t> served{0};
      httpclient::testing::TestHttpServer server([&](const auto&, auto& conn) {
        const std::string& answer = c.answers[std::min(served++, c.answers.size() - 1)];
        if (answer.rfind("204", 0) == 0) {
          conn.Respond(answer);
        } else {
          conn.Respond(answer, R"({"error":"no"})", {{"Content-Type", "application/json"}});
        }
      });
      testing::CapturedLog logs;
      {
        InfluxAccessor accessor({.url = server.url(),
                                 .database = "db",
                                 .backlog = {.retryInterval = 10ms, .stopFlushLimit = 5s},
                                 .asyncWrites = async});
        EXPECT_EQ(accessor.WritesAsynchronously(), async);
        auto write = [&](double value, Time when) {
          std::promise<std::thread::id> doneOn;
          auto done = doneOn.get_future();
          int calls = 0;
          accessor.AddVariableAsync(1, "x", {Dynamic(value), "number"}, "", when, [&] {
            ++calls;
            doneOn.set_value(std::this_thread::get_id());
          });
          ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
          EXPECT_EQ(done.get() != std::this_thread::get_id(), async);
          EXPECT_EQ(calls, 1);
        };
        write(1.0, at("2024-01-01T00:00:00Z"));
        for (int i = 0; i < 500 && static_cast<int>(server.requests().size()) < c.attempts - 1; ++i)
          std::this_thread::sleep_for(10ms);
        write(2.0, at("2024-01-01T00:00:01Z"));
        std::this_thread::sleep_for(100ms);  // room for attempts that must not come
      }
      auto requests = server.requests();
      ASSERT_EQ(static_cast<int>(requests.size()), c.attempts);
      EXPECT_NE(requests.front().body.find("variableValue=1 "), std::string::npos)
          << requests.front().body;
      EXPECT_NE(requests.back().body.find("variableValue=2 "), std::string::npos)
          << requests.back().body;
      EXPECT_EQ(logs.Count("influx error"), c.errors) << logs.Text();
    }
  }
}

// A stop while a write is under way: the write settles (the point stored)
// and `done` runs once before the accessor is gone.
TEST(InfluxAccessorFake, AStopWaitsForAnAsynchronousWriteUnderWay) {
  std::promise<void> arrived;
  httpclient::testing::TestHttpServer server([&](const auto&, auto& conn) {
    arrived.set_value();
    std::this_thread::sleep_for(300ms);
    conn.Respond("204 No Content");
  });
  std::atomic<int> calls{0};
  testing::CapturedLog logs;
  {
    InfluxAccessor accessor({.url = server.url(), .database = "db", .asyncWrites = true});
    accessor.AddVariableAsync(1, "x", {Dynamic(1.0), "number"}, "", at("2024-01-01T00:00:00Z"),
                              [&] { ++calls; });
    ASSERT_EQ(arrived.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(logs.Count("influx error"), 0) << logs.Text();
}

TEST(InfluxAccessorFake, QueryErrorInsideA200AnswerIsReturned) {
  httpclient::testing::TestHttpServer server([](const auto&, auto& conn) {
    conn.Respond("200 OK", R"({"results":[{"statement_id":0,"error":"shard is busy"}]})",
                 {{"Content-Type", "application/json"}});
  });
  InfluxAccessor accessor({.url = server.url(), .user = "u", .password = "p", .database = "db"});
  auto last = accessor.GetLastVariable(1, "x");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "shard is busy");
  auto init = accessor.InitializeDatabase();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), "error response: shard is busy");
  // Credentials travel in the header only.
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.target.find("p="), std::string::npos) << req.target;
    EXPECT_EQ(req.target.find("u="), std::string::npos) << req.target;
    EXPECT_EQ(req.Header("Authorization"), "Basic dTpw");
  }
}

TEST(InfluxAccessorFake, ReadsRefuseRecordsWithoutValueTypeOrTime) {
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"no value type",
       R"({"results":[{"series":[{"name":"variable","columns":["time","variableValue","variableValueString","variableValueBool","unit","valueType"],"values":[[1000,1.5,null,null,null,null]]}]}]})"},
      {"no time",
       R"({"results":[{"series":[{"name":"variable","columns":["variableValue","valueType"],"values":[[1.5,"number"]]}]}]})"},
      {"not JSON", "<html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpclient::testing::TestHttpServer server(
        [&](const auto&, auto& conn) { conn.Respond("200 OK", c.body); });
    InfluxAccessor accessor({.url = server.url(), .database = "db"});
    EXPECT_FALSE(accessor.GetLastVariable(1, "x"));
  }
}

TEST(InfluxAccessorFake, EveryRequestHasTheTimeLimit) {
  httpclient::testing::TestHttpServer server([](const auto&, auto& conn) {
    if (conn.Sleep(30s)) conn.Respond("204 No Content");
  });
  // The 20-second default is the accessor's; a shorter one keeps the test fast.
  InfluxAccessor accessor({.url = server.url(), .database = "db", .requestTimeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(accessor.GetConnectionState());
  EXPECT_FALSE(accessor.GetLastVariable(1, "x"));
  EXPECT_FALSE(accessor.InitializeDatabase());
  EXPECT_FALSE(accessor.DropDatabase());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(InfluxOptions{}.requestTimeout, 20s);
}

// An InfluxDB stand-in inside the process: writes are answered with
// `writeStatus`, reads with the configured newest point (`newest` for a read
// without an end, `beforeNow` for one that stops at the present), and every
// read is counted. `holdReads` keeps reads waiting until it is released.
class FakeInfluxClient final : public httpclient::Client {
 public:
  struct Point {
    int64_t millis;
    double value;
  };

  std::atomic<int> writeStatus{204};
  std::atomic<int> reads{0};

  void Answer(std::optional<Point> newest, std::optional<Point> beforeNow) {
    std::lock_guard lock(mu_);
    newest_ = newest;
    beforeNow_ = beforeNow;
  }
  void HoldReads(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    changed_.notify_all();
  }
  // Waits (bounded) until `n` reads have arrived.
  bool WaitForReads(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return reads >= n; });
  }

  Result<httpclient::Response> Do(const httpclient::Request& request) override {
    if (request.url.find("/write?") != std::string::npos) {
      const int status = writeStatus;
      return httpclient::Response{.statusCode = status,
                                  .status = std::to_string(status),
                                  .body = status == 204 ? "" : R"({"error":"no"})"};
    }
    if (request.method == "POST")  // create or drop
      return httpclient::Response{
          .statusCode = 200, .status = "200 OK", .body = R"({"results":[{"statement_id":0}]})"};
    std::unique_lock lock(mu_);
    ++reads;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    const bool toNow =
        request.url.find(httpclient::QueryEscape("time < now()")) != std::string::npos;
    const auto point = toNow ? beforeNow_ : newest_;
    json series = json::array();
    if (point)
      series.push_back({{"name", "variable"},
                        {"columns", {"time", "variableValue", "valueType"}},
                        {"values", {{point->millis, point->value, "number"}}}});
    json doc = {{"results", {{{"statement_id", 0}, {"series", series}}}}};
    return httpclient::Response{.statusCode = 200, .status = "200 OK", .body = doc.dump()};
  }
  Result<httpclient::Response> Download(const httpclient::Request&, const std::string&,
                                        size_t) override {
    return fail(Error("not served"));
  }

 private:
  std::mutex mu_;  // guards the answers and hold_
  std::condition_variable changed_;
  std::optional<Point> newest_;
  std::optional<Point> beforeNow_;
  bool hold_ = false;
};

// Each way the store can change under a filled slot, and whether the next
// read is answered from memory (with which value) or asks the server again.
TEST(InfluxAccessorLatestValues, EachWritePathUpdatesOrEmptiesTheCache) {
  const int64_t stored = Time::Now().Add(-1h).UnixMillis();
  const Time storedTime = Time::FromUnixMillis(stored);
  auto number = [](double v) { return GenericValue{Dynamic(v), "number"}; };
  struct Case {
    std::string name;
    std::function<void(InfluxAccessor&, FakeInfluxClient&)> change;
    std::optional<double> fromMemory;  // none: the server is asked again
  } cases[] = {
      {"acknowledged newer write",
       [&](auto& a, auto&) { a.AddVariable(1, "x", number(2), "", storedTime.Add(1s)); }, 2.0},
      {"acknowledged older write",
       [&](auto& a, auto&) { a.AddVariable(1, "x", number(0), "", storedTime.Add(-1s)); }, 1.0},
      {"write of another variable",
       [&](auto& a, auto&) { a.AddVariable(1, "y", number(5), "", storedTime.Add(1s)); }, 1.0},
      {"write at the same time",
       [&](auto& a, auto&) { a.AddVariable(1, "x", number(2), "", storedTime); }, std::nullopt},
      {"write in the future",
       [&](auto& a, auto&) { a.AddVariable(1, "x", number(2), "", Time::Now().Add(1h)); },
       std::nullopt},
      {"write without a value type",
       [&](auto& a, auto&) {
         a.AddVariable(1, "x", {Dynamic(2.0), ""}, "", storedTime.Add(1s));
       },
       std::nullopt},
      {"refused write of another variable",
       [&](auto& a, auto& fake) {
         fake.writeStatus = 400;
         a.AddVariable(2, "z", number(5), "", storedTime.Add(1s));
       },
       std::nullopt},
      {"write the server did not take",
       [&](auto& a, auto& fake) {
         fake.writeStatus = 503;
         a.AddVariable(2, "z", number(5), "", storedTime.Add(1s));
       },
       std::nullopt},
      {"point without a line-protocol form",
       [&](auto& a, auto&) { a.AddVariable(2, "bad\nname", number(5), "", storedTime); },
       std::nullopt},
      {"database created", [](auto& a, auto&) { EXPECT_TRUE(a.InitializeDatabase()); },
       std::nullopt},
      {"database dropped", [](auto& a, auto&) { EXPECT_TRUE(a.DropDatabase()); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_unique<FakeInfluxClient>();
    FakeInfluxClient& fake = *client;
    fake.Answer(FakeInfluxClient::Point{stored, 1.0}, FakeInfluxClient::Point{stored, 1.0});
    InfluxAccessor accessor({.url = "http://influx.test",
                             .database = "db",
                             .backlog = {.retryInterval = 1h, .stopFlushLimit = 10ms}},
                            std::move(client), [](const Error&) {});

    auto first = accessor.GetLastVariable(1, "x");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Value, Dynamic(1.0));
    ASSERT_EQ(fake.reads, 1);
    auto again = accessor.GetLastVariable(1, "x");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    ASSERT_EQ(fake.reads, 1) << "a filled slot answers without the server";

    c.change(accessor, fake);
    auto next = accessor.GetLastVariable(1, "x");
    ASSERT_TRUE(next) << next.error().message();
    if (c.fromMemory) {
      EXPECT_EQ(fake.reads, 1);
      EXPECT_EQ(next->Value, Dynamic(*c.fromMemory));
    } else {
      EXPECT_EQ(fake.reads, 2);
      EXPECT_EQ(next->Value, Dynamic(1.0));
    }
  }
}

// While the server holds a point in the future, the read that stops at the
// present is made and its answer is not kept: it changes as time passes.
TEST(InfluxAccessorLatestValues, AFuturePointOnTheServerKeepsTheSlotEmpty) {
  auto client = std::make_unique<FakeInfluxClient>();
  FakeInfluxClient& fake = *client;
  const int64_t past = Time::Now().Add(-1h).UnixMillis();
  const int64_t future = Time::Now().Add(1h).UnixMillis();
  fake.Answer(FakeInfluxClient::Point{future, 9.0}, FakeInfluxClient::Point{past, 1.0});
  InfluxAccessor accessor({.url = "http://influx.test", .database = "db"}, std::move(client),
                          [](const Error&) {});
  for (int i = 1; i <= 3; ++i) {
    auto last = accessor.GetLastVariable(1, "x");
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(last->Value, Dynamic(1.0));
    EXPECT_EQ(fake.reads, 2 * i);  // the open-ended read, then the one to the present
  }
}

// A read that began before an acknowledged write and answers after it holds
// the older value: it must not fill the slot.
TEST(InfluxAccessorLatestValues, AReadOvertakenByAWriteDoesNotFill) {
  auto client = std::make_unique<FakeInfluxClient>();
  FakeInfluxClient& fake = *client;
  const int64_t stored = Time::Now().Add(-1h).UnixMillis();
  fake.Answer(FakeInfluxClient::Point{stored, 1.0}, FakeInfluxClient::Point{stored, 1.0});
  InfluxAccessor accessor({.url = "http://influx.test", .database = "db"}, std::move(client),
                          [](const Error&) {});
  fake.HoldReads(true);
  auto slow = std::async(std::launch::async, [&] { return accessor.GetLastVariable(1, "x"); });
  ASSERT_TRUE(fake.WaitForReads(1));
  accessor.AddVariable(1, "x", {Dynamic(2.0), "number"}, "", Time::FromUnixMillis(stored).Add(1s));
  fake.HoldReads(false);
  auto old = slow.get();
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->Value, Dynamic(1.0));

  // The server now holds the newer point; the next read must ask it.
  fake.Answer(FakeInfluxClient::Point{stored + 1000, 2.0},
              FakeInfluxClient::Point{stored + 1000, 2.0});
  auto next = accessor.GetLastVariable(1, "x");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Value, Dynamic(2.0));
  EXPECT_EQ(fake.reads, 2);
}

// While the backlog holds points the server is behind: reads go to it and
// nothing is kept until the backlog is written.
TEST(InfluxAccessorLatestValues, WhileTheBacklogHoldsPointsReadsAskTheServer) {
  auto client = std::make_unique<FakeInfluxClient>();
  FakeInfluxClient& fake = *client;
  const int64_t stored = Time::Now().Add(-1h).UnixMillis();
  fake.Answer(FakeInfluxClient::Point{stored, 1.0}, FakeInfluxClient::Point{stored, 1.0});
  InfluxAccessor accessor({.url = "http://influx.test",
                           .database = "db",
                           .backlog = {.retryInterval = 1h, .stopFlushLimit = 10ms}},
                          std::move(client), [](const Error&) {});
  fake.writeStatus = 503;
  accessor.AddVariable(1, "x", {Dynamic(2.0), "number"}, "", Time::FromUnixMillis(stored + 1000));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(accessor.GetLastVariable(1, "x"));
    EXPECT_EQ(fake.reads, i);
  }
}

}  // namespace
}  // namespace zorian::storage
