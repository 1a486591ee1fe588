/*
 * Checks the shared REST helpers. Two tables feed accepted and rejected texts to the path-id and
 * command-body parsers, where an empty optional means that an error is expected. A fixture then
 * drives the middleware chain in memory, with no socket: it installs the chain, adds three small
 * routes and finishes the router. The tests pass hand-built requests through it and judge the
 * response and the captured log.
 */
#include "transceiver-common/restapi/rest_common.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "core/pkg/httpserver/response_writer.h"
#include "test/support/captured_log.h"

namespace zorian::transceiver {
namespace {

// The int limit is tested from both sides: 2147483647 must parse, while 2147483648 must fail and
// not wrap to a negative id. The 20-digit text is too long even for 64 bits.
TEST(ParseIDTest, Table) {
  struct Case {
    std::string text;
    std::optional<int> want;
  } cases[] = {
      {"7", 7},
      {"-3", -3},
      {"+12", 12},
      {"0", 0},
      {"2147483647", std::numeric_limits<int>::max()},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"7a", std::nullopt},
      {" 7", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"2147483648", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseID(c.text);
    if (c.want) {
      // ASSERT, because the next line dereferences the result; a failure here ends the whole
      // table, while the EXPECT lines let later rows run.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// A missing key and a null both give the empty list, but a body of null is an error. The last row,
// 100 nested lists, has no object at its top, so it must fail whatever depth the parser accepts.
TEST(DecodeCommandParamsTest, Table) {
  struct Case {
    std::string body;
    std::optional<std::string> want;  // the %v text of the parameters
  } cases[] = {
      {"{}", "[]"},
      {"{\"params\":null}", "[]"},
      {"{\"params\":[]}", "[]"},
      {"{\"params\":[1,\"a\",true]}", "[1 a true]"},
      {"{\"params\":[[1,2]],\"other\":1}", "[[1 2]]"},
      {"{\"params\":5}", std::nullopt},
      {"{\"params\":{\"a\":1}}", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
      {"{\"params\":[1,2", std::nullopt},
      {"", std::nullopt},
      {std::string(100, '[') + std::string(100, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeCommandParams(c.body);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Comparing the printed form keeps the table short, but strings lose their quotes in it:
      // [1,"a",true] reads "[1 a true]".
      EXPECT_EQ(FormatV(*got), *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTransceiverMiddleware(router_, "API router: ");
    router_.Route("/api/v1").Get("/status", http::ResponseHandler([](http::Request&) {
                                   return http::Reply({{"status", "WIP"}});
                                 }));
    // Half a body is written before the throw, so the fault test also proves that the partial text
    // does not reach the client.
    router_.Route("/api/v1").Get("/fault", [](http::Request&, http::Response& response) {
      response.Write("{\"half\":");
      throw std::runtime_error("nil map");
    });
    router_.Route("/api/v1").Get("/error200", http::ResponseHandler([](http::Request&) {
                                   return http::ReplyError(200, Error("half done"));
                                 }));
    ASSERT_TRUE(router_.Finish().has_value());
  }
  // The target is copied into the path unchanged, so targets given here must carry no query
  // string. The host and peer values reappear in the logged request line.
  http::Response Serve(std::string method, std::string target) {
    http::Request request;
    request.method = std::move(method);
    request.target = target;
    request.path = target;
    request.protocol = "HTTP/1.1";
    request.headers.Set("Host", "127.0.0.1:9100");
    request.peerAddress = "127.0.0.1";
    request.peerPort = 40000;
    http::Response response;
    router_.Serve(request, response);
    return response;
  }

  zorian::testing::CapturedLog log_;
  http::Router router_;
};

TEST_F(MiddlewareTest, TrailingSlashIsIgnoredAndJSONHeadersAreSet) {
  for (std::string target : {"/api/v1/status", "/api/v1/status/"}) {
    SCOPED_TRACE(target);
    auto response = Serve("GET", target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"status\":\"WIP\"}\n");
    EXPECT_EQ(response.headers.Value("Content-Type"), "application/json");
    EXPECT_EQ(response.headers.Value("Accept"), "application/json");
  }
}

// The second request goes through the same router, which shows that the fault left it usable.
TEST_F(MiddlewareTest, AFaultAnswers500AndTheDaemonServesOn) {
  auto response = Serve("GET", "/api/v1/fault");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_TRUE(log_.Count("panic: nil map") > 0) << log_.Text();
  EXPECT_EQ(Serve("GET", "/api/v1/status").status, 200);
}

// The handler asks for 200; the 500 must appear both as the response status and inside the JSON
// body.
TEST_F(MiddlewareTest, AnErrorWithASuccessStatusIsAnswered500) {
  auto response = Serve("GET", "/api/v1/error200");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body,
            "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"half done\"}\n");
}

TEST_F(MiddlewareTest, EveryRequestIsLoggedWithThePrefix) {
  Serve("GET", "/api/v1/status");
  Serve("GET", "/api/v1/nothing");
  Serve("POST", "/api/v1/status");
  std::string text = log_.Text();
  // The 17B is the body {"status":"WIP"}, 16 characters, plus its newline. What follows the
  // bracket and the final "in " is left open.
  for (std::string part : {"API router: [", "GET http://127.0.0.1:9100/api/v1/status HTTP/1.1",
                           "from 127.0.0.1:40000 - 200 17B in "})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_NE(text.find("- 404 "), std::string::npos) << text;
  EXPECT_NE(text.find("- 405 "), std::string::npos) << text;
}

}  // namespace
}  // namespace zorian::transceiver
