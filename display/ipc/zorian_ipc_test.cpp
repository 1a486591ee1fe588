/*
 * Drives the client against a fake core and checks three things together: what a call returns,
 * what it sent and how many error lines it logged. One table lists the ten operations as success
 * flags, so the same loop can try them against many statuses, a closed port or a recorded request
 * list. Bench supplies a client with a captured log for each scenario. The other tests cover
 * decoding, undecodable bodies, the time limits and an unusable address.
 */
#include "display/ipc/zorian_ipc.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "test/fakes/core/fake_core.h"
#include "test/support/closed_port.h"

namespace zorian::display::ipc {
namespace {

using zorian::testing::FakeAnswer;
using zorian::testing::FakeCore;

// The client with its log caught: only standard output, no system log.
struct Bench {
  // No system log listens at the socket path, so each message falls back to the console, and
  // /dev/null swallows it there; only the copy in log remains to be inspected.
  explicit Bench(std::string baseUrl, IpcTimeouts timeouts = {})
      : logger("test", {.socketPath = "/nonexistent/log", .consolePath = "/dev/null", .out = &log}),
        client(loopback::NewClient()),
        ipc(std::move(baseUrl), *client, logger, timeouts) {}

  int errorLines() const {
    int n = 0;
    std::istringstream lines(log.str());
    // The logger writes the level number first and Err is 3. A message that spans several lines
    // counts once, since only its first line carries the prefix.
    for (std::string line; std::getline(lines, line);) n += line.starts_with("3: ") ? 1 : 0;
    return n;
  }

  // Members are built in this order, and it matters: logger keeps a pointer to log, and ipc takes
  // references to logger and to what client points at. With client below ipc, the constructor
  // would dereference a pointer not yet set.
  std::ostringstream log;
  Logger logger;
  std::unique_ptr<loopback::Client> client;
  ZorianIPC ipc;
};

// Each call as a success flag, whatever it returns.
struct Operation {
  std::string name;
  std::string method;
  std::string path;
  int success;
  std::function<bool(ZorianIPC&)> call;
};

// The access point entry reports is_up as its success, so it passes only with a body that says
// true, as kFullBody does.
std::vector<Operation> operations() {
  return {
      {"get_health", "GET", "/health", 200, [](ZorianIPC& c) { return c.get_health(); }},
      {"access_point_get_status", "GET", "/network/access-point/status", 200,
       [](ZorianIPC& c) { return c.access_point_get_status().is_up; }},
      {"access_point_turn_on", "POST", "/network/access-point/start-with-params", 200,
       [](ZorianIPC& c) { return c.access_point_turn_on("zoRIAN-AP-4D5E", "k3x9q2mz"); }},
      {"access_point_turn_off", "POST", "/network/access-point/stop", 200,
       [](ZorianIPC& c) { return c.access_point_turn_off(); }},
      {"network_reset_to_dhcp", "POST", "/network/lan/configure", 200,
       [](ZorianIPC& c) { return c.network_reset_to_dhcp(); }},
      {"update_check", "POST", "/system/update/check", 200,
       [](ZorianIPC& c) { return c.update_check().has_value(); }},
      {"update_perform", "POST", "/system/update/perform", 200,
       [](ZorianIPC& c) { return c.update_perform(); }},
      {"perform_factory_reset", "POST", "/system/factory-reset", 200,
       [](ZorianIPC& c) { return c.perform_factory_reset(); }},
      {"start_support_session", "POST", "/system/support/start", 201,
       [](ZorianIPC& c) { return c.start_support_session().has_value(); }},
      {"stop_support_session", "POST", "/system/support/stop", 200,
       [](ZorianIPC& c) { return c.stop_support_session(); }},
  };
}

// A body every decoding call accepts.
constexpr const char* kFullBody =
    R"({"isUp":true,"ssid":"s","password":"p","newVersion":"2","currentVersion":"1",)"
    R"("active":true,"sessionId":"abc","pid":7})";

TEST(ZorianIPCTest, SucceedsOnlyOnTheOneStatusOfEachCall) {
  for (const auto& op : operations()) {
    for (int status : {200, 201, 204, 302, 404, 500, 503}) {
      SCOPED_TRACE(op.name + " answered " + std::to_string(status));
      // A fresh core for each of the 70 combinations lets the request count below start from zero.
      FakeCore core;
      core.Answer(op.method, "/com/v1" + op.path, status, kFullBody);
      Bench bench(core.BaseURL());
      // With 201 only the support-session start may succeed, with 200 only the other nine, and
      // with the remaining statuses none.
      EXPECT_EQ(op.call(bench.ipc), status == op.success);
      // Exactly one request shows that not even a 503 is retried.
      ASSERT_EQ(core.Requests(op.method, "/com/v1" + op.path).size(), 1u);
      // A refusal by status is the core's answer, not a fault of the link.
      EXPECT_EQ(bench.errorLines(), 0) << bench.log.str();
    }
  }
}

TEST(ZorianIPCTest, RequestsCarryJsonOnlyWhereTheCallSendsSome) {
  FakeCore core;
  Bench bench(core.BaseURL());
  for (const auto& op : operations()) {
    // Each call gets its own success status, and all requests pile up in the one core for the
    // checks after the loop.
    core.Answer(op.method, "/com/v1" + op.path, op.success, kFullBody);
    op.call(bench.ipc);
  }
  auto requests = core.Requests();
  // The loop below accepts whatever requests it finds, so the count has to prove that none is
  // missing.
  ASSERT_EQ(requests.size(), operations().size());
  for (const auto& request : requests) {
    SCOPED_TRACE(request.target);
    if (request.target == "/com/v1/network/access-point/start-with-params") {
      // Compared as text, so the key order counts too: a map that sorts or shuffles its keys could
      // break this.
      EXPECT_EQ(request.body, R"({"ssid":"zoRIAN-AP-4D5E","password":"k3x9q2mz"})");
      EXPECT_EQ(request.contentType, "application/json");
    } else if (request.target == "/com/v1/network/lan/configure") {
      EXPECT_EQ(request.body, R"({"addressResolveMode":"dhcp"})");
      EXPECT_EQ(request.contentType, "application/json");
    } else {
      EXPECT_EQ(request.body, "");
      EXPECT_EQ(request.contentType, "");
    }
  }
}

TEST(ZorianIPCTest, DecodesTheAnswersItReads) {
  FakeCore core;
  Bench bench(core.BaseURL());
  core.Answer("GET", "/com/v1/network/access-point/status", 200,
              R"({"isUp":true,"ssid":"zoRIAN-AP-4D5E","password":"k3x9q2mz"})");
  EXPECT_EQ(bench.ipc.access_point_get_status(), (APStatus{true, "zoRIAN-AP-4D5E", "k3x9q2mz"}));
  core.Answer("POST", "/com/v1/system/update/check", 200,
              R"({"newVersion":"1.4.0","currentVersion":"1.3.2","extra":[1]})");
  // The extra key in the answer must not disturb the decoding.
  EXPECT_EQ(bench.ipc.update_check(), (UpdateCheck{"1.4.0", "1.3.2"}));
  // An inactive session is still a session: the panel shows its identifier.
  core.Answer(
      "POST", "/com/v1/system/support/start", 201,
      R"({"active":false,"pid":0,"sshPort":0,"httpPort":0,"mysqlPort":0,"sessionId":"x1"})");
  EXPECT_EQ(bench.ipc.start_support_session(), (SupportSession{false, "x1"}));
  // Only the status counts for the health check, not what the body says.
  core.Answer("GET", "/com/v1/health", 200, R"({"healthy":false})");
  EXPECT_TRUE(bench.ipc.get_health());
}

TEST(ZorianIPCTest, AnAnswerThatDoesNotDecodeIsAFailureAndLogged) {
  struct Case {
    std::string body;
  };
  // In order: not JSON, cut off, not an object, no keys, a wrong type. The last body fails each
  // decoder for its own reason: a null password for the access point, a number as newVersion for
  // the update check, and no sessionId for the support session.
  const Case cases[] = {
      {"<html>busy</html>"},
      {"{\"isUp\":true"},
      {"[]"},
      {"{}"},
      {R"({"isUp":"yes","ssid":"s","password":"p"})"},
      {R"({"isUp":true,"ssid":"s","password":null,"newVersion":1,"currentVersion":"1",)"
       R"("active":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeCore core;
    core.Answer("GET", "/com/v1/network/access-point/status", 200, c.body);
    core.Answer("POST", "/com/v1/system/update/check", 200, c.body);
    // This route needs 201: with 200, send() would refuse the answer silently and the log would
    // hold two lines instead of three.
    core.Answer("POST", "/com/v1/system/support/start", 201, c.body);
    Bench bench(core.BaseURL());
    EXPECT_EQ(bench.ipc.access_point_get_status(), APStatus{});
    EXPECT_EQ(bench.ipc.update_check(), std::nullopt);
    EXPECT_EQ(bench.ipc.start_support_session(), std::nullopt);
    EXPECT_EQ(bench.errorLines(), 3) << bench.log.str();
  }
}

TEST(ZorianIPCTest, ACoreThatIsDownFailsEveryCallAndLogsAllButTheHealthCheck) {
  Bench bench("http://127.0.0.1:" + std::to_string(zorian::testing::ClosedPort()) + "/com/v1");
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    // The log grows over the whole loop, so each call is judged by the difference.
    int before = bench.errorLines();
    EXPECT_FALSE(op.call(bench.ipc));
    EXPECT_EQ(bench.errorLines() - before, op.name == "get_health" ? 0 : 1) << bench.log.str();
  }
}

TEST(ZorianIPCTest, ACoreThatNeverAnswersRunsIntoTheTimeLimit) {
  FakeCore core;
  // The fake holds its answers back, so only the client's own limit can end these calls.
  core.Script("GET", "/com/v1/network/access-point/status", {{.status = 200, .stall = true}});
  core.Script("GET", "/com/v1/health", {{.status = 200, .stall = true}});
  // Shortened from 2 seconds, 15 seconds and 5 minutes, so that the test waits about 200 ms a
  // call.
  Bench bench(core.BaseURL(), {.health = std::chrono::milliseconds(200),
                               .quick = std::chrono::milliseconds(200),
                               .slow = std::chrono::milliseconds(200)});
  EXPECT_FALSE(bench.ipc.get_health());
  EXPECT_EQ(bench.ipc.access_point_get_status(), APStatus{});
  // The one line comes from the access point call; the health check hits the same limit but stays
  // quiet.
  EXPECT_EQ(bench.errorLines(), 1) << bench.log.str();
  core.Release();
}

TEST(ZorianIPCTest, AnAddressThatIsNotPlainHttpFailsEveryCallButTheHealthCheckLoudly) {
  Bench bench("https://127.0.0.1:9/com/v1");
  EXPECT_FALSE(bench.ipc.get_health());
  EXPECT_FALSE(bench.ipc.access_point_turn_off());
  // An address failure takes the same path through send() as a link failure, so here too only the
  // second call logs.
  EXPECT_EQ(bench.errorLines(), 1) << bench.log.str();
}

}  // namespace
}  // namespace zorian::display::ipc
