// Request bodies nested thousands of levels deep, sent through the daemon's
// real router on a request worker's thread (1 MiB of stack): every route
// refuses them with 400 before anything walks the document.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/internal/httphandler/route_test_support.h"
#include "core/pkg/httpserver/worker_pool.h"
#include "test/mocks/mock_auth_service.h"
#include "test/mocks/mock_configuration_service.h"
#include "test/mocks/mock_instance_service.h"
#include "test/mocks/mock_log_service.h"
#include "test/mocks/mock_room_service.h"

namespace zorian::httphandler {
namespace {

using routetest::Answer;
using routetest::RouteHarness;
using ::testing::NiceMock;

// About 8 KB: a list 4,000 levels deep.
std::string DeepList() { return std::string(4000, '[') + std::string(4000, ']'); }

TEST(DeepBodies, AreRefusedWith400OnAWorkerStack) {
  NiceMock<testing::MockInstanceService> instances;
  NiceMock<testing::MockLogService> logs;
  NiceMock<testing::MockConfigurationService> configuration;
  NiceMock<testing::MockRoomService> rooms;
  NiceMock<testing::MockAuthService> auth;
  webserver::RouterDeps deps;
  deps.instances = &instances;
  deps.logs = &logs;
  deps.configuration = &configuration;
  deps.rooms = &rooms;
  deps.auth = &auth;
  RouteHarness harness(deps);

  const std::string deep = DeepList();
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string authorization;
  } cases[] = {
      // The local tree: what a transceiver daemon posts.
      {"POST", "/com/v1/instance/7/output-value/power",
       R"({"valueType":"[]number","value":)" + deep + "}", ""},
      {"POST", "/com/v1/log",
       R"({"logType":"system","severity":1,"messageKey":"k","params":{"p":)" + deep + "}}", ""},
      // The user tree: any user's token.
      {"PUT", "/api/v1/instance/7/panel/action",
       R"({"source":"button","command":"on","params":)" + deep + "}", "Bearer bob"},
      {"PUT", "/api/v1/instance/7/command/on", R"({"params":)" + deep + "}", "Bearer bob"},
      {"PUT", "/api/v1/configuration/zorian", R"({"name":)" + deep + "}", "Bearer good"},
      {"POST", "/api/v1/room", R"({"name":)" + deep + "}", "Bearer good"},
      // The open tree.
      {"POST", "/api/v1/auth/login", R"({"username":)" + deep + "}", ""},
      // The whole body one deep list.
      {"PUT", "/api/v1/instance/7/command/on", deep, "Bearer bob"},
  };

  http::WorkerPool workers;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::promise<Answer> answered;
    ASSERT_TRUE(workers.Submit(
        [&] { answered.set_value(harness.Call(c.method, c.target, c.body, c.authorization)); }));
    Answer answer = answered.get_future().get();
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.body,
              "{\"statusCode\":400,\"status\":\"Bad Request\","
              "\"error\":\"json: document nested deeper than 64 levels\"}\n");
  }
}

}  // namespace
}  // namespace zorian::httphandler
