/*
 * Drives complete routers in memory, from declaration through Finish to Serve, and checks which
 * route answered, with which parameters and behind which middleware. Small helpers make this
 * visible: one handler echoes its name and parameters, one middleware leaves a trace header, and
 * another refuses requests lacking a header. The fixture builds one realistic route tree for the
 * table tests, while the remaining tests build small routers for ring order, declaration errors,
 * body limits and upgrades.
 */
#include "core/pkg/httpserver/router.h"

#include <gtest/gtest.h>

#include "core/pkg/httpserver/middleware.h"

namespace zorian::http {
namespace {

// Each route answers its own name and the parameters it saw.
Handler Named(std::string name) {
  // Parameters are printed in the order of req.params, not of the path, which is why an expected
  // body has commandName before instanceId although the path has them the other way round.
  return [name](Request& req, Response& res) {
    std::string text = name;
    for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
    res.WriteStatus(200);
    res.Write(text);
  };
}

// Adds its header before calling next, so the order of the X-Tag entries in the response is the
// order in which the layers were entered.
Middleware Tag(std::string header) {
  return [header](Handler next) -> Handler {
    return [header, next](Request& req, Response& res) {
      res.headers.Add("X-Tag", header);
      next(req, res);
    };
  };
}

// Refuses everything without "X-Pass" before the inner layers run.
Middleware Gate() {
  return [](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      if (!req.headers.Has("X-Pass")) {
        res.WriteStatus(401);
        // Returning without calling next is what keeps the inner layers, including the 404 and 405
        // answers, from running.
        return;
      }
      next(req, res);
    };
  };
}

struct Served {
  int status;
  std::string body;
  Response response;
};

// Runs one request through the whole chain. routePath is not set here, so Router::Serve fills it
// from path. A status still at 0 is reported as 200, and pass decides whether the request gets
// through Gate.
Served Serve(const Router& router, std::string method, std::string path, bool pass = true) {
  Request req;
  req.method = std::move(method);
  req.path = path;
  req.target = path;
  if (pass) req.headers.Add("X-Pass", "1");
  Response res;
  router.Serve(req, res);
  return {res.status == 0 ? 200 : res.status, res.body, res};
}

class RouterTest : public ::testing::Test {
 protected:
  // Gate sits on an inline group under /api/v1, so it guards the mounts created from that group
  // but not /api/v1 itself. /public is created from api directly and stays open. Some prefixes mix
  // literals with parameters, as in /states beside /{instanceId}, to exercise the matching order.
  void SetUp() override {
    router.Use(StripSlashes());
    auto& api = router.Route("/api/v1");
    auto& guarded = api.Group();
    guarded.Use(Gate());
    auto& instance = guarded.Route("/instance");
    instance.Get("", Named("GetInstances"));
    instance.Get("/states", Named("GetInstancesStates"));
    instance.Get("/{instanceId}", Named("GetInstanceByID"));
    instance.Delete("/{instanceId}", Named("DeleteInstanceByID"));
    instance.Put("/{instanceId}/command/{commandName}", Named("PutPerformInstanceCommand"));
    auto& device = guarded.Route("/device");
    device.Post("/create", Named("PostDeviceCreate"));
    device.Get("/{deviceID:\\d+}", Named("GetDeviceByID"));
    device.Post("/{deviceID:\\d+}/commit", Named("PostDeviceCommit"));
    auto& bus = guarded.Route("/hardware-bus");
    bus.Put("/default-rs485", Named("PutDefaultRS485"));
    bus.Get("/{hwInterfaceId:\\d+}", Named("GetInterfaceByID"));
    auto& hw = guarded.Route("/hw-interface");
    hw.Get("", Named("GetInterfaces"));
    hw.Get("/{hwInterfaceId}", Named("GetInterfaceByID"));
    auto& category = guarded.Route("/category");
    category.Get("", Named("GetCategories"));
    auto& controller = guarded.Route("/controller");
    controller.Get("/{controllerID:\\d+}/device-preview/{instanceID:\\d+}",
                   Named("GetControllerDevicePreview"));
    auto& transceiver = guarded.Route("/transceiver");
    transceiver.Any("/{interfaceType}/*", Named("PassThrough"));
    auto& open = api.Route("/public");
    open.Get("/health", Named("GetHealth"));
    // Finish must come after the last declaration, since the tree is built from what has been
    // declared by then.
    ASSERT_TRUE(router.Finish());
  }
  Router router;
};

// Rows with pass=false show where Gate applies. /category/unknown gives 401 because its deepest
// mount lies inside the guarded group, while /nothing-here gives 404 because its deepest mount is
// /api/v1, outside it. "/instance//" still has an empty last segment after one slash is stripped,
// and that cannot fill {instanceId}, so it is 404. "/transceiver/rs485/" shows the wildcard
// matching nothing, with an empty "*" value.
TEST_F(RouterTest, RoutesTable) {
  struct Case {
    std::string method, path;
    bool pass;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/instance/states", true, 200, "GetInstancesStates"},
      {"GET", "/api/v1/instance/7", true, 200, "GetInstanceByID instanceId=7"},
      {"GET", "/api/v1/instance/abc", true, 200, "GetInstanceByID instanceId=abc"},
      {"GET", "/api/v1/instance", true, 200, "GetInstances"},
      {"GET", "/api/v1/instance/", true, 200, "GetInstances"},
      {"PUT", "/api/v1/instance/4/command/turnOn", true, 200,
       "PutPerformInstanceCommand commandName=turnOn instanceId=4"},
      {"POST", "/api/v1/device/create", true, 200, "PostDeviceCreate"},
      {"POST", "/api/v1/device/12/commit", true, 200, "PostDeviceCommit deviceID=12"},
      {"GET", "/api/v1/device/12", true, 200, "GetDeviceByID deviceID=12"},
      {"GET", "/api/v1/device/x12", true, 404, "404 page not found\n"},
      {"GET", "/api/v1/hardware-bus/abc", true, 404, "404 page not found\n"},
      {"GET", "/api/v1/hardware-bus/3", true, 200, "GetInterfaceByID hwInterfaceId=3"},
      {"GET", "/api/v1/hardware-bus/3/", true, 200, "GetInterfaceByID hwInterfaceId=3"},
      {"PUT", "/api/v1/hardware-bus/default-rs485", true, 200, "PutDefaultRS485"},
      {"GET", "/api/v1/hw-interface/abc", true, 200, "GetInterfaceByID hwInterfaceId=abc"},
      {"GET", "/api/v1/hw-interface/", true, 200, "GetInterfaces"},
      {"GET", "/api/v1/hw-interface", true, 200, "GetInterfaces"},
      {"GET", "/api/v1/controller/3/device-preview/9", true, 200,
       "GetControllerDevicePreview controllerID=3 instanceID=9"},
      {"DELETE", "/api/v1/transceiver/dali/bus/2/status", true, 200,
       "PassThrough *=bus/2/status interfaceType=dali"},
      {"GET", "/api/v1/transceiver/rs485/", true, 200, "PassThrough *= interfaceType=rs485"},
      // 405 and 404 under a guarded mount come after the gate.
      {"DELETE", "/api/v1/category", true, 405, ""},
      {"DELETE", "/api/v1/category", false, 401, ""},
      {"GET", "/api/v1/category/unknown", false, 401, ""},
      {"GET", "/api/v1/category/unknown", true, 404, "404 page not found\n"},
      {"GET", "/api/v1/nothing-here", false, 404, "404 page not found\n"},
      {"GET", "/api/v1/nothing-here", true, 404, "404 page not found\n"},
      {"GET", "/api/v1/public/health", false, 200, "GetHealth"},
      {"POST", "/api/v1/public/health", false, 405, ""},
      {"GET", "/", false, 404, "404 page not found\n"},
      {"GET", "/api/v1/instance//", true, 404, "404 page not found\n"},
      // Escapes are decoded per segment; an encoded slash stays in its segment.
      {"GET", "/api/v1/instance/%73tates", true, 200, "GetInstancesStates"},
      {"GET", "/api/v1/hw-interface/a%2Fb", true, 200, "GetInterfaceByID hwInterfaceId=a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.pass ? " pass" : " no pass"));
    auto served = Serve(router, c.method, c.path, c.pass);
    EXPECT_EQ(served.status, c.status);
    EXPECT_EQ(served.body, c.body);
  }
}

TEST_F(RouterTest, NotFoundIsPlainText) {
  auto served = Serve(router, "GET", "/nowhere");
  EXPECT_EQ(served.response.headers.Value("Content-Type"), "text/plain; charset=utf-8");
}

// The two routes differ only in their group: /g/x passes the inline group and its own route
// middleware, /g/y neither. /g/none and /other match no route, so their tags show which middleware
// surrounds the 404 answer: the mount's and the router's for the first, just the router's for the
// second.
TEST(RouterMiddleware, RingsRunOutermostFirst) {
  Router router;
  router.Use(Tag("router"));
  auto& group = router.Route("/g");
  group.Use(Tag("group"));
  auto& inner = group.Group();
  inner.Use(Tag("inner"));
  RouteOptions options;
  options.middlewares.push_back(Tag("route"));
  inner.Get("/x", Named("X"), options);
  group.Get("/y", Named("Y"));
  ASSERT_TRUE(router.Finish());

  // Joins the X-Tag values in the order they were added, with a comma after each.
  auto tags = [](const Response& res) {
    std::string out;
    for (const auto& [k, v] : res.headers.Entries())
      if (k == "X-Tag") out += v + ",";
    return out;
  };
  EXPECT_EQ(tags(Serve(router, "GET", "/g/x").response), "router,group,inner,route,");
  EXPECT_EQ(tags(Serve(router, "GET", "/g/y").response), "router,group,");
  // Unmatched paths under the mount get the mount's ring, not an inline group's.
  EXPECT_EQ(tags(Serve(router, "GET", "/g/none").response), "router,group,");
  EXPECT_EQ(tags(Serve(router, "GET", "/other").response), "router,");
}

// The expression here is a lone "[", an unclosed character class that RE2 rejects. The message has
// to contain the full pattern so that the faulty declaration can be found.
TEST(RouterBuild, BadPatternIsAnError) {
  Router router;
  router.Root().Get("/a/{id:[}", Named("A"));
  auto status = router.Finish();
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("/a/{id:[}"), std::string::npos);
}

// The trailing slash is trimmed when the route is declared, so both declarations are GET /a and
// the second one makes Finish fail.
TEST(RouterBuild, DuplicateRouteIsAnError) {
  Router router;
  router.Root().Get("/a", Named("A"));
  router.Root().Get("/a/", Named("B"));
  EXPECT_FALSE(router.Finish());
}

// 10 << 20 is 10485760 bytes. The limit is looked up without running middleware, so "/upload/"
// relies on the lookup's own retry without the slash. GET /upload yields 0 because the limit
// belongs to the POST route, not to the path.
TEST(RouterBuild, BodyLimitFollowsTheRoute) {
  Router router;
  router.Root().Post("/upload", Named("U"), RouteOptions{.bodyLimit = 10 << 20});
  router.Root().Post("/small", Named("S"));
  ASSERT_TRUE(router.Finish());
  EXPECT_EQ(router.BodyLimitFor("POST", "/upload"), size_t(10 << 20));
  EXPECT_EQ(router.BodyLimitFor("POST", "/upload/"), size_t(10 << 20));
  EXPECT_EQ(router.BodyLimitFor("POST", "/small"), 0u);
  EXPECT_EQ(router.BodyLimitFor("GET", "/upload"), 0u);
  EXPECT_EQ(router.BodyLimitFor("POST", "/none"), 0u);
}

// Serving the route leaves the upgrade handler in the response without calling it; starting the
// takeover is left to whoever receives the response.
TEST(RouterBuild, UpgradeRouteSetsTheTakeover) {
  Router router;
  bool called = false;
  router.Root().Upgrade("/stream", [&](std::shared_ptr<UpgradeContext>) { called = true; });
  ASSERT_TRUE(router.Finish());
  auto served = Serve(router, "GET", "/stream");
  EXPECT_TRUE(static_cast<bool>(served.response.upgrade));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zorian::http
