// Every route of the built domains sits where the route map puts it, with
// the method, path pattern and access its tree gives it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/httphandler/route_test_support.h"
#include "test/mocks/mock_auth_service.h"
#include "test/mocks/mock_category_service.h"
#include "test/mocks/mock_configuration_service.h"
#include "test/mocks/mock_controller_service.h"
#include "test/mocks/mock_device_service.h"
#include "test/mocks/mock_hardware_bus_service.h"
#include "test/mocks/mock_icon_service.h"
#include "test/mocks/mock_instance_service.h"
#include "test/mocks/mock_log_service.h"
#include "test/mocks/mock_network_service.h"
#include "test/mocks/mock_room_service.h"
#include "test/mocks/mock_system_service.h"
#include "test/mocks/mock_template_archive_service.h"
#include "test/mocks/mock_vendor_service.h"

namespace zorian::httphandler {
namespace {

using ::testing::NiceMock;

// Says which check stands in front of a route. Local answers loopback peers and looks at no token,
// Open asks for neither, and Token needs an accepted Authorization header. The first test derives
// the header it sends and the refusal it expects from this value, so a row with the wrong access
// fails in one of that test's two halves.
enum class Access { Local, Open, Token };

struct Route {
  const char* method;
  // A concrete path, with ids filled in so that they fit the route's pattern: digits for a device,
  // a name for a user.
  const char* path;
  Access access;
};

// The first test walks this table and nothing else, so a route that loses its place fails, while a
// newly added route is covered once it has a row. An operation offered on both trees has a row for
// each: /com/v1/system/status is Local and /api/v1/system/status is Token. Fixed words such as
// default-rs485 or states stand beside id rows of the same prefix; the test checks that they are
// reachable, not which of the two handlers took them.
const Route kRoutes[] = {
    {"GET", "/com/v1/health", Access::Local},
    {"GET", "/com/v1/capabilities", Access::Local},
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
    {"GET", "/com/v1/network/lan/configuration", Access::Local},
    {"GET", "/com/v1/network/lan/state", Access::Local},
    {"POST", "/com/v1/network/lan/configure", Access::Local},
    {"GET", "/com/v1/network/access-point/status", Access::Local},
    {"POST", "/com/v1/network/access-point/start-with-params", Access::Local},
    {"POST", "/com/v1/network/access-point/stop", Access::Local},
    {"GET", "/com/v1/system/support/status", Access::Local},
    {"POST", "/com/v1/system/support/start", Access::Local},
    {"POST", "/com/v1/system/support/stop", Access::Local},
    {"POST", "/com/v1/system/factory-reset", Access::Local},
    {"POST", "/com/v1/system/restart", Access::Local},
    {"GET", "/com/v1/system/status", Access::Local},
    {"POST", "/com/v1/system/update/check", Access::Local},
    {"POST", "/com/v1/system/update/perform", Access::Local},
    {"GET", "/com/v1/instance", Access::Local},
    {"GET", "/com/v1/instance/7", Access::Local},
    {"PUT", "/com/v1/instance/7/state", Access::Local},
    {"POST", "/com/v1/instance/7/output-value/power", Access::Local},
    {"POST", "/com/v1/log", Access::Local},
    {"POST", "/com/v1/log/hardware", Access::Local},

    {"POST", "/api/v1/debug/device-search", Access::Token},
    {"GET", "/api/v1/public/health", Access::Open},
    {"GET", "/api/v1/public/system-info", Access::Open},
    {"GET", "/api/v1/public/access-point-status", Access::Open},
    {"GET", "/api/v1/public/capabilities", Access::Open},
    {"GET", "/api/v1/stream/instance-values", Access::Open},
    {"GET", "/api/v1/stream/logs", Access::Open},
    {"POST", "/api/v1/auth/login", Access::Open},
    {"POST", "/api/v1/auth/logout", Access::Open},
    {"POST", "/api/v1/auth/refresh", Access::Open},
    {"GET", "/api/v1/auth/me", Access::Open},

    {"GET", "/api/v1/system/support/status", Access::Token},
    {"POST", "/api/v1/system/support/start", Access::Token},
    {"POST", "/api/v1/system/support/stop", Access::Token},
    {"POST", "/api/v1/system/factory-reset", Access::Token},
    {"POST", "/api/v1/system/restart", Access::Token},
    {"GET", "/api/v1/system/status", Access::Token},
    {"POST", "/api/v1/system/update/check", Access::Token},
    {"POST", "/api/v1/system/update/perform", Access::Token},
    {"GET", "/api/v1/configuration/zorian", Access::Token},
    {"PUT", "/api/v1/configuration/zorian", Access::Token},
    {"GET", "/api/v1/configuration/info", Access::Token},
    {"GET", "/api/v1/network/lan/configuration", Access::Token},
    {"GET", "/api/v1/network/lan/state", Access::Token},
    {"POST", "/api/v1/network/lan/configure", Access::Token},
    {"POST", "/api/v1/network/wlan/scan", Access::Token},
    {"GET", "/api/v1/network/wlan/configuration", Access::Token},
    {"GET", "/api/v1/network/wlan/state", Access::Token},
    {"POST", "/api/v1/network/wlan/configure", Access::Token},
    {"GET", "/api/v1/network/access-point/status", Access::Token},
    {"POST", "/api/v1/network/access-point/start-with-params", Access::Token},
    {"POST", "/api/v1/network/access-point/stop", Access::Token},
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
    {"GET", "/api/v1/vendor", Access::Token},
    {"POST", "/api/v1/vendor", Access::Token},
    {"GET", "/api/v1/category", Access::Token},
    {"POST", "/api/v1/device/import", Access::Token},
    {"POST", "/api/v1/device/search", Access::Token},
    {"GET", "/api/v1/device/local", Access::Token},
    {"GET", "/api/v1/device/by-uuid/0b6cbd5e-33d2-4a5b-9a4e-7c1f2a3b4c5d", Access::Token},
    {"POST", "/api/v1/device/create", Access::Token},
    {"POST", "/api/v1/device/from-json", Access::Token},
    {"GET", "/api/v1/device/12", Access::Token},
    {"PUT", "/api/v1/device/12", Access::Token},
    {"DELETE", "/api/v1/device/12", Access::Token},
    {"POST", "/api/v1/device/12/clone-new", Access::Token},
    {"POST", "/api/v1/device/12/clone-update", Access::Token},
    {"POST", "/api/v1/device/12/commit", Access::Token},
    {"POST", "/api/v1/device/12/archive", Access::Token},
    {"GET", "/api/v1/device/12/file", Access::Token},
    {"POST", "/api/v1/repository/starter-pack/upload", Access::Token},
    {"GET", "/api/v1/icon", Access::Token},
    {"POST", "/api/v1/icon", Access::Token},
    {"GET", "/api/v1/icon/0b6cbd5e-33d2-4a5b-9a4e-7c1f2a3b4c5d", Access::Token},
    {"GET", "/api/v1/icon/0b6cbd5e-33d2-4a5b-9a4e-7c1f2a3b4c5d/file", Access::Token},
    {"GET", "/api/v1/controller", Access::Token},
    {"POST", "/api/v1/controller/check", Access::Token},
    {"POST", "/api/v1/controller/create", Access::Token},
    {"POST", "/api/v1/controller/discover", Access::Token},
    {"PUT", "/api/v1/controller/3", Access::Token},
    {"DELETE", "/api/v1/controller/3", Access::Token},
    {"POST", "/api/v1/controller/3/sync-rooms", Access::Token},
    {"GET", "/api/v1/controller/3/device-preview/5", Access::Token},
    {"POST", "/api/v1/controller/3/device/5", Access::Token},
    {"DELETE", "/api/v1/controller/3/device/5", Access::Token},
    {"POST", "/api/v1/controller/3/device/5/recreate", Access::Token},
    {"POST", "/api/v1/user", Access::Token},
    {"GET", "/api/v1/user", Access::Token},
    {"GET", "/api/v1/user/anna", Access::Token},
    {"DELETE", "/api/v1/user/anna", Access::Token},
    {"PUT", "/api/v1/user/anna", Access::Token},
    {"POST", "/api/v1/log", Access::Token},
    {"POST", "/api/v1/log/hardware", Access::Token},
    {"POST", "/api/v1/log/search", Access::Token},
    {"GET", "/api/v1/transceiver/dali/bus/2/status", Access::Token},
    {"POST", "/api/v1/transceiver/rs485/scan", Access::Token},
    {"DELETE", "/api/v1/transceiver/tcp/device/4", Access::Token},
};

// The transceiver daemons are not running: every forward fails, which the
// pass-through answers 502.
class FailingLoopbackClient : public loopback::Client {
 public:
  // Ignores both arguments and opens no connection. The failure suits the tests: a 502 is neither
  // a 401 nor one of the router's own refusals, so the transceiver rows still count as reached.
  Result<loopback::Response> Do(const loopback::Request&, loopback::CancelToken*) override {
    return fail("connection refused");
  }
};

// A mock of every service the router serves; the router borrows them.
struct EveryBuiltDomain {
  // NiceMock lets calls without an expectation pass quietly with gMock's default return value.
  // These tests ask where a request lands, not what the service does, so a handler may answer with
  // success or an error.
  NiceMock<testing::MockAuthService> auth;
  NiceMock<testing::MockSystemService> system;
  NiceMock<testing::MockInstanceService> instances;
  NiceMock<testing::MockHardwareBusService> hardwareBuses;
  NiceMock<testing::MockLogService> logs;
  NiceMock<testing::MockRoomService> rooms;
  NiceMock<testing::MockControllerService> controllers;
  NiceMock<testing::MockConfigurationService> configuration;
  NiceMock<testing::MockNetworkService> network;
  NiceMock<testing::MockDeviceService> devices;
  NiceMock<testing::MockCategoryService> categories;
  NiceMock<testing::MockVendorService> vendors;
  NiceMock<testing::MockIconService> icons;
  NiceMock<testing::MockTemplateArchiveService> archives;

  // Fills deps with the addresses of this object's members. The object therefore has to stay where
  // it is and outlive a router built from the result; the tests declare it before the harness, so
  // it is destroyed after it.
  webserver::RouterDeps Deps() {
    webserver::RouterDeps deps;
    deps.auth = &auth;
    deps.system = &system;
    deps.instances = &instances;
    deps.hardwareBuses = &hardwareBuses;
    deps.logs = &logs;
    deps.rooms = &rooms;
    deps.controllers = &controllers;
    deps.configuration = &configuration;
    deps.network = &network;
    // Designated initializers must follow the order in which the members are declared; swapping
    // these entries is an error in standard C++.
    deps.catalogue = {.devices = &devices,
                      .categories = &categories,
                      .vendors = &vendors,
                      .icons = &icons,
                      .archives = &archives};
    // Held by shared_ptr, unlike the mocks, so deps keeps it alive without help from this object.
    // A second call to Deps makes a new client.
    deps.transceiverClient = std::make_shared<FailingLoopbackClient>();
    // "anna" holds the admin role, "bob" does not.
    deps.admins = std::make_shared<zorian::testing::FakeTokens>(
        zorian::testing::FakeTokens::Users{}, zorian::testing::FakeTokens::Names{"anna"});
    return deps;
  }
};

// The router's own refusals, as opposed to a handler's answer.
bool RouterNotFound(const routetest::Answer& a) {
  // The body is compared as well as the status, because a handler may answer 404 for an id it does
  // not know. With another body the answer counts as reached.
  return a.status == 404 && a.body == "404 page not found\n";
}
bool RouterNoMethod(const routetest::Answer& a) { return a.status == 405 && a.body.empty(); }

// Each row is sent three times. Two calls, with and without a trailing slash, come from an
// accepted caller and must get past the router and the guard; the third has no token and comes
// from outside loopback, and must meet just the refusal its access calls for.
TEST(RouteRegistration, EveryRouteOnItsTreeWithItsAccess) {
  EveryBuiltDomain domains;
  routetest::RouteHarness harness(domains.Deps());

  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    // With one trailing slash too: routing ignores it.
    for (std::string path : {std::string(r.path), std::string(r.path) + "/"}) {
      // The token goes only to Token rows. Local and Open rows run without one, so they also prove
      // that none is needed. The harness supplies a loopback peer when the argument is left out.
      auto reached =
          harness.Call(r.method, path, "{}", r.access == Access::Token ? "Bearer good" : "");
      // Passing means that some handler answered. Apart from 401 its status is left open: a 400
      // for the {} body or a 500 from an idle mock is fine.
      EXPECT_FALSE(RouterNotFound(reached)) << path;
      EXPECT_FALSE(RouterNoMethod(reached)) << path;
      EXPECT_NE(reached.status, 401) << path;
    }
    // One call breaks both conditions at once, no token and a peer outside loopback, so the answer
    // shows which of the two the tree looks at: 403 for the local tree, 401 for token routes.
    auto other = harness.Call(r.method, r.path, "{}", "", "192.0.2.7");
    switch (r.access) {
      case Access::Local:
        EXPECT_EQ(other.status, 403);
        // The local tree refuses without a body, so this 403 differs from the admin role's, which
        // carries JSON.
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

// Path patterns, misses and refusals, each on the daemon's real router.
struct Probe {
  const char* method;
  const char* path;
  const char* authorization;  // "" sends none
  // Reached means that the request got past router and token check, whatever the handler said. The
  // enum is unscoped and nested, so its values are written Probe::Reached and so on.
  enum { Reached, NotFound, NoMethod, Unauthorized } want;
};

// Where kRoutes proves that good paths work, these rows mark the edges. A free-text id like abc is
// Reached even if no such object exists. DELETE /com/v1/instance/7 is NoMethod since the path is
// there for GET, and POST /com/v1/log/search is NotFound since nothing on that tree has the path.
// Without a token, /api/v1/debug/test-transform gives 401 but /api/v1/nothing-here gives 404: the
// first lies under a prefix that the token check guards, the second under none.
const Probe kProbes[] = {
    // The bus id is free text under /hw-interface and digits only under
    // /hardware-bus, on both trees.
    {"GET", "/api/v1/hw-interface/abc", "Bearer good", Probe::Reached},
    {"GET", "/api/v1/hardware-bus/abc", "Bearer good", Probe::NotFound},
    {"PUT", "/api/v1/hardware-bus/abc", "Bearer good", Probe::NotFound},
    {"DELETE", "/api/v1/hardware-bus/1a", "Bearer good", Probe::NotFound},
    {"GET", "/com/v1/hw-interface/abc", "", Probe::Reached},
    {"GET", "/com/v1/hardware-bus/abc", "", Probe::NotFound},
    {"PUT", "/api/v1/hw-interface/default-rs485", "Bearer good", Probe::Reached},
    {"PUT", "/com/v1/hardware-bus/default-rs485", "", Probe::Reached},
    // Other digit-only ids.
    {"GET", "/api/v1/device/abc", "Bearer good", Probe::NotFound},
    {"POST", "/api/v1/device/abc/commit", "Bearer good", Probe::NotFound},
    {"PUT", "/api/v1/room/kitchen", "Bearer good", Probe::NotFound},
    {"DELETE", "/api/v1/section/first", "Bearer good", Probe::NotFound},
    // Free ids.
    {"GET", "/api/v1/instance/abc", "Bearer good", Probe::Reached},
    {"GET", "/api/v1/icon/not-a-uuid", "Bearer good", Probe::Reached},
    {"GET", "/api/v1/user/anna.maria", "Bearer good", Probe::Reached},
    // Routes of one tree only.
    {"GET", "/com/v1/instance/states", "", Probe::Reached},
    {"DELETE", "/com/v1/instance/7", "", Probe::NoMethod},
    {"POST", "/com/v1/log/search", "", Probe::NotFound},
    {"POST", "/com/v1/network/wlan/scan", "", Probe::NotFound},
    {"GET", "/com/v1/public/health", "", Probe::NotFound},
    {"GET", "/api/v1/health", "Bearer good", Probe::NotFound},
    {"GET", "/api/v1/capabilities", "Bearer good", Probe::NotFound},
    {"GET", "/com/v1/user", "", Probe::NotFound},
    // Wrong methods get 405 with a token and 401 without one.
    {"DELETE", "/api/v1/category", "Bearer good", Probe::NoMethod},
    {"DELETE", "/api/v1/category", "", Probe::Unauthorized},
    {"GET", "/api/v1/auth/login", "", Probe::NoMethod},
    {"POST", "/api/v1/public/health", "", Probe::NoMethod},
    {"PUT", "/api/v1/room", "Bearer good", Probe::NoMethod},
    {"GET", "/api/v1/room", "Bearer good", Probe::NoMethod},
    // Nothing there.
    {"GET", "/api/v1/nothing-here", "Bearer good", Probe::NotFound},
    {"GET", "/api/v1/nothing-here", "", Probe::NotFound},
    {"GET", "/api/v1/public/nothing-here", "", Probe::NotFound},
    // The token group checks the token before it looks for a route.
    {"POST", "/api/v1/debug/test-transform", "", Probe::Unauthorized},
    {"GET", "/api/v1/system/status", "", Probe::Unauthorized},
    // The scheme word exactly "Bearer", one space, one token.
    {"GET", "/api/v1/system/status", "bearer good", Probe::Unauthorized},
    {"GET", "/api/v1/system/status", "Bearer", Probe::Unauthorized},
    {"GET", "/api/v1/system/status", "Bearer ", Probe::Unauthorized},
    {"GET", "/api/v1/system/status", "Bearer  good", Probe::Unauthorized},
    {"GET", "/api/v1/system/status", "Bearer good extra", Probe::Unauthorized},
    {"GET", "/api/v1/system/status", "Bearer wrong", Probe::Unauthorized},
    {"GET", "/api/v1/system/status", "Bearer good", Probe::Reached},
};

TEST(RouteRegistration, PathPatternsMissesAndRefusals) {
  EveryBuiltDomain domains;
  routetest::RouteHarness harness(domains.Deps());
  for (const auto& p : kProbes) {
    // The brackets make spaces in the header visible, so "Bearer " and "Bearer" can be told apart
    // in a failure message.
    SCOPED_TRACE(std::string(p.method) + " " + p.path + " [" + p.authorization + "]");
    // The {} body goes out with GET and DELETE as well, so method, path and header are what differ
    // between rows. No peer is given, which leaves the loopback default that the /com rows need.
    auto answer = harness.Call(p.method, p.path, "{}", p.authorization);
    switch (p.want) {
      case Probe::Reached:
        EXPECT_FALSE(RouterNotFound(answer));
        EXPECT_FALSE(RouterNoMethod(answer));
        EXPECT_NE(answer.status, 401);
        break;
      case Probe::NotFound:
        EXPECT_TRUE(RouterNotFound(answer)) << answer.status << " " << answer.body;
        break;
      case Probe::NoMethod:
        EXPECT_TRUE(RouterNoMethod(answer)) << answer.status << " " << answer.body;
        break;
      // One message serves a missing header, a wrong scheme, stray spaces and an unknown token
      // alike, so the reply does not tell which part failed.
      case Probe::Unauthorized:
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.body, "{\"error\":\"invalid auth header\"}\n");
        break;
    }
  }
}

// The local tree judges the socket's peer address, IPv4-mapped forms included.
TEST(RouteRegistration, LocalTreeAnswersLoopbackPeersOnly) {
  struct Case {
    // Address the harness reports as the socket's peer; an empty one cannot be recognised as
    // loopback and must be refused.
    const char* peer;
    const char* path;
    bool answered;
  };
  // The first rows vary the peer: two addresses of the 127 block, ::1 and a mapped loopback
  // address pass; private, link-local and empty ones do not. The next rows keep a private peer and
  // respell the path with a trailing slash, %63 for c, doubled slashes, dot segments or %2F for a
  // slash, so that none of these spellings leads past the peer check. The last row sends the same
  // peer to a public route and expects 200, which shows that this peer is able to get an answer.
  const Case kCases[] = {
      {"127.0.0.1", "/com/v1/health", true},
      {"127.3.4.5", "/com/v1/health", true},
      {"::1", "/com/v1/health", true},
      {"::ffff:127.0.0.1", "/com/v1/health", true},
      {"192.168.1.20", "/com/v1/health", false},
      {"::ffff:192.168.1.20", "/com/v1/health", false},
      {"fe80::1", "/com/v1/health", false},
      {"", "/com/v1/health", false},
      {"192.168.1.20", "/com/v1/health/", false},
      {"192.168.1.20", "/com/v1/nothing-here", false},
      {"192.168.1.20", "/%63om/v1/health", false},
      {"192.168.1.20", "//com/v1/health", false},
      {"192.168.1.20", "/com//v1/health", false},
      {"192.168.1.20", "/com/v1/./health", false},
      {"192.168.1.20", "/api/v1/../../com/v1/health", false},
      {"192.168.1.20", "/com%2Fv1/health", false},
      {"192.168.1.20", "/api/v1/public/health", true},
  };
  EveryBuiltDomain domains;
  routetest::RouteHarness harness(domains.Deps());
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.path);
    auto answer = harness.Call("GET", c.path, "", "", c.peer);
    if (c.answered) {
      EXPECT_EQ(answer.status, 200);
    } else {
      // A respelled path may be turned away as unknown or in some other way before the peer is
      // judged, so the test asks only that it is not answered with 200.
      EXPECT_NE(answer.status, 200);
      if (answer.status == 403) {
        EXPECT_EQ(answer.body, "");
      }
    }
  }
}

// Routes that hand out the gateway (factory reset, support session) need the
// admin role on the user tree; the local tree has no users.
TEST(RouteRegistration, AdminRoleRoutes) {
  struct Case {
    const char* method;
    // Without the tree's prefix, because the loop joins it once to /api/v1 and once to /com/v1.
    const char* path;
  };
  const Case kAdminOnly[] = {
      {"POST", "/system/factory-reset"},
      {"GET", "/system/support/status"},
      {"POST", "/system/support/start"},
      {"POST", "/system/support/stop"},
  };
  EveryBuiltDomain domains;
  routetest::RouteHarness harness(domains.Deps());
  for (const auto& c : kAdminOnly) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The token itself is accepted, so the answer has to be 403 and not 401: bob is known but
    // lacks the role.
    auto plainUser = harness.Call(c.method, std::string("/api/v1") + c.path, "{}", "Bearer bob");
    EXPECT_EQ(plainUser.status, 403);
    // value returns 0 when statusCode is absent, so an object without the key fails the comparison
    // instead of throwing.
    EXPECT_EQ(plainUser.Json().value("statusCode", 0), 403);
    auto admin = harness.Call(c.method, std::string("/api/v1") + c.path, "{}", "Bearer good");
    EXPECT_NE(admin.status, 403);
    EXPECT_NE(admin.status, 401);
    // The same operation on the local tree needs no role and no token; the loopback peer is what
    // admits it.
    auto local = harness.Call(c.method, std::string("/com/v1") + c.path, "{}", "");
    EXPECT_NE(local.status, 403);
    EXPECT_NE(local.status, 401);
  }
}

}  // namespace
}  // namespace zorian::httphandler
