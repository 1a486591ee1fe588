// InfluxAsyncWriter against scripted peers (answers, refusals, silence,
// closed connections) and against the private InfluxDB of the test fixture.

#include "core/internal/storage/influx_async_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/internal/storage/influx_accessor.h"
#include "core/pkg/httpclient/http_client.h"
#include "core/pkg/httpclient/test_http_server.h"
#include "test/support/test_stores.h"

namespace zorian::storage {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;

// An io_context run by one thread for the writer's lifetime.
class IoThread {
 public:
  // Members start in declaration order, so io_ and the work guard exist before the thread calls
  // run(). Without the guard, run() would return at once for lack of work and later writes would
  // never be served.
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    // Letting the guard go allows run() to return, but only after outstanding operations have
    // finished. Joining while the guard is still held would block forever.
    work_.reset();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Starts a write and hands back its answer as a future, so a test can leave it pending while it
// does other things. The callback shares ownership of the promise, which therefore outlives this
// function. set_value throws on a second call, so each write must be answered exactly once.
std::future<WriteAttempt> write(InfluxAsyncWriter& writer, std::string lines) {
  auto promise = std::make_shared<std::promise<WriteAttempt>>();
  auto answer = promise->get_future();
  writer.Write(std::move(lines), [promise](WriteAttempt a) { promise->set_value(std::move(a)); });
  return answer;
}

// Bounds the wait, so a lost answer fails the test instead of hanging it. The made-up Unavailable
// result lets the caller go on to its own checks, and giving up the future does not block, since
// it comes from a promise.
WriteAttempt writeAndWait(InfluxAsyncWriter& writer, std::string lines) {
  auto answer = write(writer, std::move(lines));
  if (answer.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within 30 s";
    return {WriteOutcome::Unavailable, Error("no answer")};
  }
  return answer.get();
}

// The port is read while the server still holds it, and the server is destroyed on return. The
// caller gets a number that was valid a moment ago and that this server no longer listens on.
int closedPort() {
  TestHttpServer server([](const auto&, auto&) {});
  return server.port();
}

// Gives failed comparisons a readable word instead of a raw enum value. The switch has no default,
// so a compiler can warn when an outcome is added; the final return covers values outside the
// enum.
const char* outcomeName(WriteOutcome o) {
  switch (o) {
    case WriteOutcome::Written: return "written";
    case WriteOutcome::Refused: return "refused";
    case WriteOutcome::Unavailable: return "unavailable";
  }
  return "?";
}

// The status decides the outcome: 204 and 200 are Written, the 4xx cases are Refused, and the 5xx
// cases are Unavailable. The error text is the status line, followed by a colon and the JSON
// "error" value when there is one. A 500 with {"error":"timeout"} thus reads "500 Internal Server
// Error: timeout", while an empty 503 body leaves just the status line.
TEST(InfluxAsyncWriter, AnswersMeanWhatTheBlockingWriteMakesOfThem) {
  struct Case {
    const char* name;
    const char* statusLine;
    const char* body;
    WriteOutcome outcome;
    const char* error;  // empty: none
  } cases[] = {
      {"stored", "204 No Content", "", WriteOutcome::Written, ""},
      {"other success", "200 OK", "", WriteOutcome::Written, ""},
      {"refused point", "400 Bad Request",
       R"({"error":"unable to parse 'variable x': invalid field format"})", WriteOutcome::Refused,
       "400 Bad Request: unable to parse 'variable x': invalid field format"},
      {"bad credentials", "401 Unauthorized", R"({"error":"authorization failed"})",
       WriteOutcome::Refused, "401 Unauthorized: authorization failed"},
      {"missing database", "404 Not Found", R"({"error":"database not found: \"db\""})",
       WriteOutcome::Refused, "404 Not Found: database not found: \"db\""},
      {"server error", "500 Internal Server Error", R"({"error":"timeout"})",
       WriteOutcome::Unavailable, "500 Internal Server Error: timeout"},
      {"no error text", "503 Service Unavailable", "", WriteOutcome::Unavailable,
       "503 Service Unavailable"},
      {"plain text error", "502 Bad Gateway", "upstream gone\r\n", WriteOutcome::Unavailable,
       "502 Bad Gateway: upstream gone"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer server([&](const TestHttpRequest&, TestHttpConnection& conn) {
      // The JSON content type goes out with every case, even the plain text one. There the
      // expected message falls back to the body itself without its line end: "upstream gone\r\n"
      // becomes "502 Bad Gateway: upstream gone".
      conn.Respond(tc.statusLine, tc.body, {{"Content-Type", "application/json"}});
    });
    IoThread io;
    InfluxAsyncWriter writer(io.io(), {.url = server.url(),
                                       .user = "reader",
                                       .password = "pa:ss",
                                       .database = "zorianVariables",
                                       .retention = "autogen"});
    const std::string line = "variable,instanceID=1,variableName=x variableValue=1 1700000000000";
    WriteAttempt a = writeAndWait(writer, line);
    // Compares the names as text, so a mismatch prints for example "refused" against
    // "unavailable".
    EXPECT_STREQ(outcomeName(a.outcome), outcomeName(tc.outcome));
    EXPECT_EQ(a.error ? a.error->message() : "", tc.error);

    auto requests = server.requests();
    // Exactly one request also shows that a refusal or a server error is reported without a second
    // try. The check is fatal because the lines below index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/write?db=zorianVariables&rp=autogen&precision=ms");
    // This is the base64 form of "reader:pa:ss". In Basic authentication the first colon ends the
    // user name, so a colon inside the password needs no escaping.
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic cmVhZGVyOnBhOnNz");
    EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain; charset=utf-8");
    // The line travels unchanged, with no line end added.
    EXPECT_EQ(requests[0].body, line);
  }
}

// Covers how the options shape the request. The blank in "a b" is sent as %20, an unset retention
// gives rp=autogen, and an empty one leaves rp out. Without a user there is no Authorization
// value, while a user with an empty password still sends one: "u:" encodes to "dTo=".
TEST(InfluxAsyncWriter, TargetFollowsDatabaseRetentionAndAccount) {
  struct Case {
    const char* name;
    InfluxAsyncWriterOptions options;
    const char* target;
    const char* authorization;
  } cases[] = {
      {"default retention", {.database = "a b"}, "/write?db=a%20b&rp=autogen&precision=ms", ""},
      {"database's own retention policy",
       {.database = "db", .retention = ""},
       "/write?db=db&precision=ms",
       ""},
      {"account",
       {.user = "u", .password = "", .database = "db"},
       "/write?db=db&rp=autogen&precision=ms",
       "Basic dTo="},
  };
  // The cases are not const because the server's address is known only once it runs, so each case
  // receives its url inside the loop.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer server(
        [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("204 No Content"); });
    IoThread io;
    tc.options.url = server.url();
    InfluxAsyncWriter writer(io.io(), tc.options);
    EXPECT_EQ(writeAndWait(writer, "m v=1 1").outcome, WriteOutcome::Written);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, tc.target);
    EXPECT_EQ(requests[0].Header("Authorization"), tc.authorization);
  }
}

// The peer answers without closing and then goes away, as a server that
// drops idle connections does: the next write meets the closed connection
// and goes out again on a fresh one.
TEST(InfluxAsyncWriter, AKeptConnectionThePeerClosedIsReplaced) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& conn) {
    // Written raw so that the answer carries no "Connection: close". With HTTP/1.1 and a
    // Content-Length of 0 the client sees a complete answer and may keep the connection, which
    // ends when the handler returns.
    conn.Write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  });
  IoThread io;
  InfluxAsyncWriter writer(io.io(), {.url = server.url()});
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    WriteAttempt a = writeAndWait(writer, "m v=" + std::to_string(i) + " 1");
    EXPECT_EQ(a.outcome, WriteOutcome::Written) << (a.error ? a.error->message() : "");
  }
  // Five writes give five recorded requests, so replacing a dead connection neither loses a point
  // nor delivers it twice.
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(InfluxAsyncWriter, APeerThatHangsUpOrIsNotThereLeavesThePointUnavailable) {
  // The handler returns without writing anything, so the client sees the connection end before any
  // status line.
  TestHttpServer hangsUp([](const TestHttpRequest&, TestHttpConnection&) {});
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"closes without answering", hangsUp.url()},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closedPort())},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    IoThread io;
    InfluxAsyncWriter writer(
        io.io(), {.url = tc.url, .user = "u", .password = "secret-pw", .database = "db"});
    WriteAttempt a = writeAndWait(writer, "m v=1 1");
    EXPECT_EQ(a.outcome, WriteOutcome::Unavailable);
    ASSERT_TRUE(a.error);
    // rfind with position 0 can match only at the start, so this is a prefix check. What follows
    // the prefix is the cause of the failure, which differs between the two cases and is left
    // open.
    EXPECT_EQ(
        a.error->message().rfind("POST " + tc.url + "/write?db=db&rp=autogen&precision=ms: ", 0),
        0u)
        << a.error->message();
    // The message names the full target, so this makes sure that the password from the options
    // does not end up in it.
    EXPECT_EQ(a.error->message().find("secret-pw"), std::string::npos);
  }
}

// Both writers share one I/O thread. If the slow write blocked that thread, the quick one could
// not be answered before the slow one timed out.
TEST(InfluxAsyncWriter, ASilentPeerTimesOutWithoutHoldingOtherWrites) {
  TestHttpServer silent([](const TestHttpRequest&, TestHttpConnection& conn) { conn.Sleep(10s); });
  TestHttpServer quick(
      [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("204 No Content"); });
  IoThread io;
  InfluxAsyncWriter slowWriter(io.io(), {.url = silent.url(), .requestTimeout = 300ms});
  InfluxAsyncWriter quickWriter(io.io(), {.url = quick.url()});

  // Taken before the write starts, so the measured time cannot come out shorter than the 300 ms
  // timeout it is compared with.
  const auto start = std::chrono::steady_clock::now();
  auto slow = write(slowWriter, "m v=1 1");
  // The same I/O thread serves other writes while the first one waits.
  EXPECT_EQ(writeAndWait(quickWriter, "m v=2 1").outcome, WriteOutcome::Written);
  // The quick answer is already in, and the slow write must still be pending at this point.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  // The peer sleeps for 10 s, so an answer within 5 s has to come from the writer's own 300 ms
  // timeout and not from the peer.
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  WriteAttempt a = slow.get();
  EXPECT_EQ(a.outcome, WriteOutcome::Unavailable);
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(is(*a.error, httpclient::ErrTimeout)) << a.error->message();
  EXPECT_GE(took, 300ms);
}

// The writer is destroyed at the end of the inner block while its request is still open. The
// future and the I/O thread are declared outside that block, so the answer can still be produced
// and received.
TEST(InfluxAsyncWriter, AWriteUnderWayWhenTheWriterGoesStillGetsItsAnswer) {
  TestHttpServer silent([](const TestHttpRequest&, TestHttpConnection& conn) { conn.Sleep(10s); });
  IoThread io;
  std::future<WriteAttempt> pending;
  {
    InfluxAsyncWriter writer(io.io(), {.url = silent.url(), .requestTimeout = 200ms});
    pending = write(writer, "m v=1 1");
  }
  // Waiting less than the peer's 10 s sleep proves that the answer does not depend on the peer. A
  // callback dropped together with the writer would show here as a broken promise or a timeout.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().outcome, WriteOutcome::Unavailable);
}

// Three addresses that cannot be used: an https scheme, no scheme at all, and no host.
// Constructing the writer still succeeds, and the problem arrives as the answer to a write, so
// callers have one place to handle it.
TEST(InfluxAsyncWriter, AnAddressItCannotReachIsReportedPerWrite) {
  IoThread io;
  for (const char* url : {"https://influx.test", "influx.test:8086", "http://"}) {
    SCOPED_TRACE(url);
    InfluxAsyncWriter writer(io.io(), {.url = url});
    WriteAttempt a = writeAndWait(writer, "m v=1 1");
    EXPECT_EQ(a.outcome, WriteOutcome::Unavailable);
    EXPECT_TRUE(a.error);
  }
}

// ---- against the private InfluxDB ---------------------------------------------------------

class InfluxAsyncWriterStoreTest : public ::testing::Test {
 protected:
  // Each test gets a database of its own, so points of one test cannot show up in another. The
  // points are written past this accessor, so its cache of latest values is off. A fatal failure
  // here skips the test body, but TearDown still runs.
  void SetUp() override {
    db_ = testing::UniqueName("influxasync");
    accessor_ = std::make_unique<InfluxAccessor>(InfluxOptions{.url = endpoint_.url,
                                                               .user = endpoint_.user,
                                                               .password = endpoint_.password,
                                                               .database = db_,
                                                               .cacheLatestValues = false});
    ASSERT_TRUE(accessor_->InitializeDatabase());
  }
  void TearDown() override { EXPECT_TRUE(accessor_->DropDatabase()); }

  // Leaves retention and timeout at their defaults, so the writes name the autogen policy.
  InfluxAsyncWriterOptions options() const {
    return {.url = endpoint_.url,
            .user = endpoint_.user,
            .password = endpoint_.password,
            .database = db_};
  }

  testing::InfluxEndpoint endpoint_ = testing::TestInflux();
  std::string db_;
  std::unique_ptr<InfluxAccessor> accessor_;
};

TEST_F(InfluxAsyncWriterStoreTest, PointsAreStoredOverOneKeptConnection) {
  IoThread io;
  InfluxAsyncWriter writer(io.io(), options());
  const Time base = Time::ParseRFC3339("2024-03-01T08:00:00Z").value();
  for (int i = 0; i < 20; ++i) {
    // Points lie one second apart, so the last of the 20 is the newest: value 19 at 08:00:19.
    auto line = influx::PointLine(7, "level", {Dynamic(double(i)), "number"}, "m",
                                  base.Add(std::chrono::seconds(i)));
    ASSERT_TRUE(line);
    WriteAttempt a = writeAndWait(writer, *line);
    ASSERT_EQ(a.outcome, WriteOutcome::Written) << (a.error ? a.error->message() : "");
  }
  // Each write waits for the answer to the one before, so a single connection can serve all 20. A
  // second one would mean that the first was not reused.
  EXPECT_EQ(writer.ConnectionsOpened(), 1u);
  auto last = accessor_->GetLastVariable(7, "level");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Value, Dynamic(19.0));
}

TEST_F(InfluxAsyncWriterStoreTest, ConcurrentWritesEachGetTheirAnswer) {
  IoThread io;
  InfluxAsyncWriter writer(io.io(), options());
  const Time base = Time::ParseRFC3339("2024-03-01T08:00:00Z").value();
  std::vector<std::future<WriteAttempt>> answers;
  for (int i = 0; i < 32; ++i) {
    // All points carry the same time. InfluxDB overwrites a point that has the same measurement,
    // tags and time, so the differing instance ids 100 to 131 are what keeps the 32 points apart.
    auto line = influx::PointLine(100 + i, "x", {Dynamic(double(i)), "number"}, "", base);
    ASSERT_TRUE(line);
    // Not waiting here is the point of the test: up to 32 writes are under way at once.
    answers.push_back(write(writer, *line));
  }
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    WriteAttempt a = answer.get();
    EXPECT_EQ(a.outcome, WriteOutcome::Written) << (a.error ? a.error->message() : "");
  }
  for (int i = 0; i < 32; ++i) {
    auto last = accessor_->GetLastVariable(100 + i, "x");
    ASSERT_TRUE(last) << last.error().message();
    // Reading back each instance's own value, such as 7 for instance 107, would reveal bodies
    // mixed up between concurrent requests.
    EXPECT_EQ(last->Value, Dynamic(double(i)));
  }
}

TEST_F(InfluxAsyncWriterStoreTest, TheServersRefusalsComeBackAsTheBlockingWriteReportsThem) {
  IoThread io;
  InfluxAsyncWriter writer(io.io(), options());
  // The blank after "variableValue=" leaves the field without a value, which the server rejects as
  // a parse error.
  WriteAttempt bad = writeAndWait(writer, "variable,instanceID=1 variableValue= 1");
  EXPECT_EQ(bad.outcome, WriteOutcome::Refused);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message().rfind("400 Bad Request: unable to parse", 0), 0u)
      << bad.error->message();

  auto missing = options();
  missing.database = db_ + "_missing";
  InfluxAsyncWriter elsewhere(io.io(), missing);
  // The line itself is valid here, so the refusal can only concern the database, which was never
  // created.
  WriteAttempt lost = writeAndWait(elsewhere, "variable,instanceID=1 variableValue=1 1");
  EXPECT_EQ(lost.outcome, WriteOutcome::Refused);
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->message(),
            "404 Not Found: database not found: \"" + missing.database + "\"");
}

}  // namespace
}  // namespace zorian::storage
