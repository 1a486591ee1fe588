/*
 * Drives APIServer over real loopback HTTP with a dispatcher that records what reaches it. The
 * fixture is built anew for each test: SetUp starts the server, Send makes one exchange, and the
 * test compares the response with the recorded calls. Since a response arrives only after its
 * handler has called the dispatcher, the tests read the records without taking the lock.
 */
#include "transceiver-tcp/restapi/api_server.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/loopbackclient/client.h"
#include "test/support/captured_log.h"

namespace zorian::tcp {
namespace {

// Records the calls; commands named "fail" and reloads of instance 13 fail.
class RecordingDispatcher : public transceiver::DispatcherService {
 public:
  Status LoadAllInstances() override { return ok(); }
  Status LoadInstance(int) override { return ok(); }
  Status ReloadInstance(int instanceID) override {
    std::lock_guard lock(mu);
    // Recorded before the failure is chosen, so a failed reload still counts as a call.
    reloads.push_back(instanceID);
    if (instanceID == 13) return fail("instance 13 is gone");
    return ok();
  }
  // The command name picks the outcome: "fail" gives an error, "silent" an empty list, and other
  // names a single value "raw" of 42. The call is recorded first in each case.
  Result<List<transceiver::InputValue>> PerformCommand(int instanceID,
                                                       const std::string& commandName,
                                                       const Dynamic& params) override {
    std::lock_guard lock(mu);
    commands.push_back(fmt::format("{} {} {}", instanceID, commandName, FormatV(params)));
    // Kept beside the text so that a test can compare the decoded type without relying on how it
    // is formatted.
    kinds.push_back(params.kind());
    if (commandName == "fail") return fail("device unreachable");
    if (commandName == "silent") return List<transceiver::InputValue>{};
    List<transceiver::InputValue> values;
    values.push_back({.InstanceID = instanceID,
                      .Name = "raw",
                      .Timestamp = {},
                      .Value = NewGenericValue(Dynamic(42.0))});
    return values;
  }
  // The handlers run on the server's worker threads, so the recording methods take this lock.
  std::mutex mu;
  std::vector<int> reloads;
  std::vector<std::string> commands;
  std::vector<Dynamic::Kind> kinds;
};

class APIServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no request is sent to a port
  // that was never bound.
  void SetUp() override { ASSERT_TRUE(server_.Listen()); }

  loopback::Response Send(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    loopback::Request request{.method = method,
                              .host = "127.0.0.1",
                              .port = server_.Port(),
                              .target = target,
                              .body = body};
    if (!body.empty()) request.headers.Set("Content-Type", "application/json");
    auto response = client_->Do(request);
    // EXPECT is used because ASSERT works only in functions returning void. The message is
    // evaluated only on failure, so error() is not called on a good response; after a failure the
    // caller gets a default Response and its own checks run.
    EXPECT_TRUE(response.has_value()) << response.error().message();
    return response.value_or(loopback::Response{});
  }

  zorian::testing::CapturedLog log_;
  RecordingDispatcher dispatcher_;
  // Port 0 lets the system pick a free port, which Send reads back through Port(). The member
  // stands after dispatcher_ so that it is destroyed first, as its reference to the dispatcher
  // requires.
  APIServer server_{0, dispatcher_};
  std::unique_ptr<loopback::Client> client_ = loopback::NewClient();
};

TEST_F(APIServerTest, RoutesAndAnswers) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // empty: checked by prefix below
  } cases[] = {
      {"GET", "/api/v1/status", "", 200, "{\"status\":\"ok\"}\n"},
      {"GET", "/api/v1/status/", "", 200, "{\"status\":\"ok\"}\n"},
      {"PUT", "/api/v1/instance/7/reload", "", 200, "{\"status\":\"ok\"}\n"},
      {"PUT", "/api/v1/instance/13/reload", "", 500, "{\"error\":\"instance 13 is gone\"}\n"},
      {"POST", "/api/v1/instance/5/command/fail", "{\"params\":[1]}", 500,
       "{\"error\":\"device unreachable\"}\n"},
      {"POST", "/api/v1/instance/5/command/silent", "{}", 200, "{\"inputValues\":null}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto response = Send(c.method, c.target, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
  }
  // Both reload rows appear in table order, the failing 13 included.
  EXPECT_EQ(dispatcher_.reloads, (std::vector<int>{7, 13}));
  // The failed reload logs its own text, so the "device unreachable" line comes from the command
  // row alone and is counted once.
  EXPECT_EQ(log_.Count("responsehandler: error handling http request: device unreachable"), 1);
  EXPECT_GE(log_.Count("router: "), 1);
}

TEST_F(APIServerTest, ACommandAnswersItsInputValues) {
  auto response = Send("POST", "/api/v1/instance/5/command/read", "{\"params\":[1,2]}");
  EXPECT_EQ(response.status, 200);
  auto body = nlohmann::json::parse(response.body);
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["inputValues"].size(), 1u);
  EXPECT_EQ(body["inputValues"][0]["InstanceID"], 5);
  EXPECT_EQ(body["inputValues"][0]["Name"], "raw");
  EXPECT_EQ(body["inputValues"][0]["Value"]["Value"], 42);
  // One string checks the id, the command name and the decoded list, which is printed as [1 2].
  EXPECT_EQ(dispatcher_.commands, std::vector<std::string>{"5 read [1 2]"});
}

TEST_F(APIServerTest, ParamsReachTheDispatcherAsDecoded) {
  struct Case {
    std::string body;
    Dynamic::Kind kind;
  } cases[] = {
      {"{\"params\":[1]}", Dynamic::Kind::List},
      {"{\"params\":21.5}", Dynamic::Kind::Float64},
      {"{\"params\":\"on\"}", Dynamic::Kind::String},
      {"{\"params\":{\"level\":3}}", Dynamic::Kind::Map},
      {"{}", Dynamic::Kind::Null},
  };
  // The requests run one after another, so the recorded kinds line up with the table. The last row
  // has no "params" and must still reach the dispatcher, as Null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Send("POST", "/api/v1/instance/1/command/read", c.body).status, 200);
  }
  std::vector<Dynamic::Kind> kinds;
  for (const auto& c : cases) kinds.push_back(c.kind);
  EXPECT_EQ(dispatcher_.kinds, kinds);
}

TEST_F(APIServerTest, MalformedRequestsAre400WithOnlyAnErrorKey) {
  // The rows fail at different points: "abc" and "1.5" are no ids, "not json" does not parse, and
  // [1] parses but is not an object.
  const std::pair<std::string, std::string> requests[] = {
      {"/api/v1/instance/abc/reload", ""},
      {"/api/v1/instance/1.5/command/read", "{}"},
      {"/api/v1/instance/1/command/read", "not json"},
      {"/api/v1/instance/1/command/read", "[1]"},
  };
  for (const auto& [target, body] : requests) {
    SCOPED_TRACE(target + " " + body);
    // Only the reload row has an empty body, so the body decides the method.
    auto response = Send(body.empty() ? "PUT" : "POST", target, body);
    EXPECT_EQ(response.status, 400);
    auto parsed = nlohmann::json::parse(response.body);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_TRUE(parsed["error"].is_string());
  }
  // Shows that the id and the body are both checked before PerformCommand is called.
  EXPECT_TRUE(dispatcher_.commands.empty());
}

TEST_F(APIServerTest, NoBusOrUSBRoutes) {
  EXPECT_EQ(Send("PUT", "/api/v1/bus/3/reload").status, 404);
  EXPECT_EQ(Send("GET", "/api/v1/usbPorts").status, 404);
}

}  // namespace
}  // namespace zorian::tcp
