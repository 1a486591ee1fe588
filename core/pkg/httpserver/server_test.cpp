/*
 * Starts a real server on a local port for each test and checks what a client sees on the wire:
 * statuses, headers, body bytes, closed connections and timing. The fixture builds one router
 * whose routes each provoke a particular behaviour (blocking, throwing, spilling to disk, taking
 * the socket over), and a test picks the ServerOptions that bring the limit it checks within
 * reach. Requests go either through the loopback client, one whole exchange at a time, or through
 * RawConnection when exact bytes, pauses or reuse of a connection matter. Build must run before
 * anything uses the port. A shared gate holds slow handlers in place, and teardown opens it before
 * stopping the server.
 */
#include "core/pkg/httpserver/server.h"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/pkg/httpserver/middleware.h"
#include "core/pkg/httpserver/multipart.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/test_client.h"
#include "core/pkg/httpserver/test_sync.h"
#include "core/pkg/httpserver/upgrade_context.h"
#include "core/pkg/loopbackclient/client.h"
#include "test/support/fake_tokens.h"

namespace zorian::http {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RawConnection;

// Lets a test hold a handler until it says so.
constexpr size_t PiecesCount = 150;

// A body text followed by many small pieces, one large one, a part of it and
// an empty one.
void PiecesAnswer(Response& w) {
  // The whole text is 300,502 bytes: 5 for the body, 490 for the numbered pieces (10 of 2 bytes,
  // 90 of 3, 50 of 4), then 300,000, 3, 0 and 4.
  w.WriteStatus(200);
  w.Write("head:");
  for (size_t i = 0; i < PiecesCount; ++i)
    w.pieces.push_back(Piece(std::make_shared<const std::string>(std::to_string(i) + ",")));
  // One string backs two pieces, so the same storage is sent twice within one answer.
  auto large = std::make_shared<const std::string>(300000, 'x');
  w.pieces.push_back(Piece(large));
  // The piece carries the owning pointer next to a view of the first three bytes; the view points
  // into that string, so the two must stay together until the answer is written.
  w.pieces.push_back(BodyPiece{large, std::string_view(*large).substr(0, 3)});
  // An empty piece adds nothing to the length and must not end the sequence early: "end\n" after
  // it still has to arrive.
  w.pieces.push_back(Piece(std::make_shared<const std::string>()));
  w.pieces.push_back(Piece(std::make_shared<const std::string>("end\n")));
}

// Holds the server under test together with what handlers and test bodies share: the gate that
// blocks /t/slow and the collected log lines. Nothing is started in a SetUp, because each test
// passes its own options to Build.
class ServerTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave the function with a plain return. A failed start
  // therefore ends Build, while the calling test goes on with port still 0.
  void Build(ServerOptions options = {}) {
    router = std::make_shared<Router>();
    router->Use(Recoverer());
    router->Use(StripSlashes());
    router->Use(SetJSONHeaders());
    // The callback owns a share of the log lines rather than pointing at the fixture, since a
    // request abandoned by Terminate can still log from its worker thread afterwards.
    router->Use(RequestLogger([log = log](std::string_view line) { log->Add(line); }));
    router->Use(Cors());

    // This tree is for loopback peers only; /api/v1 beside it has no such check, so the same LAN
    // client is refused here and served there.
    auto& local = router->Route("/com/v1");
    local.Use(LoopbackOnly());
    local.Get("/health", ResponseHandler([](Request&) { return Reply({{"healthy", true}}); }));

    auto& api = router->Route("/api/v1");
    api.Route("/public").Get("/health", ResponseHandler([](Request&) {
                               return Reply({{"healthy", true}});
                             }));
    // Echoes the address the server recorded for the connection, which lets a test tell the
    // socket's peer from what a request header claims.
    api.Route("/public").Get("/peer", ResponseHandler([](Request& r) {
                               return Reply({{"peer", r.peerAddress}});
                             }));
    // The group puts the token check on the routes registered through it; /public stays outside
    // and answers without a token.
    auto& guarded = api.Group();
    // "Bearer good" names the user anna.
    guarded.Use(VerifyJWTTokenFactory(std::make_shared<zorian::testing::FakeTokens>(
        zorian::testing::FakeTokens::Users{{"good", "anna"}})));
    auto& category = guarded.Route("/category");
    category.Get("", ResponseHandler([](Request& r) { return Reply({{"user", r.userName}}); }));

    auto& test = router->Route("/t");
    test.Get("/ok", ResponseHandler([](Request&) { return Reply({{"ok", true}}); }));
    // Blocks its worker thread until the test opens the gate. The lambda uses the fixture through
    // this, so the handler must be let go before the fixture is destroyed.
    test.Get("/slow", ResponseHandler([this](Request&) {
               gate.Wait();
               return Reply({{"slow", true}});
             }));
    test.Get("/throw", [](Request&, Response&) { throw std::runtime_error("handler fault"); });
    test.Get("/pieces", [](Request&, Response& w) { PiecesAnswer(w); });
    // Mixes parts that cannot go into an HTTP answer (a value with a line break that would start a
    // second header, a name with a space, a four-digit status) with one valid header that should
    // survive.
    test.Get("/odd", [](Request&, Response& w) {
      w.headers.Set("X-Injected", "a\r\nSet-Cookie: x=y");
      w.headers.Set("Bad Name", "v");
      w.headers.Set("X-Fine", "ok");
      w.WriteStatus(1000);
      w.Write("partial");
    });
    test.Delete("/nocontent", ResponseHandler([](Request&) { return ReplyStatus(204); }));
    // Declares no body limit, so defaultBodyLimit applies; the tests of the default cap rely on
    // that.
    test.Post("/echo", [](Request& r, Response& w) {
      w.WriteStatus(200);
      w.Write(r.body);
    });
    test.Post(
        "/small", [](Request& r, Response& w) { w.Write(std::to_string(r.body.size())); },
        RouteOptions{.bodyLimit = 16});
    // Reports in one line how the upload arrived: disk or memory, size of the in-memory body, file
    // name, content size, and whether each byte is still 'u'. A spilled upload has an in-memory
    // size of 0, as in "disk 0 x.tar 200000 intact".
    test.Post(
        "/upload",
        [](Request& r, Response& w) {
          auto parts = ParseMultipart(r);
          if (!parts) {
            w.WriteStatus(400);
            w.Write(parts.error().message());
            return;
          }
          const MultipartPart* file = FindPart(*parts, "file");
          auto content = file ? file->Content(1 << 20) : Result<std::string>(fail("no file"));
          w.Write(
              std::string(r.bodyFile ? "disk" : "memory") + " " + std::to_string(r.body.size()) +
              " " + (file ? file->fileName : "") + " " +
              (content ? std::to_string(content->size()) : content.error().message()) + " " +
              (content && *content == std::string(content->size(), 'u') ? "intact" : "damaged"));
        },
        RouteOptions{.bodyLimit = 1 << 20});
    // Works synchronously: it writes to the native socket, shuts it down and lets the context go
    // on return. The length is sizeof reply - 1, 11 bytes, so the terminating zero is not sent.
    test.Upgrade("/stream", [](std::shared_ptr<UpgradeContext> context) {
      // Takes the socket over and speaks its own protocol on it.
      const char reply[] = "taken over\n";
      ::write(context->stream.socket().native_handle(), reply, sizeof reply - 1);
      // The shutdown gives the client its end of stream; the error code overload keeps a peer that
      // has already gone from raising an exception.
      boost::beast::error_code ec;
      context->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    });
    test.Upgrade("/echo-stream", [](std::shared_ptr<UpgradeContext> context) {
      // Answers the first bytes it gets with the same bytes, whenever they come.
      auto bytes = std::make_shared<std::array<char, 64>>();
      // The handler returns before any byte comes, so the callback holds both the context, which
      // owns the stream, and the buffer. Dropping either capture would leave the pending read with
      // destroyed memory.
      context->stream.async_read_some(
          boost::asio::buffer(*bytes), [context, bytes](boost::beast::error_code ec, size_t n) {
            if (ec) return;
            // Sends back exactly the n bytes received, not the 64 of the buffer. The captures
            // repeat because the write outlives the read callback.
            boost::asio::async_write(context->stream, boost::asio::buffer(bytes->data(), n),
                                     [context, bytes](boost::beast::error_code, size_t) {
                                       boost::beast::error_code ignored;
                                       context->stream.socket().shutdown(
                                           boost::asio::ip::tcp::socket::shutdown_both, ignored);
                                     });
          });
    });

    // An empty address would make the server listen on every interface, so tests stay on loopback
    // unless they name an address themselves.
    if (options.address.empty()) options.address = "127.0.0.1";
    server = NewHttpServer(options, router);
    auto started = server->Start();
    ASSERT_TRUE(started) << started.error().message();
    // Options leave the port at 0 by default, so the system picks a free one and its number is
    // known only after Start has bound it.
    port = server->Port();
  }

  // The gate opens first: a handler still waiting there would count as busy and make Terminate sit
  // out its whole grace period. A second Terminate returns ok at once, so tests may stop the
  // server themselves; server is null when a test was skipped before Build.
  void TearDown() override {
    gate.Open();
    if (server) (void)server->Terminate();
  }

  // Sends one request and waits up to 5 seconds. Tests call it from several threads at once, which
  // works on the fixture's side because each call fills its own request and only reads the port.
  Result<loopback::Response> Get(const std::string& target, Headers headers = {},
                                 std::string method = "GET") {
    loopback::Request r;
    r.method = std::move(method);
    r.host = "127.0.0.1";
    r.port = port;
    r.target = target;
    r.headers = std::move(headers);
    r.timeout = 5s;
    return client->Do(r);
  }

  std::shared_ptr<Router> router;
  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;
  Gate gate;
  std::unique_ptr<loopback::Client> client = loopback::NewClient();
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
};

// Pins which refusal wins. An unknown path is 404 with or without a token, a known path without a
// valid token is 401 even for an unsupported method, and 405 appears only once the token is
// accepted. The scheme must be spelled "Bearer": the lower-case form gets 401.
TEST_F(ServerTest, StatusOrderingOverTheWire) {
  Build();
  Headers token;
  token.Add("Authorization", "Bearer good");
  Headers lower;
  lower.Add("Authorization", "bearer good");
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/category", token, 200, "{\"user\":\"anna\"}\n"},
      {"GET", "/api/v1/category/", token, 200, "{\"user\":\"anna\"}\n"},
      {"GET", "/api/v1/category", {}, 401, "{\"error\":\"invalid auth header\"}\n"},
      {"GET", "/api/v1/category", lower, 401, "{\"error\":\"invalid auth header\"}\n"},
      {"DELETE", "/api/v1/category", token, 405, ""},
      {"DELETE", "/api/v1/category", {}, 401, "{\"error\":\"invalid auth header\"}\n"},
      {"GET", "/api/v1/nothing-here", {}, 404, "404 page not found\n"},
      {"GET", "/api/v1/nothing-here", token, 404, "404 page not found\n"},
      {"GET", "/api/v1/public/health", {}, 200, "{\"healthy\":true}\n"},
      {"GET", "/com/v1/health", {}, 200, "{\"healthy\":true}\n"},
      {"GET", "/t/ok?x=1", {}, 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = Get(c.target, c.headers, c.method);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    // Checked for each case, so the header has to be present on refusals such as 401, 404 and 405
    // as well as on normal answers.
    EXPECT_EQ(answer->headers.Value("Accept"), "application/json");
  }
}

// A browser sends its preflight without credentials, so it has to be answered ahead of both the
// token check and the route lookup; the second target exists nowhere and still gets 200.
TEST_F(ServerTest, PreflightNeedsNoTokenAndNoRoute) {
  Build();
  Headers h;
  h.Add("Origin", "http://ui.local");
  h.Add("Access-Control-Request-Method", "GET");
  h.Add("Access-Control-Request-Headers", "Authorization");
  for (std::string target : {"/api/v1/category", "/no/route/at/all"}) {
    SCOPED_TRACE(target);
    auto answer = Get(target, h, "OPTIONS");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers.Value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(answer->headers.Value("Access-Control-Allow-Methods"), "GET");
    EXPECT_EQ(answer->headers.Value("Access-Control-Max-Age"), "300");
  }
}

TEST_F(ServerTest, LocalTreeRefusesPeersOffTheGateway) {
  std::string lan = testing::NonLoopbackAddress();
  // Skipping here leaves server null, which TearDown allows for.
  if (lan.empty()) GTEST_SKIP() << "this host has no non-loopback address";
  ServerOptions options;
  options.address = "0.0.0.0";
  Build(options);
  // The unknown path expects 403 rather than 404, so an outside peer cannot tell which local
  // routes exist. In "/%63om" the escape stands for 'c'; the check must act on the decoded path,
  // or this spelling would get round it.
  struct Case {
    std::string host, target;
    int status;
    std::string body;
  } cases[] = {
      {"127.0.0.1", "/com/v1/health", 200, "{\"healthy\":true}\n"},
      {lan, "/com/v1/health", 403, ""},
      {lan, "/com/v1/health/", 403, ""},
      {lan, "/com/v1/unknown", 403, ""},
      {lan, "/%63om/v1/health", 403, ""},
      {lan, "/api/v1/public/health", 200, "{\"healthy\":true}\n"},
      {lan, "/api/v1/public/peer", 200, "{\"peer\":\"" + lan + "\"}\n"},
      {"127.0.0.1", "/api/v1/public/peer", 200, "{\"peer\":\"127.0.0.1\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.target);
    // Each case connects from the same address it connects to, so the peer address the server sees
    // is the host named in the case.
    auto connection = RawConnection::Open(port, c.host, c.host);
    ASSERT_TRUE(connection);
    // A forwarded-for header never makes a peer local.
    ASSERT_TRUE(connection->Send("GET " + c.target +
                                 " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n"));
    auto answer = connection->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

// With a single socket thread, one handler run on that thread would stall the whole server. The
// four slow ones stay below the default of 16 workers, so /t/ok still finds a thread.
TEST_F(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  ServerOptions options;
  options.ioThreads = 1;
  Build(options);
  std::vector<std::future<Result<loopback::Response>>> slow;
  for (int i = 0; i < 4; ++i)
    slow.push_back(std::async(std::launch::async, [this] { return Get("/t/slow"); }));
  // Waits until the four requests are inside their handlers; without this the quick request might
  // be served before any of them blocks, and the test would show nothing.
  gate.WaitForWaiters(4);
  auto quick = Get("/t/ok");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  // The gate is still shut, so none of the slow requests may have finished when the quick answer
  // arrived.
  for (auto& f : slow) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  gate.Open();
  for (auto& f : slow) {
    auto answer = f.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "{\"slow\":true}\n");
  }
}

// An answer of shared pieces reaches the client as the body followed by
// every piece in order, more pieces than one write gathers, with the length
// of them all, and the connection goes on.
TEST_F(ServerTest, PiecesAreSentInOrderAfterTheBody) {
  Build();
  Response expected;
  // The expected text comes from running the same function locally, so the route and the
  // expectation cannot drift apart.
  PiecesAnswer(expected);
  const std::string body = expected.BodyText();
  // Guards the test's own premise: the function makes 154 pieces, well above the 100 required
  // here.
  ASSERT_GT(expected.pieces.size(), 2 * PiecesCount / 3);
  auto connection = RawConnection::Open(port);
  ASSERT_TRUE(connection);
  // Repeating on one connection also checks the framing: a wrong content length would leave bytes
  // over, or take some from the next answer, and spoil the following round.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(connection->Send("GET /t/pieces HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = connection->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers["content-length"], std::to_string(body.size()));
    EXPECT_EQ(answer->body, body);
  }
}

TEST_F(ServerTest, HandlerFaultAnswers500AndTheConnectionGoesOn) {
  Build();
  auto connection = RawConnection::Open(port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("GET /t/throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = connection->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body, "");
  // The same socket is used again on purpose: an exception in a handler costs that request a 500,
  // not the connection.
  ASSERT_TRUE(connection->Send("GET /t/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = connection->Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "{\"ok\":true}\n");
}

TEST_F(ServerTest, UnsendableAnswerPartsAreDropped) {
  Build();
  auto connection = RawConnection::Open(port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("GET /t/odd HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = connection->Read();
  ASSERT_TRUE(answer);
  // The status 1000 turns the answer into a 500 and its body "partial" is dropped, while the valid
  // header below is still sent.
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(answer->headers.count("set-cookie"), 0u);
  EXPECT_EQ(answer->headers.count("x-injected"), 0u);
  EXPECT_EQ(answer->headers.count("bad name"), 0u);
  EXPECT_EQ(answer->headers["x-fine"], "ok");
}

// The five body bytes are held back until the interim 100 has been read, as a waiting client would
// do. A server that read the body first would leave both sides waiting.
TEST_F(ServerTest, ExpectContinueThenBody) {
  Build();
  auto connection = RawConnection::Open(port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send(
      "POST /t/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = connection->Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection->Send("hello"));
  auto answer = connection->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");
}

TEST_F(ServerTest, LargeUploadsGoToDisk) {
  // A writable array is needed because mkdtemp replaces the six X characters in place; its name is
  // then the directory used below.
  char dir[] = "/tmp/zorian-spill-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ServerOptions options;
  // The route allows 1,048,576 bytes, above this budget, so spilling is possible. A declared
  // length of up to 4096 stays in memory, while a longer or undeclared one goes to disk.
  options.memoryBudget = 4096;
  options.spillDirectory = dir;
  Build(options);
  // Uses EXPECT rather than ASSERT inside, because the lambda returns a string and ASSERT only
  // works in functions returning void.
  auto upload = [&](size_t fileSize, bool chunked) {
    std::string form =
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../x.tar\"\r\n\r\n" +
        std::string(fileSize, 'u') + "\r\n--B--\r\n";
    auto connection = RawConnection::Open(port);
    EXPECT_TRUE(connection);
    std::string head =
        "POST /t/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n";
    if (chunked) {
      char size[32];
      // A chunk size is written in hexadecimal without a prefix: the 1082-byte form becomes "43a".
      std::snprintf(size, sizeof size, "%zx", form.size());
      connection->Send(head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + form +
                       "\r\n0\r\n\r\n");
    } else {
      connection->Send(head + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    }
    auto answer = connection->Read();
    EXPECT_TRUE(answer);
    return answer ? std::to_string(answer->status) + " " + answer->body : std::string("no answer");
  };
  // The form adds 82 bytes around the file, hence 1082. The client's name "../x.tar" must come
  // back as "x.tar", without its directory part.
  EXPECT_EQ(upload(1000, false), "200 memory 1082 x.tar 1000 intact");
  EXPECT_EQ(upload(200000, false), "200 disk 0 x.tar 200000 intact");
  // The same small form now goes to disk: a chunked request announces no length, so the server
  // cannot know beforehand that it would fit.
  EXPECT_EQ(upload(1000, true), "200 disk 0 x.tar 1000 intact");
  // Over the route's cap, on disk or not.
  EXPECT_EQ(upload(2 << 20, false).substr(0, 3), "413");
  // With a declared length the refusal comes before a spill file is made; chunked, the file exists
  // already and the cap is hit while reading.
  EXPECT_EQ(upload(2 << 20, true).substr(0, 3), "413");
  // Spilled bodies are unlinked at once: nothing is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

// Both requests go out in one send, so the second can already be in the connection's buffer when
// the 204 is written. Stray body bytes after the 204 would garble the second answer.
TEST_F(ServerTest, NoContentHasNoBodyAndNoLength) {
  Build();
  auto connection = RawConnection::Open(port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send(
      "DELETE /t/nocontent HTTP/1.1\r\nHost: x\r\n\r\nGET /t/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = connection->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 204);
  EXPECT_EQ(first->headers.count("content-length"), 0u);
  auto second = connection->Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

TEST_F(ServerTest, MalformedAndOversizeRequests) {
  ServerOptions options;
  options.defaultBodyLimit = 64;
  options.headerLimit = 1024;
  Build(options);
  // The caps are tested at their edges: 16 bytes pass on /t/small and 17 fail, 65 fail against the
  // default of 64. The chunked case sends hexadecimal 10, which is 16 bytes and just fits, then
  // one byte more.
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"bad header", "GET /t/ok HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"bad content length", "POST /t/echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"route cap by length",
       "POST /t/small HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'a'), 413},
      {"default cap by length",
       "POST /t/echo HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'a'), 413},
      {"route cap chunked",
       "POST /t/small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'a') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
      {"header too large", "GET /t/ok HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       431},
      {"within the route cap",
       "POST /t/small HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'a'), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, since the server closes the connection after a refusal.
    auto connection = RawConnection::Open(port);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Send(c.bytes));
    auto answer = connection->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
  }
  // The server still serves after all that.
  auto ok = Get("/t/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// Past the cap of handler threads a request waits for a free one instead of
// getting a thread of its own, and is served once one is free.
TEST_F(ServerTest, AtTheWorkerCapRequestsWaitForAFreeThread) {
  ServerOptions options;
  options.maxWorkers = 2;
  Build(options);
  std::vector<std::future<Result<loopback::Response>>> slow;
  for (int i = 0; i < 2; ++i)
    slow.push_back(std::async(std::launch::async, [this] { return Get("/t/slow"); }));
  // Both worker threads must be taken before the third request is sent, otherwise it could find a
  // free one and finish.
  gate.WaitForWaiters(2);
  auto waiting = std::async(std::launch::async, [this] { return Get("/t/ok"); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  gate.Open();
  auto quick = waiting.get();
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(quick->status, 200);
  for (auto& f : slow) {
    auto answer = f.get();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, "{\"slow\":true}\n");
  }
}

TEST_F(ServerTest, SlowHeaderAndIdleConnectionsAreClosed) {
  ServerOptions options;
  // Both connections below are still on their first request, so the limit that ends them is the
  // header limit counted from the accept. The 3 seconds they are given is slack for a busy
  // machine.
  options.headerTimeout = 200ms;
  options.idleTimeout = 200ms;
  Build(options);
  auto slowHeader = RawConnection::Open(port);
  ASSERT_TRUE(slowHeader);
  ASSERT_TRUE(slowHeader->Send("GET /t/ok HTTP/1.1\r\nHo"));
  EXPECT_TRUE(slowHeader->ReadUntilClosed(3s).has_value());

  auto idle = RawConnection::Open(port);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->ReadUntilClosed(3s).has_value());
}

// The head of a connection's first request is due within the header limit
// of the accept: a connection that sends nothing, or its head too slowly,
// holds its slot no longer. Once a request was answered, a kept-alive
// connection waits for the next one under the idle limit.
TEST_F(ServerTest, FirstHeadIsDueWithinTheHeaderLimitOfTheAccept) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  // Far longer than the 5 seconds a read waits here, so a connection closed in time was closed by
  // the header limit and not by the idle one.
  options.idleTimeout = 60s;
  Build(options);
  const std::string request = "GET /t/ok HTTP/1.1\r\nHost: x\r\n\r\n";

  auto silent = RawConnection::Open(port);
  ASSERT_TRUE(silent);
  auto closed = silent->ReadUntilClosed(5s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, "");

  // The first byte comes late and the rest within the header limit of it,
  // but not of the accept.
  auto late = RawConnection::Open(port);
  ASSERT_TRUE(late);
  // The first bytes leave at about 200 ms and the rest at about 400 ms: 200 ms after the first
  // byte, but 100 ms past the deadline that began with the accept.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(late->Send(request.substr(0, 5)));
  std::this_thread::sleep_for(200ms);
  (void)late->Send(request.substr(5));
  closed = late->ReadUntilClosed(5s);
  ASSERT_TRUE(closed.has_value());
  // Closed without any answer: a head that runs out of time gets no error status.
  EXPECT_EQ(*closed, "");

  auto kept = RawConnection::Open(port);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->Send(request));
  auto first = kept->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Waits 900 ms, three times the header limit. The connection survives because after an answer
  // that limit starts only with the next request's first byte.
  std::this_thread::sleep_for(3 * options.headerTimeout);
  ASSERT_TRUE(kept->Send(request));
  auto second = kept->Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

// A stream taken over by an upgrade route lives by its taker's limits, not
// by the head limit of the connection it came from.
TEST_F(ServerTest, UpgradedStreamOutlivesTheHeaderLimit) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  options.idleTimeout = 300ms;
  Build(options);
  auto connection = RawConnection::Open(port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(
      connection->Send("GET /t/echo-stream HTTP/1.1\r\nHost: x\r\nUpgrade: "
                       "websocket\r\nConnection: Upgrade\r\n\r\n"));
  // Longer than three times either limit. The server clears the stream's deadline before it serves
  // a request, so the upgrade handler receives a stream without one.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(connection->Send("ping"));
  auto all = connection->ReadUntilClosed(5s);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "ping");
}

// The body idle limit runs per read: a body that keeps coming arrives however
// long it takes in all, in memory or spilled to disk; one that stops is cut.
TEST_F(ServerTest, BodyIdleLimitRunsPerRead) {
  char dir[] = "/tmp/zorian-spill-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ServerOptions options;
  options.bodyIdleTimeout = 1s;
  // Splits the two cases: the 800-byte body fits the budget and stays in memory, while the
  // 4082-byte form exceeds it and is spilled.
  options.memoryBudget = 1024;
  options.spillDirectory = dir;
  Build(options);
  const size_t pieces = 20;
  const auto pause = 150ms;  // 20 pieces: three times the idle limit in all

  std::string form =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pack.tar\"\r\n\r\n" +
      std::string(4000, 'u') + "\r\n--B--\r\n";
  struct Case {
    const char* name;
    std::string head, body, answer;
  } cases[] = {
      {"in memory", "POST /t/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n",
       std::string(800, 'e'), std::string(800, 'e')},
      {"spilled to disk",
       "POST /t/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
       "boundary=B\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n",
       form, "disk 0 pack.tar 4000 intact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto steady = RawConnection::Open(port);
    ASSERT_TRUE(steady);
    ASSERT_TRUE(steady->Send(c.head));
    // Rounds up so that no more than 20 pieces result: 800 bytes give 40 each, and 4082 give 205
    // each with 187 in the last.
    size_t piece = (c.body.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < c.body.size(); at += piece) {
      std::this_thread::sleep_for(pause);
      ASSERT_TRUE(steady->Send(c.body.substr(at, piece)));
    }
    auto answer = steady->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, c.answer);

    auto stalled = RawConnection::Open(port);
    ASSERT_TRUE(stalled);
    // Sends half the promised body and then nothing, so the server is left waiting for bytes under
    // the body idle limit.
    ASSERT_TRUE(stalled->Send(c.head + c.body.substr(0, c.body.size() / 2)));
    auto sent = std::chrono::steady_clock::now();
    auto closed = stalled->ReadUntilClosed(5s);
    ASSERT_TRUE(closed.has_value());
    // A body that stalls is cut off silently; unlike an oversize one it gets no status.
    EXPECT_EQ(*closed, "");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, options.bodyIdleTimeout);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

// One address that fills its share cannot lock another out. 127.0.0.2 stands
// for a LAN host (loopback is not exempt here); 127.0.0.3 for another.
TEST_F(ServerTest, OneAddressHoldsOnlyItsShareOfTheConnections) {
  ServerOptions options;
  options.maxConnections = 4;
  options.maxConnectionsPerPeer = 2;
  options.loopbackExempt = false;
  Build(options);
  const std::string request = "GET /t/ok HTTP/1.1\r\nHost: x\r\n\r\n";
  // Returns 0 when the connection, the send or the answer is missing, a value that matches no
  // expected status, so failures show up in the comparisons below.
  auto status = [&](std::optional<RawConnection>& connection) {
    if (!connection || !connection->Send(request)) return 0;
    auto answer = connection->Read();
    return answer ? answer->status : 0;
  };
  // Opened in order, so admitted in order: the first two take the share.
  std::vector<std::optional<RawConnection>> flood;
  for (int i = 0; i < 4; ++i) flood.push_back(RawConnection::Open(port, "127.0.0.1", "127.0.0.2"));
  // Two of the four slots are held by the first address and its other two connections were
  // refused, so this one takes the third slot.
  auto other = RawConnection::Open(port, "127.0.0.1", "127.0.0.3");
  EXPECT_EQ(status(other), 200);
  EXPECT_EQ(status(flood[2]), 503);
  EXPECT_EQ(status(flood[3]), 503);
  EXPECT_EQ(status(flood[0]), 200);

  // A slot given back is free again for the same address.
  flood[0].reset();
  flood[1].reset();
  int again = 0;
  for (int attempt = 0; attempt < 50 && again != 200; ++attempt) {
    auto next = RawConnection::Open(port, "127.0.0.1", "127.0.0.2");
    again = status(next);
    if (again != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(again, 200);
}

// The gateway's own daemons on loopback are held to the overall cap only.
TEST_F(ServerTest, LoopbackPeersAreExemptFromTheShare) {
  ServerOptions options;
  options.maxConnections = 4;
  // Three connections from one address would break this share of 1, so they are all served only
  // because loopbackExempt is on by default; they stay below the overall cap of 4.
  options.maxConnectionsPerPeer = 1;
  Build(options);
  std::vector<std::optional<RawConnection>> daemons;
  for (int i = 0; i < 3; ++i) daemons.push_back(RawConnection::Open(port));
  for (auto& daemon : daemons) {
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->Send("GET /t/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = daemon->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

TEST_F(ServerTest, ConnectionsOverTheCapGet503) {
  ServerOptions options;
  options.maxConnections = 2;
  Build(options);
  auto a = RawConnection::Open(port);
  auto b = RawConnection::Open(port);
  ASSERT_TRUE(a && b);
  // Both are served, so both are counted before the third arrives.
  ASSERT_TRUE(a->Send("GET /t/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b->Send("GET /t/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(a->Read());
  ASSERT_TRUE(b->Read());
  auto c = RawConnection::Open(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /t/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The refusal is written on accept without reading the request, and loopback peers get it too:
  // their exemption covers the per-address share, not this cap.
  auto refused = c->Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
}

TEST_F(ServerTest, TerminateWaitsForRunningRequests) {
  Build();
  auto running = std::async(std::launch::async, [this] { return Get("/t/slow"); });
  gate.WaitForWaiters(1);
  auto idle = RawConnection::Open(port);
  ASSERT_TRUE(idle);
  // Gives the server time to accept the connection and list it as idle, since Terminate closes at
  // once those it finds on that list.
  std::this_thread::sleep_for(50ms);
  auto stopped = std::async(std::launch::async, [this] { return server->Terminate(); });
  // The idle connection closes at once, the running request goes on.
  EXPECT_TRUE(idle->ReadUntilClosed(3s).has_value());
  // Terminate must still be waiting, because the request held at the gate counts as busy until its
  // answer is written.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  gate.Open();
  EXPECT_TRUE(stopped.get());
  auto answer = running.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The request began on a kept-alive connection, but its answer is built after the stop began, so
  // keep-alive is withdrawn.
  EXPECT_EQ(answer->headers.Value("Connection"), "close");
  EXPECT_FALSE(RawConnection::Open(port).has_value());
}

TEST_F(ServerTest, TerminateGivesUpAtTheDeadline) {
  ServerOptions options;
  // Shorter than the client's 500 ms, so the server gives up while the client is still waiting.
  options.shutdownGrace = 200ms;
  Build(options);
  auto running = std::async(std::launch::async, [this] {
    loopback::Request r;
    r.host = "127.0.0.1";
    r.port = port;
    r.target = "/t/slow";
    r.timeout = 500ms;
    return client->Do(r);
  });
  gate.WaitForWaiters(1);
  auto stopped = server->Terminate();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), ErrShutdownDeadline));
  // The abandoned request finishes on its worker; its answer goes nowhere.
  gate.Open();
  // Terminate has already stopped the socket threads, so the answer posted by the worker is never
  // sent and the client's call fails.
  EXPECT_FALSE(running.get());
  // The log line shows that the abandoned handler still ran to its end on its worker after the
  // server had stopped.
  EXPECT_TRUE(log->WaitFor(1));
}

TEST_F(ServerTest, AListenerThatCannotBindFailsTheStart) {
  Build();
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  // The first server still holds this port, so Start must fail in its bind step, and the message
  // has to name that step.
  auto second = NewHttpServer(options, std::make_shared<Router>());
  auto started = second->Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("bind"), std::string::npos) << started.error().message();

  // This fails earlier, when the text is parsed as an address and before a socket is opened.
  // Destroying a server that never started is allowed: its destructor skips Terminate.
  options.address = "not-an-address";
  options.port = 0;
  EXPECT_FALSE(NewHttpServer(options, std::make_shared<Router>())->Start());
}

TEST_F(ServerTest, UpgradeRouteTakesTheConnectionOver) {
  Build();
  auto connection = RawConnection::Open(port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send(
      "GET /t/stream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
  auto all = connection->ReadUntilClosed(3s);
  ASSERT_TRUE(all);
  // Comparing everything received shows that the server puts no HTTP head of its own before the
  // handler's bytes.
  EXPECT_EQ(*all, "taken over\n");
}

TEST_F(ServerTest, RequestLogLine) {
  Build();
  auto answer = Get("/t/ok?x=1");
  ASSERT_TRUE(answer);
  // The line is logged on a server thread, so the test waits for it and then takes the mutex
  // before looking at the list.
  ASSERT_TRUE(log->WaitFor(1));
  std::lock_guard lock(log->mutex);
  auto& logLines = log->lines;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the client's port after the last colon varies and is left out.
  EXPECT_EQ(logLines.back().rfind("\"GET http://127.0.0.1:" + std::to_string(port) +
                                      "/t/ok?x=1 HTTP/1.1\" from 127.0.0.1:",
                                  0),
            0u)
      << logLines.back();
  // The 12 bytes are the 11 characters of {"ok":true} and the newline after it.
  EXPECT_NE(logLines.back().find(" - 200 12B in "), std::string::npos) << logLines.back();
}

TEST_F(ServerTest, BodiesRoundTrip) {
  Build();
  loopback::Request r;
  r.method = "POST";
  r.host = "127.0.0.1";
  r.port = port;
  r.target = "/t/echo";
  // Larger than the 4096 bytes of the connection's first read, so the body takes further reads,
  // yet below the default 2 MiB budget, so it stays in memory.
  r.body = std::string(50000, 'z');
  auto answer = client->Do(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, r.body);
}

}  // namespace
}  // namespace zorian::http
