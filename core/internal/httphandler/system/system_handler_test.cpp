/*
 * Sends requests through the real route table to a mocked system service and checks status codes,
 * exact JSON text and who may call what. The fixture registers the routes on a harness, whose
 * groups stand for the local, public and token-checked trees; a test then sets what the mock
 * answers and sends a request. Bodies are mostly compared as strings, so a change of key order
 * fails as surely as a changed value. Expected call counts on the mock show whether a refused
 * request stopped before the service.
 */
#include "core/internal/httphandler/system/system_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/httphandler/route_test_harness.h"
#include "core/pkg/errors/shared_errors.h"
#include "test/mocks/mock_system_service.h"

namespace zorian::httphandler {
namespace {

using ::testing::NiceMock;
using ::testing::Return;
using testsupport::RouteHarness;

class SystemRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tokens() serves as the admin checker here, so user-token and admin-token differ in role on
    // the guarded routes.
    RegisterSystemRoutes(harness_.Local(), harness_.Public(), harness_.Guarded(), *system_,
                         harness_.Tokens());
    // Called once the routes are in place and before the first request is sent.
    harness_.Finish();
  }

  // The three ports reappear inside SessionID, but the handler copies that text and does not build
  // it, so changing a port here leaves the ID as it is.
  service::SupportSession Session() {
    service::SupportSession s;
    s.Active = true;
    s.PID = 4242;
    s.SSHPort = 40022;
    s.HTTPPort = 40080;
    s.MysqlPort = 43306;
    s.SessionID = "A1B2C3-40022-40080-43306";
    return s;
  }

  // Declared before the harness and so destroyed after it: the routes hold a bare pointer to this
  // mock. NiceMock keeps calls without an expectation from printing warnings.
  std::shared_ptr<NiceMock<testing::MockSystemService>> system_ =
      std::make_shared<NiceMock<testing::MockSystemService>>();
  RouteHarness harness_;
};

TEST_F(SystemRoutesTest, CapabilitiesOpenAndLocalWithEmptyPolaritiesLeftOut) {
  service::SystemHardwareCapabilities caps{"05", true, "", true, "", true};
  EXPECT_CALL(*system_, GetHardwareCapabilities()).WillRepeatedly(Return(caps));
  // Both paths must give the same bytes, and the mock answers repeatedly because each pass calls
  // it once.
  for (const char* path : {"/api/v1/public/capabilities", "/com/v1/capabilities"}) {
    SCOPED_TRACE(path);
    auto answer = harness_.Send("GET", path, "", "");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(
        answer.body,
        R"({"hardwareRevision":"05","rs485ConnectorSwappable":true,"rs485TerminatorPresent":true,)"
        R"("securitySecurityChipPresent":true})");
  }
}

// The service's message has to arrive unchanged under "error", since the client has nothing else
// to tell failures apart.
TEST_F(SystemRoutesTest, CapabilitiesFailureIs500) {
  EXPECT_CALL(*system_, GetHardwareCapabilities())
      .WillOnce(Return(fail("invalid hardware revision")));
  auto answer = harness_.Send("GET", "/api/v1/public/capabilities", "", "");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.Json()["error"], "invalid hardware revision");
}

TEST_F(SystemRoutesTest, SystemInfoOpenAndGuarded) {
  service::SystemInfo info{"A1B2C3", "00:11:22:A1:B2:C3", "00:11:22:A1:B2:C4", "1.4.2", "05"};
  EXPECT_CALL(*system_, GetSystemInfo()).WillRepeatedly(Return(info));
  const char* expected =
      R"({"serialNumber":"A1B2C3","lanMac":"00:11:22:A1:B2:C3","wlanMac":"00:11:22:A1:B2:C4",)"
      R"("fwVersion":"1.4.2","hwVersion":"05"})";
  EXPECT_EQ(harness_.Send("GET", "/api/v1/public/system-info", "", "").body, expected);
  EXPECT_EQ(harness_.Send("GET", "/api/v1/configuration/info", "", "user-token").body, expected);
  // The same data is open on the public path, yet its guarded path still insists on a token.
  EXPECT_EQ(harness_.Send("GET", "/api/v1/configuration/info", "", "").status, 401);
}

TEST_F(SystemRoutesTest, StatusSendsWholeSecondsOfUptime) {
  service::SystemStatus status{12.5, 1000, 400, 600, 8000000, 2000000, std::chrono::seconds(3725)};
  // WillOnce also covers the request at the end: if the one refused with 401 reached the service,
  // the second call would break this expectation.
  EXPECT_CALL(*system_, GetSystemStatus()).WillOnce(Return(status));
  auto answer = harness_.Send("GET", "/com/v1/system/status", "", "");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"cpuUsage":12.5,"ramTotal":1000,"ramUsed":400,"ramFree":600,"hddTotal":8000000,)"
            R"("hddUsed":2000000,"uptime":3725})");
  EXPECT_EQ(harness_.Send("GET", "/api/v1/system/status", "", "").status, 401);
}

TEST_F(SystemRoutesTest, RestartAnswersEmptyObject) {
  EXPECT_CALL(*system_, RestartZorian()).Times(1);
  // The trailing slash is deliberate input: the route is registered without one and must still
  // match.
  auto answer = harness_.Send("POST", "/com/v1/system/restart/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");
}

TEST_F(SystemRoutesTest, UpdateCheckAndPerform) {
  // The repository comes first in this struct but last in the JSON, so the expected text also
  // proves that the values are not mixed up.
  service::UpdateCheckResult result{"stable", "1.5.0", "1.4.2", true};
  EXPECT_CALL(*system_, CheckForUpdates()).WillOnce(Return(result));
  auto check = harness_.Send("POST", "/api/v1/system/update/check", "", "user-token");
  EXPECT_EQ(
      check.body,
      R"({"newVersion":"1.5.0","currentVersion":"1.4.2","canUpgrade":true,"repository":"stable"})");

  // The actions are used up in order: the first request gets the failure and a 500, the second
  // gets success and "{}".
  EXPECT_CALL(*system_, PerformUpdate())
      .WillOnce(Return(fail("no need for update, new version already installed")))
      .WillOnce(Return(ok()));
  auto same = harness_.Send("POST", "/com/v1/system/update/perform");
  EXPECT_EQ(same.status, 500);
  EXPECT_EQ(same.Json()["error"], "no need for update, new version already installed");
  EXPECT_EQ(harness_.Send("POST", "/com/v1/system/update/perform").body, "{}");
}

TEST_F(SystemRoutesTest, SupportStartTwiceGivesTheSameSession) {
  // The second start yields only an error, so its body must come from GetSupportSession below.
  // Equal bodies show that the caller cannot tell which path answered.
  EXPECT_CALL(*system_, StartSupportSession())
      .WillOnce(Return(Session()))
      .WillOnce(Return(tl::unexpected(ErrSupportSessionAlreadyStarted)));
  EXPECT_CALL(*system_, GetSupportSession()).WillRepeatedly(Return(Session()));
  auto first = harness_.Send("POST", "/com/v1/system/support/start");
  auto second = harness_.Send("POST", "/com/v1/system/support/start");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(first.body,
            R"({"active":true,"pid":4242,"sshPort":40022,"httpPort":40080,"mysqlPort":43306,)"
            R"("sessionId":"A1B2C3-40022-40080-43306"})");
  EXPECT_EQ(first.body, second.body);
}

TEST_F(SystemRoutesTest, SupportStartOtherFailureIs500) {
  EXPECT_CALL(*system_, StartSupportSession()).WillOnce(Return(fail("support server unreachable")));
  // Send's default credentials pass the admin check, since this guarded route reaches the mock.
  auto answer = harness_.Send("POST", "/api/v1/system/support/start");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.Json()["error"], "support server unreachable");
}

// Guards the difference from start: a stop with nothing to stop is reported, with the shared
// error's own text.
TEST_F(SystemRoutesTest, SupportStopWithoutSession) {
  EXPECT_CALL(*system_, StopSupportSession())
      .WillOnce(Return(tl::unexpected(ErrSupportSessionNotStarted)));
  auto answer = harness_.Send("POST", "/com/v1/system/support/stop");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.Json()["error"], ErrSupportSessionNotStarted.message());
}

TEST_F(SystemRoutesTest, SupportStatusAllZeroWithoutSession) {
  // A default-constructed session stands for "none running"; every key must still be present.
  EXPECT_CALL(*system_, GetSupportSession()).WillOnce(Return(service::SupportSession{}));
  EXPECT_EQ(harness_.Send("GET", "/com/v1/system/support/status").body,
            R"({"active":false,"pid":0,"sshPort":0,"httpPort":0,"mysqlPort":0,"sessionId":""})");
}

// Factory reset and the support session replace the gateway's state or open
// it to the maker: on the user API only an admin may call them.
TEST_F(SystemRoutesTest, AdminRoleGuardsResetAndSupport) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"POST", "/api/v1/system/factory-reset"},
      {"GET", "/api/v1/system/support/status"},
      {"POST", "/api/v1/system/support/start"},
      {"POST", "/api/v1/system/support/stop"},
  };
  // A status code alone would not prove that nothing happened. Zero calls show that the refusal
  // came before the service was asked to act.
  EXPECT_CALL(*system_, PerformFactoryReset()).Times(0);
  EXPECT_CALL(*system_, StartSupportSession()).Times(0);
  EXPECT_CALL(*system_, StopSupportSession()).Times(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A 403 means the token was accepted but the role was not; the 401 below stops earlier, at the
    // token check.
    EXPECT_EQ(harness_.Send(c.method, c.path, "", "user-token").status, 403);
    EXPECT_EQ(harness_.Send(c.method, c.path, "", "").status, 401);
  }
}

TEST_F(SystemRoutesTest, FactoryResetByAdminAndLocally) {
  // One action for each tree: the admin's request takes the success, the local one the failure.
  // That the second arrives at all shows that the local tree needs no admin token.
  EXPECT_CALL(*system_, PerformFactoryReset())
      .WillOnce(Return(ok()))
      .WillOnce(Return(fail("error resetting database")));
  EXPECT_EQ(harness_.Send("POST", "/api/v1/system/factory-reset", "", "admin-token").body, "{}");
  auto failed = harness_.Send("POST", "/com/v1/system/factory-reset", "", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Json()["error"], "error resetting database");
}

TEST_F(SystemRoutesTest, LocalTreeRefusesOtherPeers) {
  EXPECT_CALL(*system_, PerformFactoryReset()).Times(0);
  // The last argument is the caller's address. A caller that is not on the gateway gets 403 even
  // though the local tree has no role check of its own.
  EXPECT_EQ(harness_.Send("POST", "/com/v1/system/factory-reset", "", "", "", "10.0.0.5").status,
            403);
}

// Stands outside the fixture because SetUp would register the routes with a working checker. The
// default credentials that pass elsewhere must fail here, as a null checker is replaced by one
// that knows no admins.
TEST(SystemRoutesWithoutAdmins, ResetRefusedWhenNoAccountStoreIsGiven) {
  RouteHarness harness;
  auto system = std::make_shared<NiceMock<testing::MockSystemService>>();
  RegisterSystemRoutes(harness.Local(), harness.Public(), harness.Guarded(), *system, nullptr);
  harness.Finish();
  EXPECT_CALL(*system, PerformFactoryReset()).Times(0);
  EXPECT_EQ(harness.Send("POST", "/api/v1/system/factory-reset").status, 403);
}

}  // namespace
}  // namespace zorian::httphandler
