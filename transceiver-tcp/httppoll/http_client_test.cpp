/*
 * Exercises HTTPClientImpl over real connections to local test servers. Most servers answer with
 * what they received, or record it, so the checks are on what was actually sent and not on the
 * client's internals. The cases cover address building, header names, statuses, redirects and
 * failures, the last with a short time limit.
 */
#include "transceiver-tcp/httppoll/http_client_impl.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/pkg/httpclient/test_http_server.h"

namespace zorian::tcp {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;

// A space makes a name invalid, so "bad key" comes back untouched; an empty name stays empty.
TEST(HTTPPolling, CanonicalHeaderKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"accept", "Accept"},
      {"a-b-c", "A-B-C"},
      {"bad key", "bad key"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HTTPPolling, RequestAddress) {
  // Echoes the path and query as received, so the body shows the exact target.
  TestHttpServer server([](const TestHttpRequest& req, TestHttpConnection& conn) {
    conn.Respond("200 OK", "at " + req.target);
  });
  // In the absolute case the base is an address reserved for documentation, so an answer can only
  // come from the url itself. Parameters are given unsorted to show that the output is ordered by
  // name.
  struct Case {
    const char* name;
    std::string base;
    std::string url;
    bool absolute;
    SearchParams params;
    std::string wantTarget;
  } cases[] = {
      {"relative below the base's path",
       server.url() + "/api",
       "/status",
       false,
       {},
       "/api/status"},
      {"leading slashes dropped", server.url() + "/api", "///status", false, {}, "/api/status"},
      {"a base ending with a slash gives two",
       server.url() + "/api/",
       "status",
       false,
       {},
       "/api//status"},
      {"absolute alone", "http://192.0.2.1/api", server.url() + "/direct", true, {}, "/direct"},
      {"search parameters sorted and encoded",
       server.url(),
       "/q",
       false,
       {{"unit", "5.000000"}, {"b key", "a&b=c"}, {"a", "C"}},
       "/q?a=C&b%20key=a%26b%3Dc&unit=5.000000"},
      {"search parameters replace the url's query",
       server.url(),
       "/q?old=1",
       false,
       {{"unit", "C"}},
       "/q?unit=C"},
      {"no search parameters, no query", server.url(), "/q?old=1", false, {}, "/q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base is fixed at construction, so each case needs its own client.
    HTTPClientImpl client(c.base);
    auto got = client.Get(c.url, c.absolute, {}, c.params);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->statusCode, 200);
    EXPECT_EQ(got->body, "at " + c.wantTarget);
  }
}

TEST(HTTPPolling, HeadersGoUnderCanonicalNames) {
  TestHttpServer server(
      [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("200 OK", "{}"); });
  HTTPClientImpl client(server.url());
  ASSERT_TRUE(client.Get("/h", false, {{"x-api-key", "k1"}, {"accept", "application/json"}}, {}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  bool sawKey = false;
  // Compares names exactly as they arrived, which is what proves that "x-api-key" was respelled
  // before sending.
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "X-Api-Key") sawKey = value == "k1";
  }
  EXPECT_TRUE(sawKey);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
}

// A 404 comes back with its status and body; judging the status is left to the caller.
TEST(HTTPPolling, AnyStatusIsAnAnswer) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& conn) {
    conn.Respond("404 Not Found", "no such page");
  });
  HTTPClientImpl client(server.url());
  auto got = client.Get("/missing", false, {}, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->statusCode, 404);
  EXPECT_EQ(got->body, "no such page");
}

TEST(HTTPPolling, RedirectsToAnyHttpOriginAreFollowed) {
  // A second server on its own port is a different origin from the first. It is declared first
  // because the other server's handler refers to it.
  TestHttpServer device([](const TestHttpRequest& req, TestHttpConnection& conn) {
    conn.Respond("200 OK", "moved to " + req.target);
  });
  TestHttpServer server([&](const TestHttpRequest& req, TestHttpConnection& conn) {
    // One path redirects to a file address, which must be refused; other paths lead to the second
    // server.
    if (req.Path() == "/file")
      conn.Respond("302 Found", "", {{"Location", "file:///etc/passwd"}});
    else
      conn.Respond("301 Moved Permanently", "", {{"Location", device.url() + "/new"}});
  });
  HTTPClientImpl client(server.url());
  auto got = client.Get("/old", false, {}, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->statusCode, 200);
  // The body comes from the second server, so the redirect was followed across origins.
  EXPECT_EQ(got->body, "moved to /new");

  auto refused = client.Get("/file", false, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), httpclient::ErrRedirectRefused)) << refused.error().message();
}

TEST(HTTPPolling, FailedExchanges) {
  TestHttpServer server([](const TestHttpRequest& req, TestHttpConnection& conn) {
    if (req.Path() == "/slow") {
      // Four times the 500 ms limit set below, so the client gives up first.
      if (conn.Sleep(2s)) conn.Respond("200 OK", "late");
    } else if (req.Path() == "/big") {
      // One byte more than the default cap of 1 << 20.
      conn.Respond("200 OK", std::string((1 << 20) + 1, 'x'));
    } else if (req.Path() == "/endless") {
      // No length is announced, so the client cannot refuse the body by its header and has to stop
      // while reading.
      conn.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
      std::string chunk(64 * 1024, 'y');
      // Ends when a write fails, once the client has closed the connection.
      while (conn.Write(chunk)) {
      }
    } else if (req.Path() == "/loop") {
      // Redirects to itself, so the default limit of ten is always passed.
      conn.Respond("302 Found", "", {{"Location", "/loop"}});
    }
  });
  struct Case {
    const char* name;
    std::string base;
    std::string url;
    // Null where the kind of error is left open. The endless body, for example, may hit either the
    // size cap or the time limit.
    const Error* want;  // null: any failure
  } cases[] = {
      {"no answer within the limit", server.url(), "/slow", &httpclient::ErrTimeout},
      {"a body over 1 MiB", server.url(), "/big", &httpclient::ErrBodyTooLarge},
      {"an endless body", server.url(), "/endless", nullptr},
      {"more than ten redirects", server.url(), "/loop", &httpclient::ErrRedirectRefused},
      {"an address that does not parse", "http://[::1", "/x", nullptr},
      {"a scheme other than http and https", "file:///etc", "passwd", nullptr},
      {"an unresolvable name", "http://no-such-device.invalid", "/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the time limit is changed; the size cap and the redirect limit keep their defaults.
    HTTPClientImpl client(c.base, {.timeout = 500ms});
    auto start = std::chrono::steady_clock::now();
    auto got = client.Get(c.url, false, {}, {});
    ASSERT_FALSE(got);
    if (c.want) {
      EXPECT_TRUE(is(got.error(), *c.want)) << got.error().message();
    }
    // Far above 500 ms to allow for slow machines, yet it still catches an exchange that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace zorian::tcp
