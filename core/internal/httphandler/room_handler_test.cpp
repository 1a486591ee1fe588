/*
 * Drives the section, room and gateway configuration routes through the router with mocked
 * services. A test sets expectations on a mock, sends a request through the fixture's Call and
 * compares status, body or error text. Both mocks are strict, so a service call that no
 * expectation covers fails the test; that is what proves refused input stops before the service.
 */
#include "core/internal/httphandler/room_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/httphandler/route_test_support.h"
#include "test/mocks/mock_configuration_service.h"
#include "test/mocks/mock_room_service.h"

namespace zorian::httphandler {
namespace {

using routetest::Answer;
using routetest::RouteHarness;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

class RoomRoutesTest : public ::testing::Test {
 protected:
  // The default member initializers have run before this body, so the mocks exist when their raw
  // pointers go into deps.
  RoomRoutesTest() {
    webserver::RouterDeps deps;
    deps.rooms = rooms.get();
    deps.configuration = configuration.get();
    harness = std::make_unique<RouteHarness>(deps);
  }
  // Leaves the authorization argument to the harness, whose default the token routes accept.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return harness->Call(method, target, body);
  }

  std::shared_ptr<StrictMock<testing::MockRoomService>> rooms =
      std::make_shared<StrictMock<testing::MockRoomService>>();
  std::shared_ptr<StrictMock<testing::MockConfigurationService>> configuration =
      std::make_shared<StrictMock<testing::MockConfigurationService>>();
  // Declared last, so it is destroyed first, while the mocks the router points to are still alive.
  std::unique_ptr<RouteHarness> harness;
};

// Ground has a room and a link, attic has neither, so one reply covers filled and empty arrays.
TEST_F(RoomRoutesTest, SectionsWithRoomsAndLinks) {
  model::Section ground{1, "Ground floor", true, true};
  model::Section attic{2, "Attic", false, false};
  model::Room hall{10, "Hall", 1, true, false};
  model::ControllerRoomXref hallLink;
  hallLink.ControllerID = 4;
  hallLink.RoomID = 10;
  hallLink.Params.ControllerRoomID = 77;
  model::ControllerSectionXref groundLink;
  groundLink.ControllerID = 4;
  groundLink.SectionID = 1;
  groundLink.Params.ControllerSectionID = 5;
  EXPECT_CALL(*rooms, GetSections()).WillOnce(Return(std::vector{ground, attic}));
  EXPECT_CALL(*rooms, GetRoomsBySectionID(1)).WillOnce(Return(std::vector{hall}));
  EXPECT_CALL(*rooms, GetRoomsBySectionID(2)).WillOnce(Return(std::vector<model::Room>{}));
  EXPECT_CALL(*rooms, GetControllerRoomXrefsByRoomID(10)).WillOnce(Return(std::vector{hallLink}));
  EXPECT_CALL(*rooms, GetControllerSectionXrefsBySectionID(1))
      .WillOnce(Return(std::vector{groundLink}));
  EXPECT_CALL(*rooms, GetControllerSectionXrefsBySectionID(2))
      .WillOnce(Return(std::vector<model::ControllerSectionXref>{}));
  Answer a = Call("GET", "/api/v1/section");
  ASSERT_EQ(a.status, 200);
  // Compared as text, not parsed, so key order and the closing newline are checked too.
  EXPECT_EQ(
      a.body,
      R"([{"id":1,"name":"Ground floor","isLocal":true,"isDefault":true,)"
      R"("rooms":[{"id":10,"name":"Hall","sectionId":1,"isLocal":true,"isDefault":false,"controllers":[{"controllerId":4,"controllerRoomId":77}]}],)"
      R"("controllers":[{"controllerId":4,"controllerSectionId":5}]},)"
      R"({"id":2,"name":"Attic","isLocal":false,"isDefault":false,"rooms":[],"controllers":[]}])"
      "\n");
}

// Each of the first four requests fails one service call later than the one before: sections,
// rooms, room links, section links. WillOnce gives the failure and WillRepeatedly then lets the
// later requests pass that point.
TEST_F(RoomRoutesTest, SectionReadFailuresSayWhatFailed) {
  model::Section ground{1, "Ground floor", true, true};
  model::Room hall{10, "Hall", 1, true, false};
  EXPECT_CALL(*rooms, GetSections())
      .WillOnce(Return(tl::unexpected(Error("store down"))))
      .WillRepeatedly(Return(std::vector{ground}));
  EXPECT_EQ(Call("GET", "/api/v1/section").Json()["error"], "cannot get sections: store down");

  EXPECT_CALL(*rooms, GetRoomsBySectionID(1))
      .WillOnce(Return(tl::unexpected(Error("store down"))))
      .WillRepeatedly(Return(std::vector{hall}));
  EXPECT_EQ(Call("GET", "/api/v1/section").Json()["error"],
            "cannot get rooms for section 1: store down");

  EXPECT_CALL(*rooms, GetControllerRoomXrefsByRoomID(10))
      .WillOnce(Return(tl::unexpected(Error("store down"))))
      .WillRepeatedly(Return(std::vector<model::ControllerRoomXref>{}));
  Answer a = Call("GET", "/api/v1/section");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Json()["error"], "cannot get room-controller xrefs for room 10: store down");

  EXPECT_CALL(*rooms, GetControllerSectionXrefsBySectionID(1))
      .WillOnce(Return(tl::unexpected(Error("store down"))));
  EXPECT_EQ(Call("GET", "/api/v1/section").Json()["error"],
            "cannot get room-controller xrefs for section 1: store down");

  // gMock tries the newest matching expectation first, so this one takes over from the repeating
  // answer above. An empty list is a success and gives [].
  EXPECT_CALL(*rooms, GetSections()).WillOnce(Return(std::vector<model::Section>{}));
  EXPECT_EQ(Call("GET", "/api/v1/section").body, "[]\n");
}

TEST_F(RoomRoutesTest, SectionAndRoomChanges) {
  EXPECT_CALL(*rooms, AddSection(std::string("Garden"), true)).WillOnce(Return(3));
  Answer added = Call("POST", "/api/v1/section", R"({"name":"Garden","isLocal":true})");
  EXPECT_EQ(added.status, 201);
  // A change answers {} without a newline, while the list ends in one, and the new id 3 does not
  // appear.
  EXPECT_EQ(added.body, "{}");

  // The wildcard lets the struct through and the lambda checks its fields one by one.
  EXPECT_CALL(*rooms, UpdateSection(7, _)).WillOnce([](int32_t, const model::Section& s) {
    EXPECT_EQ(s.Name, "Cellar");
    // isLocal is missing from the body below, so the decoded default arrives.
    EXPECT_FALSE(s.IsLocal);
    return ok();
  });
  EXPECT_EQ(Call("PUT", "/api/v1/section/7", R"({"name":"Cellar"})").status, 201);
  EXPECT_CALL(*rooms, RemoveSection(7)).WillOnce(Return(ok()));
  EXPECT_EQ(Call("DELETE", "/api/v1/section/7").body, "{}");

  EXPECT_CALL(*rooms, AddRoom(3, std::string("Shed"), false)).WillOnce(Return(11));
  EXPECT_EQ(Call("POST", "/api/v1/room", R"({"name":"Shed","sectionId":3})").status, 201);
  EXPECT_CALL(*rooms, UpdateRoom(7, _)).WillOnce([](int32_t, const model::Room& r) {
    EXPECT_EQ(r.Name, "Kitchen");
    EXPECT_EQ(r.SectionID, 1);
    EXPECT_TRUE(r.IsLocal);
    return ok();
  });
  Answer updated =
      Call("PUT", "/api/v1/room/7", R"({"name":"Kitchen","sectionId":1,"isLocal":true})");
  EXPECT_EQ(updated.status, 201);
  EXPECT_EQ(updated.body, "{}");
  EXPECT_CALL(*rooms, RemoveRoom(7)).WillOnce(Return(ok()));
  Answer removed = Call("DELETE", "/api/v1/room/7");
  EXPECT_EQ(removed.status, 200);

  EXPECT_CALL(*rooms, RemoveRoom(8)).WillOnce(Return(tl::unexpected(Error("store down"))));
  EXPECT_EQ(Call("DELETE", "/api/v1/room/8").status, 500);
  EXPECT_CALL(*rooms, AddSection(_, _)).WillOnce(Return(tl::unexpected(Error("store down"))));
  // {} decodes to an empty name and false and does reach AddSection, so the answer is 500 and not
  // 400.
  EXPECT_EQ(Call("POST", "/api/v1/section", "{}").status, 500);
}

TEST_F(RoomRoutesTest, BadInputNeverReachesTheService) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  // The 404 rows miss the digits-only pattern and the 405 row finds a path without GET. The 400
  // rows come from the handler: an id above 2147483647, a wrong JSON type, broken JSON, or an
  // array where an object is needed.
  const Case cases[] = {
      {"DELETE", "/api/v1/section/abc", "", 404},
      {"PUT", "/api/v1/room/7a", "{}", 404},
      {"PUT", "/api/v1/room/99999999999", "{}", 400},
      {"DELETE", "/api/v1/section/99999999999", "", 400},
      {"POST", "/api/v1/section", R"({"name":1})", 400},
      {"POST", "/api/v1/section", "{", 400},
      {"POST", "/api/v1/room", R"({"sectionId":"3"})", 400},
      {"PUT", "/api/v1/room/7", R"({"isLocal":"yes"})", 400},
      {"PUT", "/api/v1/section/7", "[]", 400},
      {"GET", "/api/v1/room", "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    EXPECT_EQ(Call(c.method, c.target, c.body).status, c.status);
  }
  // The empty fourth argument replaces the accepted default, and the request ends before
  // GetSections.
  EXPECT_EQ(harness->Call("GET", "/api/v1/section", "", "").status, 401);
}

TEST_F(RoomRoutesTest, GatewaySettings) {
  model::ZorianConfiguration stored;
  stored.Name = "Gateway & co";
  stored.LogLevel = 4;
  stored.RecordLogLevel = 3;
  stored.UpdateLevel = "release";
  stored.WizardDone = true;
  stored.WizardStep = 6;
  EXPECT_CALL(*configuration, GetZorianConfiguration()).WillOnce(Return(stored));
  Answer a = Call("GET", "/api/v1/configuration/zorian");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"name":"Gateway \u0026 co","logLevel":4,"recordLogLevel":3,"wizardDone":true,"wizardStep":6,"updateLevel":"release"})"
      "\n");
  // A missing row is not told apart from other errors: 500.
  EXPECT_CALL(*configuration, GetZorianConfiguration())
      .WillOnce(Return(tl::unexpected(Error("sql: no rows in result set"))));
  EXPECT_EQ(Call("GET", "/api/v1/configuration/zorian").status, 500);

  EXPECT_CALL(*configuration, UpdateZorianConfiguration(_))
      .WillOnce([](const model::ZorianConfiguration& c) {
        EXPECT_EQ(c.Name, "Home");
        EXPECT_EQ(c.LogLevel, 2);
        EXPECT_EQ(c.UpdateLevel, "nightly");
        EXPECT_FALSE(c.WizardDone);
        return ok();
      });
  Answer put = Call("PUT", "/api/v1/configuration/zorian",
                    R"({"name":"Home","logLevel":2,"updateLevel":"nightly"})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{}");
  // Unusable bodies give 500 on this route, unlike the 400 of sections and rooms. The expectation
  // above is used up by then, so a call to the service would fail the test.
  for (const char* body : {"not json", R"({"logLevel":"2"})", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call("PUT", "/api/v1/configuration/zorian", body).status, 500);
  }
  EXPECT_CALL(*configuration, UpdateZorianConfiguration(_))
      .WillOnce(Return(tl::unexpected(Error("store down"))));
  // {} decodes, so this 500 comes from the service.
  EXPECT_EQ(Call("PUT", "/api/v1/configuration/zorian", "{}").status, 500);
}

}  // namespace
}  // namespace zorian::httphandler
