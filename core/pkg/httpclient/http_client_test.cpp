#include "core/pkg/httpclient/http_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/utils/files.h"

namespace zorian::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::TestHttpConnection;
using testing::TestHttpRequest;
using testing::TestHttpServer;

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "/" + name + "_" + std::to_string(::getpid());
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(HttpClient, StatusLineKeepsTheReasonPhrase) {
  struct Case {
    std::string sent;  // status line after "HTTP/1.1 "
    int code;
    std::string expected;  // Response::status
  } cases[] = {
      {"200 OK", 200, "200 OK"},
      {"404 Not Found", 404, "404 Not Found"},
      {"500 Internal Server Error", 500, "500 Internal Server Error"},
      {"418 Short And Stout", 418, "418 Short And Stout"},
      {"404", 404, "404 Not Found"},  // no phrase: the standard one
      {"299", 299, "299"},            // no phrase and none known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    TestHttpServer server(
        [&](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond(c.sent, "body"); });
    auto client = NewClient();
    auto res = client->Do({.url = server.url() + "/x"});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->statusCode, c.code);
    EXPECT_EQ(res->status, c.expected);
    EXPECT_EQ(res->body, "body");
  }
}

TEST(HttpClient, ResponseHeadersAreReadWithoutRegardToCase) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& conn) {
    conn.Respond("200 OK", "{}",
                 {{"X-Influxdb-Version", "1.6.7"}, {"Content-Type", "application/json"}});
  });
  auto res = NewClient()->Do({.url = server.url()});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Header("x-influxdb-version"), "1.6.7");
  EXPECT_EQ(res->Header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(res->Header("missing"), "");
}

TEST(HttpClient, TimeLimitEndsASlowRequest) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& conn) {
    if (conn.Sleep(10s)) conn.Respond("200 OK", "late");
  });
  auto client = NewClient({.timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto res = client->Do({.url = server.url()});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrTimeout)) << res.error().message();
  EXPECT_LT(elapsed, 5s);
}

TEST(HttpClient, RequestTimeoutOverridesTheClientsLimit) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& conn) {
    if (conn.Sleep(10s)) conn.Respond("200 OK", "late");
  });
  auto client = NewClient({.timeout = std::chrono::minutes(5)});
  auto res = client->Do({.url = server.url(), .timeout = 200ms});
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrTimeout)) << res.error().message();
}

TEST(HttpClient, ZeroTimeoutStillHasALimit) {
  // A zero limit falls back to the default rather than to "no limit": the
  // request must still succeed normally.
  TestHttpServer server(
      [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("200 OK", "x"); });
  auto res = NewClient({.timeout = 0ms})->Do({.url = server.url()});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "x");
}

TEST(HttpClient, LowSpeedAbortEndsAStalledBody) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nabc");
    conn.Sleep(20s);
  });
  auto client = NewClient({.timeout = 30s, .lowSpeedBytes = 100, .lowSpeedTime = 1s});
  auto start = std::chrono::steady_clock::now();
  auto res = client->Do({.url = server.url()});
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrTimeout)) << res.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HttpClient, AnswerSizeCap) {
  struct Case {
    std::string name;
    size_t bodySize;
    size_t cap;
    bool withLength;
    bool ok;
  } cases[] = {
      {"under the cap", 999, 1000, true, true},
      {"exactly the cap", 1000, 1000, true, true},
      {"one byte over", 1001, 1000, true, false},
      {"far over", 1 << 20, 1000, true, false},
      {"over without length", 5000, 1000, false, false},
      {"under without length", 500, 1000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.bodySize, 'z');
    TestHttpServer server([&](const TestHttpRequest&, TestHttpConnection& conn) {
      if (c.withLength) {
        conn.Respond("200 OK", body);
      } else {
        conn.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
      }
    });
    auto client = NewClient({.maxBodyBytes = c.cap});
    auto res = client->Do({.url = server.url()});
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, body);
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(is(res.error(), ErrBodyTooLarge)) << res.error().message();
    }
  }
}

TEST(HttpClient, RequestSizeCapOverridesTheClients) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& conn) {
    conn.Respond("200 OK", std::string(200, 'a'));
  });
  auto client = NewClient();
  auto res = client->Do({.url = server.url(), .maxBodyBytes = 100});
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrBodyTooLarge));
}

TEST(HttpClient, RedirectWithinTheOriginIsFollowed) {
  TestHttpServer server([](const TestHttpRequest& req, TestHttpConnection& conn) {
    if (req.Path() == "/start") {
      conn.Respond("302 Found", "", {{"Location", "/final?x=1"}});
    } else {
      conn.Respond("200 OK", "arrived " + req.target);
    }
  });
  auto client = NewClient({.maxRedirects = 3});
  auto res = client->Do({.url = server.url() + "/start"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, "200 OK");
  EXPECT_EQ(res->body, "arrived /final?x=1");
}

TEST(HttpClient, RedirectToAnotherOriginIsRefused) {
  std::atomic<int> otherHits{0};
  TestHttpServer other([&](const TestHttpRequest&, TestHttpConnection& conn) {
    ++otherHits;
    conn.Respond("200 OK", "secret");
  });
  struct Case {
    std::string name;
    std::string location;
  } cases[] = {
      {"other port", other.url() + "/steal"},
      {"other host name", "http://localhost:" + std::to_string(other.port()) + "/steal"},
      {"other scheme", "https://127.0.0.1:" + std::to_string(other.port()) + "/steal"},
      {"refused scheme", "file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const TestHttpRequest&, TestHttpConnection& conn) {
      conn.Respond("302 Found", "", {{"Location", c.location}});
    });
    auto client = NewClient({.maxRedirects = 5});
    auto res = client->Do({.url = server.url() + "/start", .basicAuth = BasicAuth{"u", "p"}});
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrRedirectRefused)) << res.error().message();
  }
  EXPECT_EQ(otherHits, 0);
}

TEST(HttpClient, RedirectToAnyOriginWhenAsked) {
  std::vector<TestHttpRequest> arrived;
  std::mutex mu;
  TestHttpServer other([&](const TestHttpRequest& req, TestHttpConnection& conn) {
    {
      std::lock_guard lock(mu);
      arrived.push_back(req);
    }
    conn.Respond("200 OK", "moved here");
  });
  struct Case {
    std::string name;
    std::string location;
    bool followed;
  } cases[] = {
      {"other port", other.url() + "/moved", true},
      {"other host name", "http://localhost:" + std::to_string(other.port()) + "/moved", true},
      {"refused scheme", "file:///etc/passwd", false},
      {"no scheme we speak", "ftp://127.0.0.1/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const TestHttpRequest&, TestHttpConnection& conn) {
      conn.Respond("302 Found", "", {{"Location", c.location}});
    });
    auto client = NewClient({.maxRedirects = 10, .redirectAnyOrigin = true});
    auto res = client->Do({.url = server.url() + "/start",
                           .headers = {{"Authorization", "Bearer t"}, {"X-Keep", "1"}},
                           .basicAuth = BasicAuth{"u", "p"}});
    if (c.followed) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "moved here");
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(is(res.error(), ErrRedirectRefused)) << res.error().message();
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(arrived.size(), 2u);
  for (const auto& req : arrived) {
    // Credentials of the first origin never reach the second one.
    EXPECT_EQ(req.Header("Authorization"), "");
    EXPECT_EQ(req.Header("X-Keep"), "1");
  }
}

TEST(HttpClient, RedirectToAnyOriginKeepsTheCount) {
  std::atomic<int> hits{0};
  TestHttpServer server([&](const TestHttpRequest&, TestHttpConnection& conn) {
    ++hits;
    conn.Respond("302 Found", "", {{"Location", "/again"}});
  });
  auto client = NewClient({.maxRedirects = 10, .redirectAnyOrigin = true});
  auto res = client->Do({.url = server.url() + "/start"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrRedirectRefused)) << res.error().message();
  EXPECT_EQ(hits, 11);  // the request and ten redirects
}

TEST(HttpClient, RedirectCountIsLimited) {
  std::atomic<int> hits{0};
  TestHttpServer server([&](const TestHttpRequest&, TestHttpConnection& conn) {
    ++hits;
    conn.Respond("307 Temporary Redirect", "", {{"Location", "/again"}});
  });
  auto client = NewClient({.maxRedirects = 3});
  auto res = client->Do({.url = server.url() + "/start"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrRedirectRefused)) << res.error().message();
  EXPECT_EQ(hits, 4);  // the request and three redirects
}

TEST(HttpClient, WithoutRedirectsTheAnswerComesBack) {
  TestHttpServer server([](const TestHttpRequest&, TestHttpConnection& conn) {
    conn.Respond("301 Moved Permanently", "moved", {{"Location", "/elsewhere"}});
  });
  auto res = NewClient()->Do({.url = server.url()});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, "301 Moved Permanently");
  EXPECT_EQ(res->Header("Location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, RedirectMethodRules) {
  struct Case {
    std::string status;
    std::string expectedMethod;
    std::string expectedBody;
  } cases[] = {
      {"303 See Other", "GET", ""},
      {"302 Found", "GET", ""},
      {"307 Temporary Redirect", "POST", "{\"a\":1}"},
      {"308 Permanent Redirect", "POST", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestHttpServer server([&](const TestHttpRequest& req, TestHttpConnection& conn) {
      if (req.Path() == "/start") {
        conn.Respond(c.status, "", {{"Location", "/next"}});
      } else {
        conn.Respond("200 OK", req.method + " " + req.body);
      }
    });
    Request req{.method = "POST", .url = server.url() + "/start"};
    req.SetJsonBody("{\"a\":1}");
    auto res = NewClient({.maxRedirects = 2})->Do(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, c.expectedMethod + " " + c.expectedBody);
  }
}

// Base64 written out here so the test does not share code with the client.
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(HttpClient, BasicAuthorizationHeader) {
  struct Case {
    std::string user, password;
  } cases[] = {{"zorian", "secret"}, {"a:b", "p@ss:w/rd"}, {"user", ""}, {"ü", "ä ö"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.password);
    TestHttpServer server(
        [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("204 No Content"); });
    auto res = NewClient()->Do(
        {.url = server.url() + "/ping", .basicAuth = BasicAuth{c.user, c.password}});
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_EQ(server.requests().size(), 1u);
    const auto got = server.requests()[0];
    EXPECT_EQ(got.Header("Authorization"), "Basic " + base64(c.user + ":" + c.password));
    EXPECT_EQ(got.target, "/ping");  // nothing of the credentials in the URL
  }
}

TEST(HttpClient, JsonBodyAndHeadersAreSent) {
  TestHttpServer server(
      [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("200 OK", "{}"); });
  Request req{.method = "PUT",
              .url = server.url() + "/thing",
              .headers = {{"X-Token", "abc"}, {"X-Empty", ""}}};
  req.SetJsonBody(R"({"name":"x"})");
  auto res = NewClient()->Do(req);
  ASSERT_TRUE(res) << res.error().message();
  const auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, R"({"name":"x"})");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("X-Token"), "abc");
  bool sawEmpty = false;
  for (const auto& [k, v] : got.headers) sawEmpty = sawEmpty || (k == "X-Empty" && v.empty());
  EXPECT_TRUE(sawEmpty);
  EXPECT_EQ(got.Header("Expect"), "");
}

TEST(HttpClient, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::string body;
    std::string contentType;
    std::string expectedLength;  // Content-Length the server sees
  } cases[] = {
      {"GET", "", "", ""},
      {"DELETE", "", "", ""},
      {"POST", "", "", "0"},
      {"POST", "a=b", "text/plain", "3"},
      {"PATCH", "{}", "application/json", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    TestHttpServer server(
        [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("200 OK"); });
    auto res = NewClient()->Do(
        {.method = c.method, .url = server.url(), .body = c.body, .contentType = c.contentType});
    ASSERT_TRUE(res) << res.error().message();
    const auto got = server.requests().at(0);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Content-Length"), c.expectedLength);
    EXPECT_EQ(got.Header("Content-Type"), c.contentType);
  }
}

TEST(HttpClient, MultipartFields) {
  std::string path = tempPath("upload.zod");
  {
    std::ofstream out(path, std::ios::binary);
    out << "tar-bytes";
  }
  TestHttpServer server(
      [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("201 Created"); });
  std::string binary("\x00\x01\xff\r\n--", 7);
  Request req{.method = "POST", .url = server.url() + "/upload"};
  req.multipart = {
      {.name = "plain", .data = "value 1"},
      {.name = "data",
       .data = binary,
       .fileName = "blob.bin",
       .contentType = "application/octet-stream"},
      {.name = "bundle",
       .filePath = path,
       .fileName = "bundle.zod",
       .contentType = "application/x-tar"},
      {.name = "named", .filePath = path},
  };
  auto res = NewClient()->Do(req);
  ::unlink(path.c_str());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, "201 Created");
  const auto got = server.requests().at(0);
  std::string type = got.Header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  const std::string& b = got.body;
  EXPECT_NE(b.find("--" + boundary +
                   "\r\nContent-Disposition: form-data; name=\"plain\"\r\n\r\nvalue 1\r\n"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("Content-Disposition: form-data; name=\"data\"; filename=\"blob.bin\"\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n" +
                   binary + "\r\n"),
            std::string::npos);
  EXPECT_NE(b.find("Content-Disposition: form-data; name=\"bundle\"; filename=\"bundle.zod\"\r\n"
                   "Content-Type: application/x-tar\r\n\r\ntar-bytes\r\n"),
            std::string::npos);
  std::string ownName = path.substr(path.rfind('/') + 1);
  EXPECT_NE(b.find("name=\"named\"; filename=\"" + ownName + "\""), std::string::npos);
  EXPECT_NE(b.find("--" + boundary + "--"), std::string::npos);
}

TEST(HttpClient, MultipartFromAMissingFileFails) {
  TestHttpServer server(
      [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("200 OK"); });
  Request req{.method = "POST", .url = server.url()};
  req.multipart = {{.name = "f", .filePath = "/nonexistent/file.bin"}};
  EXPECT_FALSE(NewClient()->Do(req));
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/",
                          "dict://127.0.0.1:11211/stat", "not a url"}) {
    SCOPED_TRACE(url);
    auto res = NewClient()->Do({.url = url});
    EXPECT_FALSE(res);
  }
}

TEST(HttpClient, UnsafeRequestPartsAreRefused) {
  TestHttpServer server(
      [](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond("200 OK"); });
  auto client = NewClient();
  EXPECT_FALSE(client->Do({.method = "GET /x HTTP/1.1\r\nX: y", .url = server.url()}));
  EXPECT_FALSE(client->Do({.url = server.url(), .headers = {{"X-A", "b\r\nX-Injected: 1"}}}));
  EXPECT_FALSE(client->Do({.url = server.url(), .headers = {{"Bad Name", "v"}}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TransportErrorNamesTheURLWithoutCredentials) {
  int port;
  {
    TestHttpServer closed([](const TestHttpRequest&, TestHttpConnection&) {});
    port = closed.port();
  }
  auto res =
      NewClient()->Do({.url = "http://admin:hunter2@127.0.0.1:" + std::to_string(port) + "/query"});
  ASSERT_FALSE(res);
  const std::string& msg = res.error().message();
  EXPECT_NE(msg.find("GET http://127.0.0.1:" + std::to_string(port) + "/query"), std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
}

TEST(HttpClient, DownloadStreamsIntoAFile) {
  std::string big(300000, 'q');
  big[12345] = '!';
  TestHttpServer server([&](const TestHttpRequest& req, TestHttpConnection& conn) {
    if (req.Path() == "/missing") {
      conn.Respond("404 Not Found", "no such file");
    } else if (req.Path() == "/moved") {
      conn.Respond("302 Found", "redirect body", {{"Location", "/file"}});
    } else {
      conn.Respond("200 OK", big);
    }
  });
  struct Case {
    std::string name;
    std::string path;
    size_t cap;
    bool ok;
    bool fileKept;
    int status;
  } cases[] = {
      {"whole file", "/file", 1 << 20, true, true, 200},
      {"exactly the cap", "/file", big.size(), true, true, 200},
      {"over the cap", "/file", 1000, false, false, 0},
      {"after a redirect", "/moved", 1 << 20, true, true, 200},
      {"not found", "/missing", 1 << 20, true, false, 404},
  };
  auto client = NewClient({.maxRedirects = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tempPath("download");
    auto res = client->Download({.url = server.url() + c.path}, path, c.cap);
    EXPECT_EQ(fileExists(path), c.fileKept);
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->statusCode, c.status);
      if (c.fileKept) {
        EXPECT_EQ(utils::ReadFile(path).value_or(""), big);
        EXPECT_TRUE(res->body.empty());
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      } else {
        EXPECT_EQ(res->body, "no such file");
      }
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(is(res.error(), ErrBodyTooLarge)) << res.error().message();
    }
    ::unlink(path.c_str());
  }
}

TEST(HttpClient, ConcurrentRequestsOnOneClient) {
  TestHttpServer server([](const TestHttpRequest& req, TestHttpConnection& conn) {
    conn.Respond("200 OK", "echo " + req.target);
  });
  auto client = NewClient();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto res = client->Do({.url = server.url() + target});
        if (res && res->body == "echo " + target) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 160);
}

TEST(HttpClient, RedactURL) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://u:p@host:8086/query?q=1", "http://host:8086/query?q=1"},
      {"https://user@host/", "https://host/"},
      {"http://host/path@x", "http://host/path@x"},
      {"http://host", "http://host"},
      {"http://a:b@c@host?x=@", "http://host?x=@"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}

TEST(HttpClient, QueryEscape) {
  EXPECT_EQ(QueryEscape("SELECT \"a\" FROM x WHERE t = 'b'"),
            "SELECT%20%22a%22%20FROM%20x%20WHERE%20t%20%3D%20%27b%27");
  EXPECT_EQ(QueryEscape("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(QueryEscape("&=+/?#%"), "%26%3D%2B%2F%3F%23%25");
  EXPECT_EQ(QueryEscape("ü"), "%C3%BC");
}

}  // namespace
}  // namespace zorian::httpclient
