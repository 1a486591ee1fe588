// The core daemon end to end: the real binary on a simulated gateway, talked
// to over its REST API and websocket as the web interface and the
// transceiver daemons do.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "test/e2e/core_daemon_fixture.h"

namespace zorian::testing {
namespace {

class CoreDaemonE2ETest : public CoreDaemonFixture {};

TEST_F(CoreDaemonE2ETest, FirstAccountLogsInAndTheTokenOpensTheUserApi) {
  StartDaemon();
  ASSERT_TRUE(WaitHealthy());

  auto noToken = Call("GET", "/api/v1/auth/me");
  EXPECT_EQ(noToken.statusCode, 400);
  EXPECT_NE(noToken.body.find("invalid token"), std::string::npos) << noToken.body;
  EXPECT_EQ(Call("GET", "/api/v1/user").statusCode, 401);

  std::string token = Login();
  ASSERT_FALSE(token.empty());
  auto me = Call("GET", "/api/v1/auth/me", "", token);
  EXPECT_EQ(me.statusCode, 200) << me.body;
  EXPECT_NE(me.body.find("admin"), std::string::npos) << me.body;
  auto users = Call("GET", "/api/v1/user", "", token);
  EXPECT_EQ(users.statusCode, 200) << users.body;
  EXPECT_NE(users.body.find("admin"), std::string::npos) << users.body;

  nlohmann::json wrong{{"username", "admin"}, {"password", AdminPassword() + "x"}};
  auto refused = Call("POST", "/api/v1/auth/login", wrong.dump());
  EXPECT_EQ(refused.statusCode, 400);
  EXPECT_NE(refused.body.find("invalid password"), std::string::npos) << refused.body;

  EXPECT_EQ(Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace zorian::testing
