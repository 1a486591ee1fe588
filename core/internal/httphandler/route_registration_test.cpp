// Every route of the health, auth, user, instance, bus, room, section, log
// and settings handlers sits where the route map puts it, with the access
// its tree gives it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/httphandler/route_test_support.h"
#include "test/mocks/mock_auth_service.h"
#include "test/mocks/mock_configuration_service.h"
#include "test/mocks/mock_hardware_bus_service.h"
#include "test/mocks/mock_instance_service.h"
#include "test/mocks/mock_log_service.h"
#include "test/mocks/mock_room_service.h"
#include "test/mocks/mock_system_service.h"

namespace zorian::httphandler {
namespace {

using ::testing::NiceMock;

enum class Access { Local, Open, Token };

struct Route {
  const char* method;
  const char* path;
  Access access;
};

const Route kRoutes[] = {
    {"GET", "/com/v1/health", Access::Local},
    {"GET", "/com/v1/hw-interface", Access::Local},
    {"POST", "/com/v1/hw-interface", Access::Local},
    {"GET", "/com/v1/hw-interface/5", Access::Local},
    {"PUT", "/com/v1/hw-interface/5", Access::Local},
    {"DELETE", "/com/v1/hw-interface/5", Access::Local},
    {"GET", "/com/v1/hardware-bus", Access::Local},
    {"POST", "/com/v1/hardware-bus", Access::Local},
    {"PUT", "/com/v1/hardware-bus/default-rs485", Access::Local},
    {"GET", "/com/v1/hardware-bus/5", Access::Local},
    {"PUT", "/com/v1/hardware-bus/5", Access::Local},
    {"DELETE", "/com/v1/hardware-bus/5", Access::Local},
    {"GET", "/com/v1/instance", Access::Local},
    {"GET", "/com/v1/instance/7", Access::Local},
    {"PUT", "/com/v1/instance/7/state", Access::Local},
    {"POST", "/com/v1/instance/7/output-value/power", Access::Local},
    {"POST", "/com/v1/log", Access::Local},
    {"POST", "/com/v1/log/hardware", Access::Local},

    {"GET", "/api/v1/public/health", Access::Open},
    {"POST", "/api/v1/auth/login", Access::Open},
    {"POST", "/api/v1/auth/logout", Access::Open},
    {"POST", "/api/v1/auth/refresh", Access::Open},
    {"GET", "/api/v1/auth/me", Access::Open},

    {"GET", "/api/v1/configuration/zorian", Access::Token},
    {"PUT", "/api/v1/configuration/zorian", Access::Token},
    {"GET", "/api/v1/hw-interface", Access::Token},
    {"POST", "/api/v1/hw-interface", Access::Token},
    {"GET", "/api/v1/hw-interface/5", Access::Token},
    {"PUT", "/api/v1/hw-interface/5", Access::Token},
    {"DELETE", "/api/v1/hw-interface/5", Access::Token},
    {"GET", "/api/v1/hardware-bus", Access::Token},
    {"POST", "/api/v1/hardware-bus", Access::Token},
    {"PUT", "/api/v1/hardware-bus/default-rs485", Access::Token},
    {"GET", "/api/v1/hardware-bus/5", Access::Token},
    {"PUT", "/api/v1/hardware-bus/5", Access::Token},
    {"DELETE", "/api/v1/hardware-bus/5", Access::Token},
    {"POST", "/api/v1/room", Access::Token},
    {"PUT", "/api/v1/room/3", Access::Token},
    {"DELETE", "/api/v1/room/3", Access::Token},
    {"GET", "/api/v1/section", Access::Token},
    {"POST", "/api/v1/section", Access::Token},
    {"PUT", "/api/v1/section/2", Access::Token},
    {"DELETE", "/api/v1/section/2", Access::Token},
    {"GET", "/api/v1/instance", Access::Token},
    {"GET", "/api/v1/instance/states", Access::Token},
    {"GET", "/api/v1/instance/7", Access::Token},
    {"DELETE", "/api/v1/instance/7", Access::Token},
    {"PUT", "/api/v1/instance/7/panel/action", Access::Token},
    {"GET", "/api/v1/instance/7/panel/values", Access::Token},
    {"PUT", "/api/v1/instance/7/state", Access::Token},
    {"PUT", "/api/v1/instance/7/configuration", Access::Token},
    {"PUT", "/api/v1/instance/7/command/turnOn", Access::Token},
    {"POST", "/api/v1/instance/7/output-value/power", Access::Token},
    {"GET", "/api/v1/instance/7/recent-variables", Access::Token},
    {"POST", "/api/v1/instance/create", Access::Token},
    {"POST", "/api/v1/instance/create-dali", Access::Token},
    {"POST", "/api/v1/user", Access::Token},
    {"GET", "/api/v1/user", Access::Token},
    {"GET", "/api/v1/user/anna", Access::Token},
    {"DELETE", "/api/v1/user/anna", Access::Token},
    {"PUT", "/api/v1/user/anna", Access::Token},
    {"POST", "/api/v1/log", Access::Token},
    {"POST", "/api/v1/log/hardware", Access::Token},
    {"POST", "/api/v1/log/search", Access::Token},
};

TEST(RouteRegistration, EveryRouteOnItsTreeWithItsAccess) {
  webserver::RouterDeps deps;
  deps.auth = std::make_shared<NiceMock<testing::MockAuthService>>();
  deps.system = std::make_shared<NiceMock<testing::MockSystemService>>();
  deps.instances = std::make_shared<NiceMock<testing::MockInstanceService>>();
  deps.hardwareBuses = std::make_shared<NiceMock<testing::MockHardwareBusService>>();
  deps.logs = std::make_shared<NiceMock<testing::MockLogService>>();
  deps.rooms = std::make_shared<NiceMock<testing::MockRoomService>>();
  deps.configuration = std::make_shared<NiceMock<testing::MockConfigurationService>>();
  routetest::RouteHarness harness(deps);

  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    // With one trailing slash too: routing ignores it.
    for (std::string path : {std::string(r.path), std::string(r.path) + "/"}) {
      auto reached = harness.Call(r.method, path, "{}", r.access == Access::Token ? "Bearer good" : "");
      EXPECT_NE(reached.status, 404) << path;
      EXPECT_NE(reached.status, 405) << path;
      EXPECT_NE(reached.status, 401) << path;
    }
    auto other = harness.Call(r.method, r.path, "{}", "", "192.0.2.7");
    switch (r.access) {
      case Access::Local:
        EXPECT_EQ(other.status, 403);
        EXPECT_EQ(other.body, "");
        break;
      case Access::Open:
        EXPECT_NE(other.status, 403);
        EXPECT_NE(other.status, 401);
        break;
      case Access::Token:
        EXPECT_EQ(other.status, 401);
        EXPECT_EQ(other.body, "{\"error\":\"invalid auth header\"}\n");
        break;
    }
  }
}

}  // namespace
}  // namespace zorian::httphandler
