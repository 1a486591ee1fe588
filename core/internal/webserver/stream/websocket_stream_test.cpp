// The two streams over a real HTTP server and a real websocket client.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "core/internal/webserver/stream/stream_routes.h"
#include "core/pkg/httpserver/server.h"
#include "test/support/captured_log.h"
#include "test/support/fake_instance_service.h"
#include "test/support/fake_log_service.h"
#include "test/support/websocket_client.h"

namespace zorian::webserver::stream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using zorian::testing::CapturedLog;
using zorian::testing::FakeInstanceService;
using zorian::testing::FakeLogService;
using zorian::testing::WebsocketClient;

struct PlainAnswer {
  int status = 0;
  std::string body;
};

// Sends one blocking HTTP/1.1 GET with Host and the given fields only, so a test can leave out or
// spoil single handshake headers, which a real websocket client would fill in itself. No error
// codes are passed to the Beast calls, so a failed connect, write or read throws and fails the
// test.
PlainAnswer PlainGet(uint16_t port, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::empty_body> request(bhttp::verb::get, path, 11);
  request.set(bhttp::field::host, "127.0.0.1");
  // set() replaces a field of the same name, so a list that repeats a name would send only its
  // last value.
  for (const auto& [name, value] : fields) request.set(name, value);
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(stream, buffer, response);
  return {static_cast<int>(response.result_int()), response.body()};
}

// The fixed time 1704189600 is 2024-01-02T10:00:00Z, the timestamp spelled out in the expected
// messages and log texts below.
model::Variable Var(const std::string& name, Dynamic value, const std::string& type = "number") {
  return model::Variable{std::move(value), type, name, "°C", Time::FromUnix(1704189600)};
}

model::Instance NewInstance(int32_t id, int32_t state) {
  model::Instance instance;
  instance.ID = id;
  instance.StateID = state;
  return instance;
}

// The id is added to the base time in seconds, so entry 1 carries 10:00:01Z and entries made with
// rising ids also have rising timestamps.
model::Log Entry(int32_t id, const std::string& key) {
  model::Log entry;
  entry.ID = id;
  entry.Timestamp = Time::FromUnix(1704189600 + id);
  entry.LogType = "system";
  entry.Severity = 3;
  entry.MessageKey = key;
  return entry;
}

// A read that gave no message becomes a JSON null. Indexing that null by key yields another null,
// so a comparison on a missing message fails as an ordinary expectation instead of crashing the
// test.
nlohmann::ordered_json Parse(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return nlohmann::ordered_json::parse(*text);
}

// Polls every 5 ms, for state that the server changes on its own threads. The condition is checked
// once more after the deadline, so a change during the last sleep still counts.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Holds the fakes, the mounted streams and the server for one test. Nothing is started in a SetUp,
// because a test first fills the fakes and chooses the hub options and only then calls Serve.
class StreamTest : public ::testing::Test {
 protected:
  // An ASSERT in a helper returns from the helper alone: if the start fails, the test is marked as
  // failed but its body still goes on.
  void Serve(HubOptions options = {}) {
    auto router = std::make_shared<http::Router>();
    streams_ = MountStreams(router->Route("/api/v1/stream"), *instances_, *logs_, options);
    server_ = http::NewHttpServer({.address = "127.0.0.1", .ioThreads = 2}, router);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The check covers a test that never called Serve. The server is stopped here, while the
    // streams and fakes its routes use still exist.
    if (server_) (void)server_->Terminate();
  }
  uint16_t Port() const { return server_->Port(); }

  // Uses EXPECT because ASSERT needs a function that returns void. After a failed connect the
  // caller still gets a client object, and its reads then have to report the trouble.
  std::unique_ptr<WebsocketClient> Connect(const std::string& path) {
    auto client = std::make_unique<WebsocketClient>(Port());
    auto ec = client->Connect(path);
    EXPECT_FALSE(ec) << ec.message();
    return client;
  }

  // The order of these members matters: they are destroyed in reverse, so the server goes first,
  // then the streams, and the fakes that were handed to MountStreams go last.
  std::shared_ptr<FakeInstanceService> instances_ = std::make_shared<FakeInstanceService>();
  std::shared_ptr<FakeLogService> logs_ = std::make_shared<FakeLogService>();
  Streams streams_;
  std::unique_ptr<http::HttpServer> server_;
};

TEST_F(StreamTest, HubsRegisterTheirCallbacksOnce) {
  Serve();
  // Three registrations, matching the three kinds of instance event fired below: state, variable
  // and panel value.
  EXPECT_EQ(instances_->Registered(), 3u);
  // With nobody connected, callbacks broadcast to nobody.
  instances_->FireState(1, 2);
  instances_->FireVariable(1, Var("temp", Dynamic(1.5f)));
  instances_->FirePanel(1, 0, GenericValue{Dynamic(1.5f), "number"});
  logs_->Fire(Entry(0, "x"));
  EXPECT_EQ(streams_.instances->Hub().Len(), 0u);
}

TEST_F(StreamTest, InstanceSnapshotInOrderThenLiveMessages) {
  instances_->instances = {NewInstance(1, 0), NewInstance(2, 3)};
  instances_->variables[1] = {Var("a", Dynamic(1.5f)), Var("b", Dynamic(2.5f))};
  instances_->variables[2] = {Var("c", Dynamic(std::string("on")), "string"),
                              Var("d", Dynamic(true), "bool")};
  Serve();
  auto client = Connect("/api/v1/stream/instance-values");

  // The snapshot goes instance by instance: the state first, then that instance's variables in
  // list order. The texts are compared as strings, so the order of the JSON fields and the form of
  // numbers are checked too. 1.5 and 2.5 are exact as floats and print without rounding digits.
  const char* want[] = {
      R"({"messageType":"stateChange","instanceId":1,"stateId":0})",
      R"({"messageType":"variableValue","instanceId":1,"variableName":"a","variableValue":1.5,"variableType":"number","unit":"°C","timestamp":"2024-01-02T10:00:00Z"})",
      R"({"messageType":"variableValue","instanceId":1,"variableName":"b","variableValue":2.5,"variableType":"number","unit":"°C","timestamp":"2024-01-02T10:00:00Z"})",
      R"({"messageType":"stateChange","instanceId":2,"stateId":3})",
      R"({"messageType":"variableValue","instanceId":2,"variableName":"c","variableValue":"on","variableType":"string","unit":"°C","timestamp":"2024-01-02T10:00:00Z"})",
      R"({"messageType":"variableValue","instanceId":2,"variableName":"d","variableValue":true,"variableType":"bool","unit":"°C","timestamp":"2024-01-02T10:00:00Z"})",
  };
  // If a read fails, the client's error message takes the place of the text and shows up in the
  // test output.
  for (const char* expected : want)
    EXPECT_EQ(client->Read().value_or(client->lastError.message()), expected);

  // One output value that changes a variable and a panel row, then a state.
  instances_->FireVariable(2, Var("c", Dynamic(std::string("off")), "string"));
  instances_->FirePanel(2, 1, GenericValue{Dynamic(std::string("off")), "string"});
  instances_->FireState(2, 4);
  // Only the value is compared here, since the full form of a variable message was checked in the
  // snapshot above.
  EXPECT_EQ(Parse(client->Read())["variableValue"], "off");
  EXPECT_EQ(
      client->Read().value_or(""),
      R"({"messageType":"panelValue","instanceId":2,"rowId":1,"value":"off","valueType":"string"})");
  EXPECT_EQ(client->Read().value_or(""),
            R"({"messageType":"stateChange","instanceId":2,"stateId":4})");
}

TEST_F(StreamTest, SnapshotSendsPanelRowsAndSkipsWhatCannotBeRead) {
  instances_->instances = {NewInstance(1, 1), NewInstance(2, 0)};
  // Variables fail for both instances, yet the states and panel rows must still be sent: one
  // unreadable part does not end the snapshot.
  instances_->failVariables = true;
  instances_->panels[1] = {{0, GenericValue{Dynamic(3.0f), "number"}},
                           {2, GenericValue{Dynamic(true), "bool"}}};
  // Instance 2 has no readable panel values: nothing for it beyond its state.
  Serve();
  auto client = Connect("/api/v1/stream/instance-values");
  EXPECT_EQ(Parse(client->Read())["messageType"], "stateChange");
  // The rows are collected in a set, so the test does not depend on the order in which rows 0 and
  // 2 arrive.
  std::set<int> rows;
  for (int i = 0; i < 2; ++i) {
    auto message = Parse(client->Read());
    EXPECT_EQ(message["messageType"], "panelValue");
    rows.insert(message["rowId"].get<int>());
  }
  EXPECT_EQ(rows, (std::set<int>{0, 2}));
  EXPECT_EQ(Parse(client->Read()),
            Parse(R"({"messageType":"stateChange","instanceId":2,"stateId":0})"));
}

TEST_F(StreamTest, FailedInstanceListSendsNothingButLiveMessagesFlow) {
  // Created before Serve and Connect, because the failed instance list is logged while the client
  // connects.
  CapturedLog captured;
  instances_->failInstances = true;
  Serve();
  auto client = Connect("/api/v1/stream/instance-values");
  // Fired right after the handshake without waiting: a connection is in the hub by the time the
  // client gets its answer.
  instances_->FireState(5, 1);
  EXPECT_EQ(client->Read().value_or(""),
            R"({"messageType":"stateChange","instanceId":5,"stateId":1})");
  EXPECT_NE(captured.Text().find("fake: not available"), std::string::npos);
}

TEST_F(StreamTest, NonFiniteValuesAreSkippedAndLogged) {
  CapturedLog captured;
  // JSON has no form for NaN or infinity, so a message with such a value cannot be written. Each
  // bad value here is followed by a good one, to show that only the bad one is left out.
  float nan = std::numeric_limits<float>::quiet_NaN();
  instances_->instances = {NewInstance(1, 0)};
  instances_->variables[1] = {Var("bad", Dynamic(nan)), Var("good", Dynamic(1.0f))};
  instances_->panels[1] = {{0, GenericValue{Dynamic(nan), "number"}},
                           {1, GenericValue{Dynamic(2.0f), "number"}}};
  Serve();
  auto client = Connect("/api/v1/stream/instance-values");
  EXPECT_EQ(Parse(client->Read())["messageType"], "stateChange");
  EXPECT_EQ(Parse(client->Read())["variableName"], "good");
  EXPECT_EQ(Parse(client->Read())["rowId"], 1);

  instances_->FireVariable(1, Var("bad", Dynamic(std::numeric_limits<float>::infinity())));
  instances_->FirePanel(1, 0, GenericValue{Dynamic(nan), "number"});
  // The state serves as an end mark. Messages arrive in the order they were fired, so reading it
  // next proves that the two before it were skipped.
  instances_->FireState(1, 2);
  EXPECT_EQ(Parse(client->Read())["messageType"], "stateChange");

  // Taken after the last read, when the snapshot and all three live calls have been handled.
  std::string text = captured.Text();
  EXPECT_NE(text.find("cannot marshal variable struct: {variableValue 1 bad NaN number °C "
                      "2024-01-02 10:00:00 +0000 UTC}, "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("cannot marshal variable struct: {variableValue 1 bad +Inf number"),
            std::string::npos)
      << text;
  // The snapshot and the live call give the same panel text, since both are row 0 of instance 1
  // with NaN; one match covers either.
  EXPECT_NE(text.find("cannot marshal panel value struct: {panelValue 1 0 NaN number}, "),
            std::string::npos)
      << text;
}

TEST_F(StreamTest, SnapshotBeyondTheQueueIsDropped) {
  // Without variables or panel rows each instance yields one state message, so the snapshot has
  // 300 messages. The queue of a connection keeps 256, so instances 257 to 300 are dropped.
  for (int i = 1; i <= 300; ++i) instances_->instances.push_back(NewInstance(i, 0));
  Serve();
  auto client = Connect("/api/v1/stream/instance-values");
  for (int i = 1; i <= 256; ++i) {
    auto message = Parse(client->Read());
    ASSERT_EQ(message["instanceId"], i);
  }
  // Fired only after 256 reads, when the queue has room again. Getting 999 next shows that the
  // dropped messages do not turn up late and that the overflow did not close the connection.
  instances_->FireState(999, 9);
  EXPECT_EQ(Parse(client->Read())["instanceId"], 999);
}

TEST_F(StreamTest, LogSnapshotThenNewEntries) {
  logs_->entries = {Entry(1, "first"), Entry(2, "second"), Entry(3, "third")};
  Serve();
  auto client = Connect("/api/v1/stream/logs");
  // The stream asks the log service for ten entries; the fake records that number.
  EXPECT_EQ(logs_->askedFor, 10);
  EXPECT_EQ(
      client->Read().value_or(""),
      R"({"messageType":"newLog","log":{"id":1,"date":"2024-01-02T10:00:01Z","category":"system","severity":3,"messageKey":"first","params":null}})");
  EXPECT_EQ(Parse(client->Read())["log"]["messageKey"], "second");
  EXPECT_EQ(Parse(client->Read())["log"]["messageKey"], "third");
  // An entry fired after the snapshot comes through the same hub, and its id 0 must be sent as it
  // is, not left out as empty.
  logs_->Fire(Entry(0, "live"));
  auto live = Parse(client->Read());
  EXPECT_EQ(live["log"]["messageKey"], "live");
  EXPECT_EQ(live["log"]["id"], 0);
}

TEST_F(StreamTest, FailedRecentLogsAreLogged) {
  CapturedLog captured;
  logs_->failReads = zorian::testing::ErrFake;
  Serve();
  auto client = Connect("/api/v1/stream/logs");
  // The failed snapshot must not cost the client its connection: the live entry still arrives.
  logs_->Fire(Entry(0, "live"));
  EXPECT_EQ(Parse(client->Read())["log"]["messageKey"], "live");
  EXPECT_NE(captured.Text().find("cannot get recent logs: fake: not available"), std::string::npos);
}

TEST_F(StreamTest, RequestsThatAreNoHandshakeGet400) {
  Serve();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // A complete set of handshake headers. Apart from the plain GET, each case below changes just
  // one of them, so a 400 can be put down to that header.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto without = [&](const std::string& name) {
    auto fields = good;
    std::erase_if(fields, [&](const auto& f) { return f.first == name; });
    return fields;
  };
  // Removes the field before adding it, so the header is sent once. For example, version "12" goes
  // out with the three other good headers and no second version field.
  auto with = [&](const std::string& name, const std::string& value) {
    auto fields = without(name);
    fields.emplace_back(name, value);
    return fields;
  };
  const Case cases[] = {
      {"plain GET", {}},
      {"no Upgrade", without("Upgrade")},
      {"no Connection upgrade", with("Connection", "keep-alive")},
      {"no key", without("Sec-WebSocket-Key")},
      {"key not 16 bytes", with("Sec-WebSocket-Key", "c2hvcnQ=")},
      {"version 12", with("Sec-WebSocket-Version", "12")},
  };
  for (const char* path : {"/api/v1/stream/instance-values", "/api/v1/stream/logs"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      auto answer = PlainGet(Port(), path, c.fields);
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, "Bad Request\n");
    }
  }
  // A refused request must not leave a connection registered in either hub.
  EXPECT_EQ(streams_.instances->Hub().Len(), 0u);
  EXPECT_EQ(streams_.logs->Hub().Len(), 0u);
}

TEST_F(StreamTest, ClientTextIsIgnoredButAnOversizeMessageCloses) {
  Serve();
  auto client = Connect("/api/v1/stream/instance-values");
  // Send returns an error code, so false means success. 512 bytes are accepted and the 600 sent
  // below are not, which puts the limit somewhere from 512 to 599.
  ASSERT_FALSE(client->Send(std::string(512, 'x')));
  instances_->FireState(1, 1);
  EXPECT_EQ(Parse(client->Read())["stateId"], 1);

  ASSERT_FALSE(client->Send(std::string(600, 'x')));
  EXPECT_FALSE(client->Read());
  // The read has to end with a proper close frame carrying too_big (1009), not with a connection
  // that just breaks off.
  EXPECT_EQ(client->lastError, websocket::error::closed) << client->lastError.message();
  EXPECT_EQ(client->CloseCode(), websocket::close_code::too_big);
  // The hub removes the connection on a server thread, perhaps after the client has seen the
  // close, so this waits instead of checking once.
  EXPECT_TRUE(WaitFor([&] { return streams_.instances->Hub().Len() == 0; }));
}

TEST_F(StreamTest, PingsKeepAReadingClientAndASilentOneIsClosed) {
  Serve({.pingInterval = 40ms, .pongWait = 300ms});
  auto reading = Connect("/api/v1/stream/logs");
  // Beast answers pings only while a read is running. This client never reads, so no pong goes
  // back and its 300 ms run out.
  auto silent = Connect("/api/v1/stream/logs");
  ASSERT_EQ(streams_.logs->Hub().Len(), 2u);
  // The reading client answers every ping while it waits for a message.
  EXPECT_FALSE(reading->Read(1200ms));
  // At 40 ms a ping, 1200 ms give about 30 pings; asking for 10 leaves room for a slow machine.
  // The wait is four times pongWait, so the silent client is long gone by then.
  EXPECT_GE(reading->pings, 10);
  EXPECT_EQ(streams_.logs->Hub().Len(), 1u);
}

TEST_F(StreamTest, AClientThatNeverReadsIsClosedAtTheWriteLimit) {
  // The shortened write limit keeps the test quick; ping and pong times stay at their defaults, so
  // the close comes from the stalled write.
  Serve({.writeWait = 200ms});
  auto stuck = Connect("/api/v1/stream/instance-values");
  ASSERT_EQ(streams_.instances->Hub().Len(), 1u);
  std::string big(256 * 1024, 'v');
  // 300 values of 256 KiB are 75 MiB. The socket buffers fill up, a write stalls and after 200 ms
  // the connection is closed.
  for (int i = 0; i < 300; ++i) instances_->FireVariable(1, Var("blob", Dynamic(big), "string"));
  EXPECT_TRUE(WaitFor([&] { return streams_.instances->Hub().Len() == 0; }, 30s));
}

// The measurement the delivery path depends on: a client that reads nothing
// must not slow the callbacks down. Figures go to the test output.
TEST_F(StreamTest, AStuckClientDoesNotDelayTheCallbacks) {
  Serve();
  std::string value(16 * 1024, 'v');
  // Times each callback by itself. The worst case matters more than the mean, because a single
  // blocked call would vanish in an average over 2000.
  auto fire = [&](int rounds) {
    std::chrono::nanoseconds worst{0}, total{0};
    for (int i = 0; i < rounds; ++i) {
      auto start = std::chrono::steady_clock::now();
      instances_->FireVariable(1, Var("blob", Dynamic(value), "string"));
      auto took = std::chrono::steady_clock::now() - start;
      worst = std::max(worst, took);
      total += took;
    }
    return std::pair{worst, total};
  };
  // The baseline has to be measured before any client connects.
  auto [idleWorst, idleTotal] = fire(2000);

  auto stuck = Connect("/api/v1/stream/instance-values");
  auto reader = Connect("/api/v1/stream/instance-values");
  ASSERT_EQ(streams_.instances->Hub().Len(), 2u);
  auto [stuckWorst, stuckTotal] = fire(2000);  // 32 MB: far beyond the socket buffers
  std::printf("callback with no client: worst %.3f ms, mean %.4f ms\n", idleWorst.count() / 1e6,
              idleTotal.count() / 2000 / 1e6);
  std::printf("callback with a stuck client: worst %.3f ms, mean %.4f ms\n",
              stuckWorst.count() / 1e6, stuckTotal.count() / 2000 / 1e6);
  // Generous: a callback that waited for the client would take the 10 s
  // write limit.
  EXPECT_LT(stuckWorst, 2s);
  EXPECT_EQ(streams_.instances->Hub().Len(), 2u);  // still stuck, still open

  // The reading client drains what its queue kept and gets later messages.
  int received = 0;
  // Ends when "done" arrives or after 2 s without a message. The reader read nothing during the
  // firing, so it gets what the socket buffers and the queue kept and never sees the rest.
  while (auto message = reader->Read(2s)) {
    ++received;
    if (Parse(message)["variableName"] == "done") break;
    // Fired once, at message 257, while the reader is draining. By then reading has made room, so
    // the new value can be queued behind what is left.
    if (received == 256 + 1) instances_->FireVariable(1, Var("done", Dynamic(1.0f)));
  }
  // 257 is the 256 messages a full queue holds plus at least one that had already left it for the
  // socket.
  EXPECT_GE(received, 257);
}

TEST_F(StreamTest, HundredsOfConnectsAndDisconnectsLeaveNothingBehind) {
  logs_->entries = {Entry(1, "a"), Entry(2, "b"), Entry(3, "c")};
  Serve();
  for (int i = 0; i < 300; ++i) {
    WebsocketClient client(Port());
    ASSERT_FALSE(client.Connect("/api/v1/stream/logs"));
    // Three ways to leave, 100 clients each: a hard abort, a proper close after reading one of the
    // three snapshot entries, and plain destruction. The hub has to notice them all.
    switch (i % 3) {
      case 0: client.Abort(); break;
      case 1:
        ASSERT_TRUE(client.Read());
        client.CloseGracefully();
        break;
      default: break;  // the client object goes away with the socket
    }
  }
  EXPECT_TRUE(WaitFor([&] { return streams_.logs->Hub().Len() == 0; }));
  // The hub still serves afterwards.
  auto client = Connect("/api/v1/stream/logs");
  EXPECT_EQ(Parse(client->Read())["log"]["messageKey"], "a");
}

TEST_F(StreamTest, BroadcastsFromManyThreadsWhileClientsComeAndGo) {
  Serve();
  // The watcher reads nothing until the firing ends, so it is also a slow client whose queue
  // overflows along the way.
  auto watcher = Connect("/api/v1/stream/instance-values");
  std::atomic<bool> stop{false};
  std::vector<std::thread> firing;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it. The rest is captured by reference, which
    // holds because the threads are joined before the test ends.
    firing.emplace_back([&, t] {
      int i = 0;
      while (!stop) {
        instances_->FireState(t, i++);
        instances_->FirePanel(t, 0, GenericValue{Dynamic(1.0f * i), "number"});
      }
    });
  }
  // The firing threads are joined before any assertion can return.
  bool served = true;
  // Failures are kept in a flag, not asserted: returning with running threads would destroy
  // joinable std::thread objects, which ends the whole process. Even rounds read a message first,
  // and every fourth one aborts: round 0 does both, round 1 neither, round 2 only reads.
  for (int i = 0; i < 100 && served; ++i) {
    WebsocketClient client(Port());
    served = !client.Connect("/api/v1/stream/instance-values");
    if (served && i % 2 == 0) served = client.Read().has_value();
    if (i % 4 == 0) client.Abort();
  }
  stop = true;
  for (auto& thread : firing) thread.join();
  ASSERT_TRUE(served);
  // The watcher kept its connection through it all.
  ASSERT_TRUE(watcher->Read());
  // Only the watcher may be left, once the server has noticed that the others are gone.
  EXPECT_TRUE(WaitFor([&] { return streams_.instances->Hub().Len() == 1; }));
}

TEST(WebsocketHubTest, AHandshakeNeverHandedOverLeavesTheHub) {
  int connects = 0;
  // The callback runs inside HandleRequest, before any socket has been handed over, so Write can
  // only queue the text; it must still succeed.
  auto hub = WebsocketHub::New({}, [&](Connection& connection) {
    ++connects;
    EXPECT_TRUE(connection.Write("snapshot"));
    EXPECT_FALSE(connection.Closed());
  });
  http::Request request;
  request.method = "GET";
  request.protocol = "HTTP/1.1";
  // Upgrade stands second in a list and "WebSocket" is in mixed case: the handshake check must
  // search the tokens and ignore case.
  request.headers.Add("Connection", "keep-alive, Upgrade");
  request.headers.Add("Upgrade", "WebSocket");
  request.headers.Add("Sec-WebSocket-Version", "13");
  request.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  ASSERT_TRUE(IsWebsocketHandshake(request));
  {
    // The response owns the pending upgrade. The inner block destroys it without the upgrade being
    // run, and that alone must take the connection out of the hub.
    http::Response response;
    hub->HandleRequest(request, response);
    EXPECT_TRUE(static_cast<bool>(response.upgrade));
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(hub->Len(), 1u);
    // A broadcast between the handshake answer and the handover must cope with a connection that
    // has no socket yet.
    hub->Broadcast("live");
  }
  // The server dropped the answer (stopping) without taking the connection.
  EXPECT_EQ(hub->Len(), 0u);
  hub->Broadcast("to nobody");
}

}  // namespace
}  // namespace zorian::webserver::stream
