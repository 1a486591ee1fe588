// The controller routes through the daemon's router, with a mocked
// controller service.

#include "core/internal/httphandler/controller_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/httphandler/route_test_support.h"
#include "core/pkg/errors/shared_errors.h"
#include "test/mocks/mock_controller_service.h"
#include "test/support/captured_log.h"

namespace zorian::httphandler {
namespace {

using routetest::Answer;
using routetest::RouteHarness;
using ::testing::_;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::StrictMock;
namespace controller_type = model::controller_type;

// Sends requests through the real routing with a strict mock behind it. A service call that no
// test line expects is a failure, so the 400 cases also prove that decoding stopped before the
// service.
class ControllerRoutesTest : public ::testing::Test {
 protected:
  ControllerRoutesTest() {
    webserver::RouterDeps deps;
    // The pointer must be set before the harness is built from deps. The other dependencies stay
    // at their defaults, so tests here should keep to the controller routes.
    deps.controllers = &controllers;
    harness = std::make_unique<RouteHarness>(deps);
  }
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return harness->Call(method, target, body);
  }

  // Declared before the harness so that it is destroyed after it; the routes hold a pointer to
  // this mock.
  StrictMock<testing::MockControllerService> controllers;
  std::unique_ptr<RouteHarness> harness;
};

// Lists one HC3, one RIRI and one unlisted type together, to show that the type selects the block
// and that unused keys are still sent blank.
TEST_F(ControllerRoutesTest, ListWritesEachTypesSettingsAndNeverAPassword) {
  model::Controller hc3{.ID = 3, .Type = controller_type::FibaroHC3, .Name = "Upstairs"};
  hc3.Settings.FibaroHC3 = {"192.168.1.30", "admin", "secret-hc3"};
  // Values in a block that doesn't belong to the type; none of them may appear in the reply.
  hc3.Settings.RIRI = {"stray", "stray-secret", 9, 9};
  hc3.Info.FibaroHC3 = {"HC3-00012345", "pl", 50.5, 19.25, "5.1"};
  model::Controller riri{.ID = 4, .Type = controller_type::RIRI, .Name = "Energy"};
  riri.Settings.RIRI = {"meter@example.com", "secret-riri", 77, 900};
  // The type is unlisted although its HC2 block is filled below, so blank settings are expected.
  model::Controller other{.ID = 5, .Type = "zwave", .Name = "Odd"};
  other.Settings.FibaroHC2 = {"10.0.0.1", "u", "secret-other"};
  // Belongs to controller 4 and is returned for that id alone, so the other two must show an empty
  // "instances".
  model::ControllerInstanceXref link{.ControllerID = 4, .InstanceID = 12};
  link.Params.ValuesMap["power"] = {"power", "_power/1000"};

  EXPECT_CALL(controllers, GetControllers()).WillOnce(Return(std::vector{hc3, riri, other}));
  // The list makes one link lookup per controller, hence a separate expectation for each id.
  EXPECT_CALL(controllers, GetControllerInstanceXrefByControllerID(3))
      .WillOnce(Return(std::vector<model::ControllerInstanceXref>{}));
  EXPECT_CALL(controllers, GetControllerInstanceXrefByControllerID(4))
      .WillOnce(Return(std::vector{link}));
  EXPECT_CALL(controllers, GetControllerInstanceXrefByControllerID(5))
      .WillOnce(Return(std::vector<model::ControllerInstanceXref>{}));
  Answer a = Call("GET", "/api/v1/controller");
  ASSERT_EQ(a.status, 200) << a.body;
  // Compared as text and not as parsed JSON, so key order, number format and the final newline are
  // checked too.
  EXPECT_EQ(
      a.body,
      R"([{"id":3,"name":"Upstairs","type":"fibaro-hc3","settings":{"ipAddress":"192.168.1.30",)"
      R"("username":"admin","password":"","buildingId":0,"interval":0},"info":{"serialNumber":)"
      R"("HC3-00012345","defaultLanguage":"pl","latitude":50.5,"longitude":19.25,"version":)"
      R"("5.1"},"instances":[]},{"id":4,"name":"Energy","type":"riri","settings":{"ipAddress":)"
      R"("","username":"meter@example.com","password":"","buildingId":77,"interval":900},)"
      R"("info":{"serialNumber":"","defaultLanguage":"","latitude":0,"longitude":0,)"
      R"("version":""},"instances":[{"instanceId":12,"controllerId":4,"params":{"valuesMap":)"
      R"({"power":{"variableName":"power","transform":"_power/1000"}}}}]},{"id":5,"name":)"
      R"("Odd","type":"zwave","settings":{"ipAddress":"","username":"","password":"",)"
      R"("buildingId":0,"interval":0},"info":{"serialNumber":"","defaultLanguage":"",)"
      R"("latitude":0,"longitude":0,"version":""},"instances":[]}])"
      "\n");
  // All four passwords set above contain "secret", so this one search covers them, the stray one
  // included.
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
}

TEST_F(ControllerRoutesTest, ListFailures) {
  // The three results are used up in order by the three requests below: an empty list, a failing
  // store, and a row whose link lookup fails.
  EXPECT_CALL(controllers, GetControllers())
      .WillOnce(Return(std::vector<model::Controller>{}))
      .WillOnce(Return(fail("store down")))
      .WillOnce(Return(std::vector{model::Controller{.ID = 1, .Type = "riri"}}));
  EXPECT_CALL(controllers, GetControllerInstanceXrefByControllerID(1))
      .WillOnce(Return(fail("links down")));
  Answer none = Call("GET", "/api/v1/controller");
  EXPECT_EQ(none.status, 200);
  // No controllers must give an empty array and not null.
  EXPECT_EQ(none.body, "[]\n");
  Answer down = Call("GET", "/api/v1/controller");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.Json()["error"], "store down");
  Answer links = Call("GET", "/api/v1/controller");
  // The list itself was read, yet the failed lookup for its one row turns the whole reply into an
  // error.
  EXPECT_EQ(links.status, 500);
  EXPECT_EQ(links.Json()["error"], "links down");
}

// Goes through a successful check and the failing ones. All answer 200, and just the two shared
// errors, compared by identity, get a code of their own.
TEST_F(ControllerRoutesTest, CheckAnswersCodesByIdentity) {
  struct Case {
    // No value means that the service call succeeds.
    std::optional<Error> error;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, R"({"isConnectionValid":true})"},
      {ErrControllerAuthorizationError,
       R"({"isConnectionValid":false,"error":"authorizationError"})"},
      {ErrControllerConnectionError, R"({"isConnectionValid":false,"error":"connectionError"})"},
      // Same text, another error: not the shared one.
      {Error("controller connection error"),
       R"({"isConnectionValid":false,"error":"unknownError"})"},
      {Error::wrap(ErrControllerConnectionError, "wrapped"),
       R"({"isConnectionValid":false,"error":"unknownError"})"},
      {Error("unsupported controller type: zwave"),
       R"({"isConnectionValid":false,"error":"unknownError"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    model::ControllerSettings seen;
    // Set again in each turn for one call. Google Mock tries the newest expectation first, so the
    // used one from an earlier turn doesn't interfere.
    EXPECT_CALL(controllers, GetControllerInfo(controller_type::FibaroHC2, _))
        .WillOnce([&](const model::ControllerType&,
                      const model::ControllerSettings& s) -> Result<model::ControllerInfo> {
          // Copies the settings out so that they can be compared after the request has finished.
          seen = s;
          if (c.error) return fail(*c.error);
          return model::ControllerInfo{};
        });
    Answer a = Call("POST", "/api/v1/controller/check",
                    R"({"type":"fibaro-hc2","name":"x","settings":{"ipAddress":"10.0.0.2",)"
                    R"("username":"admin","password":"pw","buildingId":4,"interval":60}})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body + "\n");
    model::ControllerSettings want;
    // The request also sends buildingId 4 and interval 60, which an HC2 has no place for; equality
    // shows that they were dropped.
    want.FibaroHC2 = {"10.0.0.2", "admin", "pw"};
    EXPECT_EQ(seen, want);
  }
  // Neither body may reach the service: one is an array, the other has settings that are not an
  // object.
  EXPECT_EQ(Call("POST", "/api/v1/controller/check", "[1]").status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/controller/check", R"({"settings":5})").status, 400);
}

// Sends the same flat settings under four types, to create and to update, and checks which block
// arrives at the service.
TEST_F(ControllerRoutesTest, CreateAndUpdateFillOnlyTheTypesBlock) {
  struct Case {
    std::string type;
    model::ControllerSettings want;
  };
  model::ControllerSettings riri, hc2, hc3;
  riri.RIRI = {"u", "pw-secret", 4, 60};
  hc2.FibaroHC2 = {"10.0.0.2", "u", "pw-secret"};
  hc3.FibaroHC3 = {"10.0.0.2", "u", "pw-secret"};
  // The unlisted type expects wholly empty settings, though the request still carries an address,
  // user and password.
  const Case cases[] = {{"riri", riri}, {"fibaro-hc2", hc2}, {"fibaro-hc3", hc3}, {"zwave", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Created anew in each turn, so the count below covers this type's two requests alone.
    zorian::testing::CapturedLog log;
    const std::string body = R"({"type":")" + c.type +
                             R"(","name":"N","settings":{"ipAddress":"10.0.0.2","username":"u",)"
                             R"("password":"pw-secret","buildingId":4,"interval":60}})";
    // The returned 17 must not show up in the reply, which is the bare "{}".
    EXPECT_CALL(controllers, CreateController(c.type, "N", c.want)).WillOnce(Return(17));
    Answer created = Call("POST", "/api/v1/controller/create", body);
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, "{}");
    EXPECT_CALL(controllers, UpdateController(8, c.type, "N", c.want)).WillOnce(Return(ok()));
    Answer updated = Call("PUT", "/api/v1/controller/8", body);
    EXPECT_EQ(updated.status, 201);
    EXPECT_EQ(updated.body, "{}");
    // One line comes from the create and one from the update.
    EXPECT_EQ(log.Count("type: " + c.type + ", settings: "), 2);
    EXPECT_EQ(log.Text().find("pw-secret"), std::string::npos);
  }
}

TEST_F(ControllerRoutesTest, CreateAndUpdateFailures) {
  EXPECT_CALL(controllers, CreateController(_, _, _)).WillOnce(Return(fail("refused")));
  // Name and settings are missing here, which decoding accepts, so the 500 comes from the service.
  EXPECT_EQ(Call("POST", "/api/v1/controller/create", R"({"type":"riri"})").status, 500);
  EXPECT_EQ(Call("POST", "/api/v1/controller/create", "not json").status, 400);
  // A key that is present must have the right JSON type; a number for the name is refused.
  EXPECT_EQ(Call("POST", "/api/v1/controller/create", R"({"name":7})").status, 400);
  EXPECT_CALL(controllers, UpdateController(8, _, _, _)).WillOnce(Return(fail("refused")));
  EXPECT_EQ(Call("PUT", "/api/v1/controller/8", R"({"type":"riri"})").status, 500);
  EXPECT_EQ(Call("PUT", "/api/v1/controller/8", R"({"type":1})").status, 400);
  // All digits, so the route matches, but the value is above the 32-bit maximum of 2147483647. The
  // body is valid, which leaves the id as the cause of the 400.
  EXPECT_EQ(Call("PUT", "/api/v1/controller/99999999999", R"({"type":"riri"})").status, 400);
}

TEST_F(ControllerRoutesTest, DeleteSyncAndDiscover) {
  // Separate ids carry the success and the failure, so the path's number must reach the service
  // unchanged.
  EXPECT_CALL(controllers, RemoveController(3)).WillOnce(Return(ok()));
  EXPECT_CALL(controllers, RemoveController(4)).WillOnce(Return(fail("gone")));
  Answer removed = Call("DELETE", "/api/v1/controller/3");
  EXPECT_EQ(removed.status, 200);
  // A status-only reply has no newline at its end, unlike the JSON lists, which close with one.
  EXPECT_EQ(removed.body, "{}");
  EXPECT_EQ(Call("DELETE", "/api/v1/controller/4").status, 500);

  EXPECT_CALL(controllers, SynchronizeRooms(3)).WillOnce(Return(ok()));
  // A failing import must pass through as 500, just as a failing delete does.
  EXPECT_CALL(controllers, SynchronizeRooms(4)).WillOnce(Return(fail("unsupported")));
  Answer synced = Call("POST", "/api/v1/controller/3/sync-rooms");
  EXPECT_EQ(synced.status, 200);
  EXPECT_EQ(synced.body, "{}");
  EXPECT_EQ(Call("POST", "/api/v1/controller/4/sync-rooms").status, 500);

  std::vector<service::DiscoveredController> found{
      {controller_type::FibaroHC3, "fibaro-hc3l", "YH-1", "192.168.1.23"}};
  // Matches an empty type list exactly, so a handler that began to pass a filter would fail here.
  EXPECT_CALL(controllers, DiscoverControllers(std::vector<model::ControllerType>{}))
      .WillOnce(Return(found))
      .WillOnce(Return(std::vector<service::DiscoveredController>{}))
      .WillOnce(Return(fail("exit status 1")));
  Answer discovered = Call("POST", "/api/v1/controller/discover");
  EXPECT_EQ(discovered.status, 200);
  EXPECT_EQ(discovered.body,
            R"([{"type":"fibaro-hc3","subtype":"fibaro-hc3l","serialNumber":"YH-1",)"
            R"("ipAddress":"192.168.1.23"}])"
            "\n");
  // Finding nothing is a success with an empty array, and the failed search after it is a 500.
  EXPECT_EQ(Call("POST", "/api/v1/controller/discover").body, "[]\n");
  EXPECT_EQ(Call("POST", "/api/v1/controller/discover").status, 500);
}

// Covers adding, removing and previewing a device. The path gives the controller first and the
// instance second, and the distinct numbers 3 and 5 would expose a swap.
TEST_F(ControllerRoutesTest, DeviceRoutes) {
  service::ControllerDeviceParams params;
  // The request leaves out "transform" for this entry, so it is expected as empty text.
  params.RIRIValuesMap["meterReading"] = {"energy", ""};
  params.RIRIValuesMap["power"] = {"power", "_power/1000"};
  EXPECT_CALL(controllers, CreateDeviceForInstance(3, 5, params)).WillOnce(Return(ok()));
  Answer created = Call("POST", "/api/v1/controller/3/device/5",
                        R"({"ririValuesMap":{"meterReading":{"variableName":"energy"},)"
                        R"("power":{"variableName":"power","transform":"_power/1000"}}})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{}");
  // An empty object must decode to default parameters and still reach the service.
  EXPECT_CALL(controllers, CreateDeviceForInstance(3, 6, service::ControllerDeviceParams{}))
      .WillOnce(Return(fail("device already exists")));
  Answer exists = Call("POST", "/api/v1/controller/3/device/6", "{}");
  EXPECT_EQ(exists.status, 500);
  EXPECT_EQ(exists.Json()["error"], "device already exists");
  // Here the map itself has the wrong type; in the next request it is an entry inside the map.
  EXPECT_EQ(Call("POST", "/api/v1/controller/3/device/5", R"({"ririValuesMap":5})").status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/controller/3/device/5", R"({"ririValuesMap":{"a":1}})").status,
            400);
  // A number too large passes the route pattern and is refused with 400, while the "x" in the next
  // request doesn't match any route and gives 404.
  EXPECT_EQ(Call("POST", "/api/v1/controller/3/device/99999999999", "{}").status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/controller/x/device/5", "{}").status, 404);

  EXPECT_CALL(controllers, RemoveDeviceForInstance(3, 5)).WillOnce(Return(ok()));
  EXPECT_CALL(controllers, RemoveDeviceForInstance(3, 6)).WillOnce(Return(fail("refused")));
  Answer removed = Call("DELETE", "/api/v1/controller/3/device/5");
  EXPECT_EQ(removed.status, 201);
  EXPECT_EQ(removed.body, "{}");
  // The refusal from the service must not be hidden behind the status of a successful removal.
  EXPECT_EQ(Call("DELETE", "/api/v1/controller/3/device/6").status, 500);

  EXPECT_CALL(controllers, PreviewDeviceForInstance(3, 5)).WillOnce(Return(fail("implement me")));
  Answer preview = Call("GET", "/api/v1/controller/3/device-preview/5");
  EXPECT_EQ(preview.status, 500);
  // The service's own error text is passed to the client under "error".
  EXPECT_EQ(preview.Json()["error"], "implement me");

  // No service is called (the mock is strict).
  Answer recreate = Call("POST", "/api/v1/controller/3/device/5/recreate");
  EXPECT_EQ(recreate.status, 501);
  EXPECT_EQ(recreate.body, "{}");
}

}  // namespace
}  // namespace zorian::httphandler
