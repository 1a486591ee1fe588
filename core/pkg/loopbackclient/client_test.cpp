/*
 * Exercises the loopback client and its URL parser over real connections to 127.0.0.1. Peers that
 * refuse or stay silent come from LoopbackSocket, a bare socket on which nobody calls accept;
 * peers that answer come from TestHttpServer, whose handler writes the reply a test needs. A test
 * builds a Request, by hand or with To, passes it to Do, and checks either the error or the parts
 * of the response. The URL table needs no peer at all.
 */
#include "core/pkg/loopbackclient/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/httpclient/test_http_server.h"

namespace zorian::loopback {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;

// A loopback socket bound to a free port; listening when asked to, else
// closed again so that nothing answers there.
struct LoopbackSocket {
  explicit LoopbackSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads back
    // which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // With a backlog the kernel completes connections without an accept, so a client gets
    // connected and then waits for an answer that never comes.
    if (listening) {
      ::listen(fd, 8);
    } else {
      ::close(fd);
      // The destructor must not close this number again, since it may belong to another descriptor
      // by then.
      fd = -1;
    }
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  uint16_t port = 0;
};

Request To(const TestHttpServer& server, std::string target) {
  Request r;
  r.host = "127.0.0.1";
  r.port = static_cast<uint16_t>(server.port());
  r.target = std::move(target);
  // Bounds a hanging exchange, so that it ends as a failed request and not as a stalled test run.
  r.timeout = 5s;
  return r;
}

// The client side against peers that misbehave.
TEST(LoopbackClient, FailuresTable) {
  LoopbackSocket silent(true);  // accepts connections and never answers
  auto client = NewClient();
  Request r;
  r.host = "127.0.0.1";

  // The temporary has closed its socket before Do runs, so the connection is refused.
  r.port = LoopbackSocket(false).port;
  auto refused = client->Do(r);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("dial tcp 127.0.0.1:"), std::string::npos)
      << refused.error().message();

  r.port = silent.port;
  r.timeout = 200ms;
  // The bound of 3 s is far above the limit of 200 ms to allow for a slow machine, yet far below
  // the default of 30 s, so it shows that the request's own limit was applied.
  auto start = std::chrono::steady_clock::now();
  auto timedOut = client->Do(r);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(is(timedOut.error(), ErrTimeout)) << timedOut.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Raised well above the 3 s wait below, so that only the cancellation can end the request in
  // time.
  r.timeout = 30s;
  CancelToken token;
  auto cancelled = std::async(std::launch::async, [&] { return client->Do(r, &token); });
  // Gives the request time to connect and block on the silent peer, so that Cancel meets a running
  // exchange.
  std::this_thread::sleep_for(100ms);
  token.Cancel();
  ASSERT_EQ(cancelled.wait_for(3s), std::future_status::ready);
  auto result = cancelled.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), ErrCancelled)) << result.error().message();
  // A token cancelled before the start fails the request at once.
  EXPECT_FALSE(client->Do(r, &token));
}

TEST(LoopbackClient, AnswerCap) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& c) {
    c.Respond("200 OK", std::string(1000, 'z'));
  });
  auto client = NewClient();
  auto r = To(server, "/");
  // One byte below the body's 1000, so the answer is refused as a whole and not cut short. At
  // exactly 1000 it passes, which makes the cap inclusive and leaves the header out of the count.
  r.maxResponseBytes = 999;
  EXPECT_FALSE(client->Do(r));
  r.maxResponseBytes = 1000;
  auto answer = client->Do(r);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body.size(), 1000u);
}

// A HEAD answer announces the length of a body it never sends: the answer
// ends with its header, the client must not wait for the body.
TEST(LoopbackClient, HeadAnswerEndsWithTheHeader) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    // Holds the connection open beyond the client's limit of 2 s. A client that waited for the
    // five announced bytes would time out here.
    c.Sleep(10s);
  });
  auto client = NewClient();
  auto r = To(server, "/api/v1/usbPorts");
  r.method = "HEAD";
  r.timeout = 2s;
  auto answer = client->Do(r);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.Value("Content-Length"), "5");
  EXPECT_EQ(answer->body, "");
}

TEST(LoopbackClient, ReasonPhraseTable) {
  struct Case {
    std::string statusLine;
    int status;
    std::string reason;
  };
  // A phrase that was sent wins over the standard one, as with "Gone Fishing". An empty one is
  // filled in for 503, while 599 and 299 have no standard phrase and stay empty.
  const Case cases[] = {
      {"404 Not Found", 404, "Not Found"},
      {"404 Gone Fishing", 404, "Gone Fishing"},
      {"503 ", 503, "Service Unavailable"},
      {"599 ", 599, ""},
      {"299 ", 299, ""},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    TestHttpServer server(
        [&](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond(c.statusLine); });
    auto answer = client->Do(To(server, "/"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->reason, c.reason);
  }
}

// Many request tasks share one client; each gets its own answer.
TEST(LoopbackClient, SharedByManyThreads) {
  TestHttpServer server(
      [](const TestHttpRequest& r, TestHttpConnection& c) { c.Respond("200 OK", r.target); });
  auto client = NewClient();
  constexpr int kThreads = 8;
  constexpr int kRequests = 25;
  std::vector<std::future<int>> wrong;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the tasks
    // run.
    wrong.push_back(std::async(std::launch::async, [&, t] {
      int mismatches = 0;
      for (int i = 0; i < kRequests; ++i) {
        // Each of the 200 targets is unique and the server echoes it, so an answer delivered to
        // the wrong request shows up as a mismatch.
        const std::string target = "/t/" + std::to_string(t) + "/" + std::to_string(i);
        auto answer = client->Do(To(server, target));
        if (!answer || answer->body != target) ++mismatches;
      }
      return mismatches;
    }));
  }
  for (auto& w : wrong) EXPECT_EQ(w.get(), 0);
}

// Ports outside 1 to 65535 are refused and not wrapped: 70000 cut to 16 bits would pass as 4464. A
// query without a path gets "/" put before it, and an IPv6 host loses its brackets, which is the
// form Request::host expects.
TEST(ParseHttpUrl, Table) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    uint16_t port;
    std::string target;
  } cases[] = {
      {"http://localhost:9100/api/v1/usbPorts", true, "localhost", 9100, "/api/v1/usbPorts"},
      {"http://127.0.0.1:9999", true, "127.0.0.1", 9999, "/"},
      {"http://gw/x?y=1", true, "gw", 80, "/x?y=1"},
      {"http://gw?y=1", true, "gw", 80, "/?y=1"},
      {"http://[::1]:8080/a", true, "::1", 8080, "/a"},
      {"https://gw/", false, "", 0, ""},
      {"http://user:pw@gw/", false, "", 0, ""},
      {"http://gw:0/", false, "", 0, ""},
      {"http://gw:70000/", false, "", 0, ""},
      {"http://:80/", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = ParseHttpUrl(c.url);
    ASSERT_EQ(parsed.has_value(), c.ok);
    // A refused URL has no parsed value to compare.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
  }
}

}  // namespace
}  // namespace zorian::loopback
