/*
 * Posts to the log routes and checks both the answer and what reaches the log service behind them.
 * The service is a strict mock, so a call that a test did not announce fails it; the refused
 * bodies rely on this to show that nothing was passed on. A test sets its expectation, sends the
 * request through the harness, then compares the status, the body and the arguments the mock
 * copied out. The size limit takes a running HTTP server and a loopback client as well.
 */
#include "core/internal/httphandler/log_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/httphandler/route_test_support.h"
#include "core/pkg/httpserver/server.h"
#include "core/pkg/loopbackclient/client.h"
#include "test/mocks/mock_log_service.h"

namespace zorian::httphandler {
namespace {

using routetest::Answer;
using routetest::RouteHarness;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

// The mock is made by its member initializer before the constructor body runs, so the raw pointer
// put into the deps is already valid. Members are destroyed in reverse order, so the harness built
// from that pointer goes before the mock.
class LogRoutesTest : public ::testing::Test {
 protected:
  LogRoutesTest() {
    webserver::RouterDeps deps;
    deps.logs = logs.get();
    harness = std::make_unique<RouteHarness>(deps);
  }
  std::shared_ptr<StrictMock<testing::MockLogService>> logs =
      std::make_shared<StrictMock<testing::MockLogService>>();
  std::unique_ptr<RouteHarness> harness;
};

TEST_F(LogRoutesTest, PostedEntriesGetIdZeroAndTheTimeOfThePost) {
  model::Log seen;
  EXPECT_CALL(*logs, AddLog(_)).WillOnce([&](const model::Log& e) {
    seen = e;
    return ok();
  });
  // The exact stamp can't be known, so it must fall between a clock reading taken before the post
  // and one taken after it.
  Time before = Time::Now();
  Answer a = harness->Call(
      "POST", "/com/v1/log",
      R"({"logType":"rs485","severity":2,"messageKey":"interfaceChanged","params":{"id":3}})", "");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "{}");
  EXPECT_EQ(seen.ID, 0);
  EXPECT_GE(seen.Timestamp, before);
  EXPECT_LE(seen.Timestamp, Time::Now());
  EXPECT_EQ(seen.LogType, "rs485");
  EXPECT_EQ(seen.Severity, 2);
  EXPECT_EQ(seen.MessageKey, "interfaceChanged");
  // JSON has a single number type, so the posted 3 comes out as a double.
  EXPECT_EQ(seen.Params.at("id"), Dynamic(3.0));

  // Set only after the first post: gMock tries the newest expectation first, so with both set up
  // front the first post would get the failure. The body names just logType, and the 500 in place
  // of a 400 shows that absent keys are no decode error.
  EXPECT_CALL(*logs, AddLog(_)).WillOnce(Return(tl::unexpected(Error("store down"))));
  EXPECT_EQ(harness->Call("POST", "/api/v1/log", R"({"logType":"ui"})").status, 500);
}

// No expectation is set, so a single call to the strict mock fails the test. The rows cover text
// that does not parse, an empty body, an array in place of the object and fields of the wrong
// type, such as a severity of "2" in quotes.
TEST_F(LogRoutesTest, MalformedPostsStoreNothing) {
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/com/v1/log", "not json"},
      {"/com/v1/log", R"({"severity":"2"})"},
      {"/com/v1/log", R"({"params":[1]})"},
      {"/com/v1/log", R"({"logType":3})"},
      {"/com/v1/log", "[]"},
      {"/com/v1/log", ""},
      {"/com/v1/log/hardware", "not json"},
      {"/com/v1/log/hardware", R"({"data":["01"]})"},
      {"/com/v1/log/hardware", "[]"},
      {"/com/v1/log/hardware", R"({"direction":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    Answer a = harness->Call("POST", c.target, c.body, "");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Json()["status"], "Bad Request");
  }
}

TEST_F(LogRoutesTest, HardwareLinesArePassedOnAsPosted) {
  struct Case {
    const char* name;
    const char* body;
    service::HardwareLog line;
  };
  const Case cases[] = {
      {"a sent frame",
       R"x({"transceiver":"rs485","protocol":"modbusRTU","direction":"-->","bus":"1 (Default RS485)","data":"01 03 00 00 00 02 C4 0B"})x",
       {"rs485", "modbusRTU", "-->", "1 (Default RS485)", "01 03 00 00 00 02 C4 0B"}},
      {"unknown direction and a closing line break",
       R"x({"transceiver":"rs485","protocol":"modbusRTU","direction":"?-?","bus":"2 (USB)","data":"FF\n"})x",
       {"rs485", "modbusRTU", "?-?", "2 (USB)", "FF\n"}},
      {"hostile names reach the service, which keeps them inside its directory",
       R"x({"transceiver":"../../etc","protocol":"x","direction":"-->","bus":"1 (/../../passwd)","data":""})x",
       {"../../etc", "x", "-->", "1 (/../../passwd)", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Matches the whole record. The expectations of earlier rows are used up, so a line changed on
    // its way can't fall back on one of them.
    EXPECT_CALL(*logs, AddHardwareLog(c.line)).WillOnce(Return(ok()));
    Answer a = harness->Call("POST", "/com/v1/log/hardware", c.body, "");
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "{}");
  }
  EXPECT_CALL(*logs, AddHardwareLog(_))
      .WillOnce(Return(tl::unexpected(Error("invalid bus log file name"))));
  Answer refused =
      harness->Call("POST", "/api/v1/log/hardware", R"({"bus":"..","transceiver":".."})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.Json()["error"], "invalid bus log file name");
  // The one call expected above is spent, so this also shows that a number for bus is refused
  // before the service is asked.
  EXPECT_EQ(harness->Call("POST", "/com/v1/log/hardware", R"({"bus":1})", "").status, 400);
}

TEST_F(LogRoutesTest, SearchCopiesEveryCondition) {
  service::LogSearchRequest seen;
  model::Log entry;
  entry.ID = 12;
  entry.Timestamp = *Time::ParseRFC3339("2024-05-01T10:00:00Z");
  entry.LogType = "rs485";
  entry.Severity = 1;
  entry.MessageKey = "interfaceCreated";
  entry.Params["id"] = Dynamic(3.0);
  EXPECT_CALL(*logs, GetLogs(_)).WillOnce([&](const service::LogSearchRequest& r) {
    seen = r;
    // The totals are copied into the answer as the service gives them: 21 entries at 10 a page
    // make 3 pages, though the list here holds one.
    return service::LogPage{{entry}, 21, 3};
  });
  Answer a = harness->Call(
      "POST", "/api/v1/log/search",
      R"({"category":{"$in":["rs485","dali"]},"severity":{"$in":[0,1],"$eq":1,"$lt":4,"$gt":-1,"$lte":3,"$gte":0},)"
      R"("date":{"$gte":"2024-05-01T00:00:00Z","$lt":"2024-05-02T00:00:00+02:00"},"pageId":1,"pageSize":10})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.body,
      R"({"list":[{"id":12,"date":"2024-05-01T10:00:00Z","category":"rs485","severity":1,"messageKey":"interfaceCreated","params":{"id":3}}],)"
      R"("totalItems":21,"totalPages":3})"
      "\n");
  EXPECT_EQ(seen.Category.In, (std::vector<std::string>{"rs485", "dali"}));
  EXPECT_EQ(seen.Severity.In, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(seen.Severity.Equal, 1);
  EXPECT_EQ(seen.Severity.LessThan, 4);
  EXPECT_EQ(seen.Severity.GreaterThan, -1);
  EXPECT_EQ(seen.Severity.LessThanEqual, 3);
  EXPECT_EQ(seen.Severity.GreaterThanEqual, 0);
  EXPECT_EQ(seen.Date.GreaterThanEqual, *Time::ParseRFC3339("2024-05-01T00:00:00Z"));
  // Midnight at +02:00 is 22:00 UTC on the day before, so the offset has to be applied and not
  // dropped.
  EXPECT_EQ(seen.Date.LessThan, *Time::ParseRFC3339("2024-05-01T22:00:00Z"));
  EXPECT_FALSE(seen.Date.Equal.has_value());
  EXPECT_EQ(seen.PageID, 1);
  EXPECT_EQ(seen.PageSize, 10);

  EXPECT_CALL(*logs, GetLogs(_)).WillOnce([&](const service::LogSearchRequest& r) {
    seen = r;
    return service::LogPage{};
  });
  Answer empty = harness->Call("POST", "/api/v1/log/search", "{}");
  EXPECT_EQ(empty.body, "{\"list\":[],\"totalItems\":0,\"totalPages\":0}\n");
  EXPECT_TRUE(seen.Category.In.empty());
  EXPECT_FALSE(seen.Severity.LessThanEqual.has_value());
  // An absent pageSize reaches the service as 0; the handler puts no default in its place.
  EXPECT_EQ(seen.PageSize, 0);

  for (const char* body : {R"({"severity":{"$lte":"1"}})", R"({"date":{"$eq":"today"}})",
                           R"({"category":["rs485"]})", R"({"pageSize":"10"})", "{"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(harness->Call("POST", "/api/v1/log/search", body).status, 400);
  }
  EXPECT_CALL(*logs, GetLogs(_)).WillOnce(Return(tl::unexpected(Error("store down"))));
  EXPECT_EQ(harness->Call("POST", "/api/v1/log/search", "{}").status, 500);
  EXPECT_EQ(harness->Call("POST", "/com/v1/log/search", "{}", "").status, 404);
}

// The cap is the server's: a body beyond it is refused before any handler.
TEST_F(LogRoutesTest, OversizePostsAreRefusedByTheServer) {
  EXPECT_EQ(harness->Router().BodyLimitFor("POST", "/com/v1/log"), kLogBodyLimit);
  EXPECT_EQ(harness->Router().BodyLimitFor("POST", "/com/v1/log/hardware"), kLogBodyLimit);
  EXPECT_EQ(harness->Router().BodyLimitFor("POST", "/api/v1/log/hardware"), kLogBodyLimit);

  webserver::RouterDeps deps;
  deps.logs = logs.get();
  deps.tokens = routetest::UserTokens();
  auto router = webserver::NewRouter(deps);
  ASSERT_TRUE(router);
  http::ServerOptions options;
  options.address = "127.0.0.1";
  auto server = http::NewHttpServer(options, *router);
  ASSERT_TRUE(server->Start());
  auto client = loopback::NewClient();
  loopback::Request request;
  request.method = "POST";
  request.host = "127.0.0.1";
  request.port = server->Port();
  request.target = "/com/v1/log/hardware";
  request.headers.Add("Content-Type", "application/json");
  // The data alone is 65536 bytes, exactly the limit; the 33 bytes of JSON around it push the body
  // over.
  request.body = R"({"transceiver":"rs485","data":")" + std::string(kLogBodyLimit, 'A') + "\"}";
  auto answer = client->Do(request);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 413);

  // Set after the 413, so an oversize line that got through would have hit the strict mock
  // unannounced. The small post then shows that the same client and server still work after a
  // refusal.
  EXPECT_CALL(*logs, AddHardwareLog(_)).WillOnce(Return(ok()));
  request.body = R"({"transceiver":"rs485","data":"01 03"})";
  answer = client->Do(request);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 201);
  EXPECT_TRUE(server->Terminate());
}

}  // namespace
}  // namespace zorian::httphandler
