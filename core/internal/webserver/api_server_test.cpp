/*
 * Drives the real router and listener over loopback TCP, with two in-process HTTP servers playing
 * the transceiver daemons. A request goes from the loopback client through APIServer and the
 * pass-through to a FakeTransceiver, which records it and gives a canned answer; the test then
 * checks both what the client got and what the daemon saw. The fakes must be listening before the
 * router is built, because the router is given their ports. Taking a record also empties it, so
 * one case never sees the requests of another.
 */
#include "core/internal/webserver/api_server.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/internal/webserver/route_map.h"
#include "core/pkg/httpserver/server.h"
#include "core/pkg/loopbackclient/client.h"
#include "test/support/closed_port.h"
#include "test/support/fake_tokens.h"

namespace zorian::webserver {
namespace {

using namespace std::chrono_literals;

// "Bearer access" names the user anna.
std::shared_ptr<zorian::testing::FakeTokens> AnnaTokens() {
  // "access" is the only token in the map, so the "Bearer refresh" case of the forwarding table
  // ends in 401.
  return std::make_shared<zorian::testing::FakeTokens>(
      zorian::testing::FakeTokens::Users{{"access", "anna"}});
}

// A transceiver daemon's API on loopback that records what reaches it and
// answers as told.
class FakeTransceiver {
 public:
  // Holds copies, since the tests read the record after the handler has returned.
  struct Seen {
    std::string method, target, body;
    http::Headers headers;
  };

  FakeTransceiver() {
    auto router = std::make_shared<http::Router>();
    // Runs on the server's side while the test reads the record from its own thread, hence the
    // mutex.
    router->Root().Any("/*", [this](http::Request& req, http::Response& res) {
      {
        // The request is recorded before any answer is written, so once the client has its answer,
        // Take() finds the request. The lock covers only the push.
        std::lock_guard lock(mutex);
        seen.push_back({req.method, req.target, req.body, req.headers});
      }
      // A 204 has no body, so this path leaves before the headers and the body are written.
      if (req.path == "/api/v1/nocontent") {
        res.WriteStatus(204);
        return;
      }
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.headers.Set("X-Daemon", "rs485");
      // A hop-by-hop header, planted so that the header test can check that the pass-through drops
      // it.
      res.headers.Set("Keep-Alive", "timeout=5");
      res.WriteStatus(req.path == "/api/v1/teapot" ? 418 : 200);
      res.Write("daemon says " + req.method);
    });
    http::ServerOptions options;
    options.address = "127.0.0.1";
    server = http::NewHttpServer(options, router);
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(server->Start());
  }
  // Stops the server before the members go. They are destroyed in reverse order, so `seen` and
  // `mutex`, which the handler uses, would otherwise disappear before `server`.
  ~FakeTransceiver() { (void)server->Terminate(); }

  std::vector<Seen> Take() {
    std::lock_guard lock(mutex);
    // Leaves an empty list behind: a second call without a new request in between returns nothing.
    return std::exchange(seen, {});
  }

  std::unique_ptr<http::HttpServer> server;
  std::mutex mutex;
  std::vector<Seen> seen;
};

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouterDeps deps;
    deps.tokens = AnnaTokens();
    // In the order rs485, tcp, dali. Nothing listens on the third port, which is how the "daemon
    // down" case gets its 502.
    deps.transceiverPorts = {rs485.server->Port(), tcp.server->Port(),
                             zorian::testing::ClosedPort()};
    deps.transceiverClient = std::shared_ptr<loopback::Client>(loopback::NewClient());
    deps.passThrough.timeout = 5s;
    auto router = NewRouter(deps);
    ASSERT_TRUE(router) << router.error().message();
    // Port 0 lets the operating system pick a free port; Call() asks Port() for the real one.
    api = std::make_unique<APIServer>(0, *router);
    ASSERT_TRUE(api->Listen());
  }
  // Stops the API while the daemons it forwards to are still up; those end later, with the
  // fixture.
  void TearDown() override { EXPECT_TRUE(api->Terminate()); }

  loopback::Response Call(std::string method, std::string target, http::Headers headers = {},
                          std::string body = "") {
    loopback::Request r;
    r.method = std::move(method);
    r.host = "127.0.0.1";
    r.port = api->Port();
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    auto answer = client->Do(r);
    EXPECT_TRUE(answer) << answer.error().message();
    // A failed call marks the test as failed but does not stop it; the empty response lets the
    // caller go on to its own checks.
    return answer ? *answer : loopback::Response{};
  }

  static http::Headers Token(std::string value = "Bearer access") {
    http::Headers h;
    h.Add("Authorization", value);
    return h;
  }

  FakeTransceiver rs485, tcp;
  std::unique_ptr<APIServer> api;
  std::unique_ptr<loopback::Client> client = loopback::NewClient();
};

// Each row sends one request and names the daemon that must receive it. The pass-through cuts
// "/transceiver/<type>" out of the path and keeps the rest with its query:
// "/api/v1/transceiver/tcp/instance/4/reload?x=1" reaches the tcp daemon as
// "/api/v1/instance/4/reload?x=1". With nothing after the type, the daemon sees "/api/v1/".
TEST_F(ApiServerTest, ForwardingTable) {
  struct Case {
    const char* name;
    std::string method, target;
    http::Headers headers;
    std::string body;
    FakeTransceiver* daemon;  // nullptr: nothing may arrive
    std::string forwardedTarget;
    int status;
    std::string answer;
  } cases[] = {
      {"rs485", "GET", "/api/v1/transceiver/rs485/usbPorts", Token(), "", &rs485,
       "/api/v1/usbPorts", 200, "daemon says GET"},
      {"tcp with query and body", "PUT", "/api/v1/transceiver/tcp/instance/4/reload?x=1", Token(),
       "{\"a\":1}", &tcp, "/api/v1/instance/4/reload?x=1", 200, "daemon says PUT"},
      {"trailing slash stays", "GET", "/api/v1/transceiver/rs485/status/", Token(), "", &rs485,
       "/api/v1/status/", 200, "daemon says GET"},
      {"type root", "POST", "/api/v1/transceiver/rs485", Token(), "", &rs485, "/api/v1/", 200,
       "daemon says POST"},
      {"daemon's own status", "DELETE", "/api/v1/transceiver/rs485/teapot", Token(), "", &rs485,
       "/api/v1/teapot", 418, "daemon says DELETE"},
      {"no content", "POST", "/api/v1/transceiver/tcp/nocontent", Token(), "", &tcp,
       "/api/v1/nocontent", 204, ""},
      {"daemon down", "GET", "/api/v1/transceiver/dali/modules", Token(), "", nullptr, "", 502, ""},
      {"no token",
       "GET",
       "/api/v1/transceiver/rs485/status",
       {},
       "",
       nullptr,
       "",
       401,
       "{\"error\":\"invalid auth header\"}\n"},
      {"refresh-like token", "GET", "/api/v1/transceiver/rs485/status", Token("Bearer refresh"), "",
       nullptr, "", 401, "{\"error\":\"invalid auth header\"}\n"},
      {"upper case type", "GET", "/api/v1/transceiver/RS485/status", Token(), "", nullptr, "", 404,
       "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    // Both records are emptied before the `continue` below; a leftover request would be counted
    // against the next row.
    auto rs485Seen = rs485.Take();
    auto tcpSeen = tcp.Take();
    if (!c.daemon) {
      EXPECT_TRUE(rs485Seen.empty());
      EXPECT_TRUE(tcpSeen.empty());
      continue;
    }
    // The chosen daemon must have exactly one request and the other none, which catches a request
    // sent to the wrong port.
    auto& seen = c.daemon == &rs485 ? rs485Seen : tcpSeen;
    EXPECT_TRUE((c.daemon == &rs485 ? tcpSeen : rs485Seen).empty());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.forwardedTarget);
    EXPECT_EQ(seen[0].body, c.body);
    // Host names the daemon's port, not the API port the client called.
    EXPECT_EQ(seen[0].headers.Value("Host"),
              "localhost:" + std::to_string(c.daemon->server->Port()));
  }
}

TEST_F(ApiServerTest, HeadersAcrossThePassThrough) {
  http::Headers h = Token();
  h.Add("X-Forwarded-For", "10.1.1.1");
  // Naming X-Hop in Connection makes it a hop-by-hop header too, so it must be dropped although it
  // is no standard one.
  h.Add("Connection", "keep-alive, X-Hop");
  h.Add("X-Hop", "private");
  h.Add("Keep-Alive", "timeout=5");
  h.Add("Proxy-Authorization", "Basic eA==");
  h.Add("X-Custom", "kept");
  h.Add("Content-Type", "application/json");
  auto answer = Call("POST", "/api/v1/transceiver/rs485/bus/2/status", h, "{}");
  EXPECT_EQ(answer.status, 200);
  auto seen = rs485.Take();
  ASSERT_EQ(seen.size(), 1u);
  const auto& in = seen[0].headers;
  // The token is meant for the API and must not travel on to the daemon.
  EXPECT_FALSE(in.Has("Authorization"));
  EXPECT_FALSE(in.Has("X-Hop"));
  EXPECT_FALSE(in.Has("Keep-Alive"));
  EXPECT_FALSE(in.Has("Proxy-Authorization"));
  EXPECT_EQ(in.Value("X-Custom"), "kept");
  EXPECT_EQ(in.Value("Content-Type"), "application/json");
  // The caller's address is appended to the list that came in, not put in its place.
  EXPECT_EQ(in.Value("X-Forwarded-For"), "10.1.1.1, 127.0.0.1");

  // The daemon's answer headers replace ours, its hop-by-hop ones stay behind.
  EXPECT_EQ(answer.headers.Value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer.headers.Value("X-Daemon"), "rs485");
  EXPECT_FALSE(answer.headers.Has("Keep-Alive"));
}

// Shows where the token check sits. An unknown path outside the guarded groups is 404 even without
// a token. "/category" is a guarded group with no handler here, so it gives 401 without a token
// and 404 with one. "/public" and "/com/v1" ask for no token, so they go straight to 404.
TEST_F(ApiServerTest, SkeletonRoutes) {
  struct Case {
    std::string method, target;
    http::Headers headers;
    int status;
  } cases[] = {
      {"GET", "/api/v1/nothing-here", {}, 404},  {"GET", "/api/v1/nothing-here", Token(), 404},
      {"GET", "/api/v1/category", {}, 401},      {"GET", "/api/v1/category", Token(), 404},
      {"GET", "/api/v1/system/status", {}, 401}, {"GET", "/api/v1/public/anything", {}, 404},
      {"GET", "/com/v1/anything", {}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(Call(c.method, c.target, c.headers).status, c.status);
  }
}

TEST(ApiServer, ListenFailsWhenThePortIsTaken) {
  RouterDeps deps;
  deps.tokens = AnnaTokens();
  deps.transceiverClient = std::shared_ptr<loopback::Client>(loopback::NewClient());
  auto router = NewRouter(deps);
  ASSERT_TRUE(router);
  APIServer first(0, *router);
  ASSERT_TRUE(first.Listen());
  // Asks for the very port that `first` holds, which is known only once its Listen() has
  // succeeded.
  APIServer second(first.Port(), *router);
  EXPECT_FALSE(second.Listen());
  EXPECT_TRUE(first.Terminate());
}

// Exactly one slash ends up between the parts: one is added when both lack it and one dropped when
// both have it. An empty second part still gets the slash, which is what turns a bare
// "/transceiver/rs485" into "/api/v1/".
TEST(SingleJoiningSlash, Table) {
  EXPECT_EQ(SingleJoiningSlash("/api/v1", "/usbPorts"), "/api/v1/usbPorts");
  EXPECT_EQ(SingleJoiningSlash("/api/v1", ""), "/api/v1/");
  EXPECT_EQ(SingleJoiningSlash("/api/v1/", "/x"), "/api/v1/x");
  EXPECT_EQ(SingleJoiningSlash("/api/v1", "x"), "/api/v1/x");
}

}  // namespace
}  // namespace zorian::webserver
