/*
 * Calls the sign-in, user and health routes through a RouteHarness built over mocked services, and
 * checks the answer's status and body together with the arguments that reach the service. The
 * fixture hands the mocks to the router as raw pointers and prepares look-ups of two callers:
 * anna, an admin, and bob, a plain user. Expectations are set before the call they cover, and when
 * several match, gmock tries the newest first, so a later Times(0) shuts off what an earlier line
 * allowed. Tables of cases cover the header forms, the partial updates and the refused bodies.
 */
#include "core/internal/httphandler/auth_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/httphandler/route_test_support.h"
#include "test/mocks/mock_auth_service.h"
#include "test/mocks/mock_system_service.h"
#include "test/support/captured_log.h"

namespace zorian::httphandler {
namespace {

using routetest::Answer;
using routetest::RouteHarness;
using ::testing::_;
using ::testing::Eq;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

// The `true` is the admin flag: UserReads expects role "admin" for this record and "user" for Bob.
// The "hash" field must not show up in an answer, which the whole-body comparisons there confirm.
model::User Anna() {
  return model::User{1, "anna", "Anna Admin", std::string("anna@example.com"), true, "hash"};
}
// Bob has no email, so the tests can pin that a missing address is written as "" and not as null.
model::User Bob() { return model::User{2, "bob", "Bob", std::nullopt, false, "hash"}; }

class AuthRoutesTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so the mocks already exist when their raw
  // pointers go into `deps`. The look-ups use ON_CALL because the number of times a route asks for
  // a user is not part of what these tests check.
  AuthRoutesTest() {
    webserver::RouterDeps deps;
    deps.auth = auth.get();
    deps.system = system.get();
    harness = std::make_unique<RouteHarness>(deps);
    ON_CALL(*auth, GetUserByUsername(std::string("anna"))).WillByDefault(Return(Anna()));
    ON_CALL(*auth, GetUserByUsername(std::string("bob"))).WillByDefault(Return(Bob()));
  }
  // Error answers repeat the HTTP status as "statusCode" beside "error". The 401 of the guarded
  // routes lacks that key, so GuardedRoutesRefuseBrokenAuthorization compares the body itself
  // instead of calling this.
  static void ExpectError(const Answer& a, int status, const std::string& message) {
    EXPECT_EQ(a.status, status) << a.body;
    auto j = a.Json();
    EXPECT_EQ(j["statusCode"], status);
    EXPECT_EQ(j["error"], message);
  }

  // NiceMock lets calls without an expectation pass silently, which the default look-ups of anna
  // and bob rely on.
  std::shared_ptr<NiceMock<testing::MockAuthService>> auth =
      std::make_shared<NiceMock<testing::MockAuthService>>();
  // StrictMock turns any unexpected health query into a failure, so the sign-in and user tests
  // also show that they leave this service alone.
  std::shared_ptr<StrictMock<testing::MockSystemService>> system =
      std::make_shared<StrictMock<testing::MockSystemService>>();
  // Declared after the mocks and therefore destroyed before them, so the raw pointers handed over
  // in `deps` stay valid for the harness's whole life.
  std::unique_ptr<RouteHarness> harness;
};

TEST_F(AuthRoutesTest, HealthAnswers200WithTheFlag) {
  // The two results are used in order: the local call gets true, the public one false. A third
  // query would fail the test, so the refused remote call below must be stopped before the
  // service.
  EXPECT_CALL(*system, GetSystemHealth()).WillOnce(Return(true)).WillOnce(Return(false));
  Answer local = harness->Call("GET", "/com/v1/health", "", "");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, "{\"healthy\":true}\n");
  Answer open = harness->Call("GET", "/api/v1/public/health/", "", "");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "{\"healthy\":false}\n");
  Answer remote = harness->Call("GET", "/com/v1/health", "", "", "10.0.0.5");
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.body, "");
}

TEST_F(AuthRoutesTest, Login) {
  EXPECT_CALL(*auth, Authorize(std::string("anna"), std::string("secret")))
      .WillOnce(Return(service::AuthTokenBundle{"acc", "ref"}));
  Answer a =
      harness->Call("POST", "/api/v1/auth/login", R"({"username":"anna","password":"secret"})", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"accessToken\":\"acc\",\"refreshToken\":\"ref\"}\n");

  EXPECT_CALL(*auth, Authorize(std::string("anna"), std::string("wrong")))
      .WillOnce(Return(tl::unexpected(service::ErrInvalidPassword)));
  ExpectError(
      harness->Call("POST", "/api/v1/auth/login", R"({"username":"anna","password":"wrong"})", ""),
      400, "invalid password");
  // This wildcard is newer than the two expectations above and matches first, so from here a call
  // to Authorize fails the test. The three bodies below must be refused while being read: one is
  // not JSON, one has a number as username, one is an array instead of an object.
  EXPECT_CALL(*auth, Authorize(_, _)).Times(0);
  EXPECT_EQ(harness->Call("POST", "/api/v1/auth/login", "username=anna", "").status, 400);
  EXPECT_EQ(harness->Call("POST", "/api/v1/auth/login", R"({"username":1})", "").status, 400);
  EXPECT_EQ(harness->Call("POST", "/api/v1/auth/login", "[]", "").status, 400);
}

TEST_F(AuthRoutesTest, Refresh) {
  EXPECT_CALL(*auth, RefreshAccessToken(std::string("r1")))
      .WillOnce(Return(service::AuthTokenBundle{"a2", "r2"}));
  EXPECT_EQ(harness->Call("POST", "/api/v1/auth/refresh", R"({"refreshToken":"r1"})", "").body,
            "{\"accessToken\":\"a2\",\"refreshToken\":\"r2\"}\n");
  // The service decides whether a token is a refresh token; the route passes the text on and turns
  // the refusal into a 400.
  EXPECT_CALL(*auth, RefreshAccessToken(std::string("access")))
      .WillOnce(Return(tl::unexpected(service::ErrInvalidRefreshToken)));
  ExpectError(harness->Call("POST", "/api/v1/auth/refresh", R"({"refreshToken":"access"})", ""),
              400, "invalid refresh token");
  // Calls to RefreshAccessToken with a token other than the two expected ones would fail the test,
  // so this unfinished body has to be stopped before the service.
  EXPECT_EQ(harness->Call("POST", "/api/v1/auth/refresh", "{", "").status, 400);
}

TEST_F(AuthRoutesTest, OpenTokenRoutesReadTheHeaderThemselves) {
  struct Case {
    const char* header;
    std::optional<std::string> token;  // nullopt: refused before the service
  };
  // The results match a split at single spaces where the first piece must be exactly "Bearer" and
  // the second is the token. "Bearer" alone has no second piece and is refused, "Bearer abc def"
  // yields "abc", and the double space in "Bearer  abc" yields an empty token that still reaches
  // the service.
  const Case cases[] = {
      {"", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer ", std::string("")},
      {"bearer abc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer abc", std::string("abc")},
      {"Bearer abc def", std::string("abc")},
      {"Bearer  abc", std::string("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    if (c.token) {
      // The tokens "" and "abc" occur in two rows. Each pass adds its own one-shot expectation,
      // which gmock tries before the used-up one from the earlier row.
      EXPECT_CALL(*auth, Logout(*c.token)).WillOnce(Return(ok()));
      EXPECT_CALL(*auth, GetUserFromAccessToken(*c.token)).WillOnce(Return(Bob()));
      Answer out = harness->Call("POST", "/api/v1/auth/logout", "", c.header);
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.body, "{}");
      Answer me = harness->Call("GET", "/api/v1/auth/me", "", c.header);
      EXPECT_EQ(me.status, 200);
      EXPECT_EQ(me.body,
                "{\"username\":\"bob\",\"name\":\"Bob\",\"email\":\"\",\"role\":\"user\"}\n");
    } else {
      ExpectError(harness->Call("POST", "/api/v1/auth/logout", "", c.header), 400, "invalid token");
      ExpectError(harness->Call("GET", "/api/v1/auth/me", "", c.header), 400, "invalid token");
    }
  }
  // A readable header whose token the service rejects is a 401, while an unreadable header above
  // is a 400, although both carry the same message.
  EXPECT_CALL(*auth, GetUserFromAccessToken(std::string("expired")))
      .WillOnce(Return(tl::unexpected(ErrInvalidToken)));
  ExpectError(harness->Call("GET", "/api/v1/auth/me", "", "Bearer expired"), 401, "invalid token");
}

TEST_F(AuthRoutesTest, GuardedRoutesRefuseBrokenAuthorization) {
  // The guard is stricter than the open routes: "Bearer good extra" is refused here, whereas
  // "Bearer abc def" passes there with its first word. A tab does not count as the separator.
  const char* headers[] = {"",
                           "Bearer",
                           "bearer good",
                           "Bearer  good",
                           "Bearer good extra",
                           "Basic good",
                           "Bearer refresh-token",
                           "good",
                           "Bearer\tgood"};
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    Answer a = harness->Call("GET", "/api/v1/user", "", header);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "{\"error\":\"invalid auth header\"}\n");
  }
}

TEST_F(AuthRoutesTest, UserReads) {
  // The first read gets two users and the second an empty list, which must be written as [] and
  // not null.
  EXPECT_CALL(*auth, GetUsers())
      .WillOnce(Return(std::vector{Anna(), Bob()}))
      .WillOnce(Return(std::vector<model::User>{}));
  Answer a = harness->Call("GET", "/api/v1/user");
  EXPECT_EQ(a.body,
            R"([{"username":"anna","name":"Anna Admin","email":"anna@example.com","role":"admin"},)"
            R"({"username":"bob","name":"Bob","email":"","role":"user"}])"
            "\n");
  EXPECT_EQ(harness->Call("GET", "/api/v1/user").body, "[]\n");
  EXPECT_CALL(*auth, GetUsers()).WillOnce(Return(tl::unexpected(Error("store down"))));
  ExpectError(harness->Call("GET", "/api/v1/user"), 400, "store down");

  EXPECT_EQ(harness->Call("GET", "/api/v1/user/bob").body,
            "{\"username\":\"bob\",\"name\":\"Bob\",\"email\":\"\",\"role\":\"user\"}\n");
  // Once this expectation exists, looking up another name on the mock would fail the test. Reading
  // "ghost" therefore must not look up the caller, unlike the routes that check for admin rights.
  EXPECT_CALL(*auth, GetUserByUsername(std::string("ghost")))
      .WillOnce(Return(tl::unexpected(Error("sql: no rows in result set"))));
  ExpectError(harness->Call("GET", "/api/v1/user/ghost"), 400, "sql: no rows in result set");
}

TEST_F(AuthRoutesTest, OnlyAdminsCreateAndDelete) {
  // The arguments are username, password, name, email and role. The body below has no email, so
  // the service must receive an empty string for it.
  EXPECT_CALL(*auth, CreateUser(std::string("carl"), std::string("pw"), std::string("Carl"),
                                std::string(""), std::string("admin")))
      .WillOnce(Return(ok()));
  Answer created =
      harness->Call("POST", "/api/v1/user",
                    R"({"username":"carl","password":"pw","name":"Carl","role":"admin"})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{}");

  // Bob's requests must be refused before the service is reached; a 403 sent after the change had
  // been made would fail here.
  EXPECT_CALL(*auth, CreateUser(_, _, _, _, _)).Times(0);
  EXPECT_CALL(*auth, DeleteUser(_)).Times(0);
  Answer refused = harness->Call(
      "POST", "/api/v1/user", R"({"username":"eve","password":"pw","role":"admin"})", "Bearer bob");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Json()["status"], "Forbidden");
  EXPECT_EQ(harness->Call("DELETE", "/api/v1/user/anna", "", "Bearer bob").status, 403);

  ::testing::Mock::VerifyAndClearExpectations(auth.get());
  ON_CALL(*auth, GetUserByUsername(std::string("anna"))).WillByDefault(Return(Anna()));
  // The zero-call limits were verified and dropped just above, so deletes may reach the service
  // again. The answer follows the service's result: ok() for "nobody" gives 200.
  EXPECT_CALL(*auth, DeleteUser(std::string("nobody"))).WillOnce(Return(ok()));
  EXPECT_EQ(harness->Call("DELETE", "/api/v1/user/nobody").status, 200);
  EXPECT_CALL(*auth, DeleteUser(std::string("bob")))
      .WillOnce(Return(tl::unexpected(Error("store down"))));
  ExpectError(harness->Call("DELETE", "/api/v1/user/bob"), 400, "store down");
  EXPECT_CALL(*auth, CreateUser(_, _, _, _, _))
      .WillOnce(Return(tl::unexpected(Error("duplicate entry"))));
  // A body holding just a username still reaches CreateUser; absent fields are not refused by the
  // route.
  ExpectError(harness->Call("POST", "/api/v1/user", R"({"username":"anna"})"), 400,
              "duplicate entry");
  EXPECT_EQ(harness->Call("POST", "/api/v1/user", R"({"username":["x"]})").status, 400);
}

TEST_F(AuthRoutesTest, CallerThatNoLongerExistsIsRefused) {
  // The token is still accepted, since the answer is 403 and not 401, but the caller's record
  // cannot be found. Rights thus depend on the stored user, and a failed look-up counts as a
  // refusal, even for a change to one's own name.
  EXPECT_CALL(*auth, GetUserByUsername(std::string("anna")))
      .WillRepeatedly(Return(tl::unexpected(Error("sql: no rows"))));
  EXPECT_CALL(*auth, CreateUser(_, _, _, _, _)).Times(0);
  EXPECT_CALL(*auth, UpdateUser(_, _, _, _, _, _)).Times(0);
  EXPECT_EQ(harness->Call("POST", "/api/v1/user", R"({"username":"x"})").status, 403);
  EXPECT_EQ(harness->Call("PUT", "/api/v1/user/anna", R"({"name":"A"})").status, 403);
}

TEST_F(AuthRoutesTest, UpdateTakesOnlyPresentKeys) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* caller;
    const char* target;
    const char* body;
    int status;
    // The arguments expected at UpdateUser; nullopt means that the key was absent or null and the
    // stored value stays as it is.
    Opt username, password, name, email, role;
  };
  // An empty string is a value to store, while null counts as absent. A plain user may change
  // their own password but not name a role, not even "user", the one Bob already has; "role":null
  // passes because it counts as absent.
  const Case cases[] = {
      {"anna", "bob", R"({"name":null})", 204, {}, {}, {}, {}, {}},
      {"anna", "bob", R"({"email":""})", 204, {}, {}, {}, Opt(""), {}},
      {"anna", "bob",
       R"({"username":"rob","password":"pw","name":"Rob","email":"r@x","role":"admin"})", 204,
       Opt("rob"), Opt("pw"), Opt("Rob"), Opt("r@x"), Opt("admin")},
      {"bob", "bob", R"({"password":"new"})", 204, {}, Opt("new"), {}, {}, {}},
      {"bob", "bob", R"({"password":"new","role":null})", 204, {}, Opt("new"), {}, {}, {}},
      {"bob", "bob", R"({"role":"admin"})", 403, {}, {}, {}, {}, {}},
      {"bob", "bob", R"({"role":"user"})", 403, {}, {}, {}, {}, {}},
      {"bob", "anna", R"({"password":"x"})", 403, {}, {}, {}, {}, {}},
      {"anna", "bob", R"({"name":5})", 400, {}, {}, {}, {}, {}},
      {"anna", "bob", "{", 400, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure. Expectations are verified at the end of each pass, so a missing
    // UpdateUser is reported under its row too.
    SCOPED_TRACE(std::string(c.caller) + " -> " + c.target + " " + c.body);
    if (c.status == 204) {
      EXPECT_CALL(
          *auth, UpdateUser(std::string(c.target), c.username, c.password, c.name, c.email, c.role))
          .WillOnce(Return(ok()));
    } else {
      EXPECT_CALL(*auth, UpdateUser(_, _, _, _, _, _)).Times(0);
    }
    // Translates the caller into a token: "good" signs in as anna, "bob" as bob.
    Answer a =
        harness->Call("PUT", std::string("/api/v1/user/") + c.target, c.body,
                      std::string("Bearer ") + (std::string(c.caller) == "anna" ? "good" : "bob"));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 204) {
      EXPECT_EQ(a.body, "");
    }
    ::testing::Mock::VerifyAndClearExpectations(auth.get());
    ON_CALL(*auth, GetUserByUsername(std::string("anna"))).WillByDefault(Return(Anna()));
    ON_CALL(*auth, GetUserByUsername(std::string("bob"))).WillByDefault(Return(Bob()));
  }
  EXPECT_CALL(*auth, UpdateUser(_, _, _, _, _, _))
      .WillOnce(Return(tl::unexpected(Error("sql: no rows in result set"))));
  ExpectError(harness->Call("PUT", "/api/v1/user/ghost", R"({"name":"G"})"), 400,
              "sql: no rows in result set");
}

// Bodies that the reader refuses still must not put the password or token
// they carry into the answer or the text log (the log line repeats the
// answer's message).
TEST_F(AuthRoutesTest, RefusedBodiesQuoteNoSecret) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* secret;
  };
  // Three ways to break a body right at the secret: a string cut off before its closing quote, the
  // invalid escape \q, and a number where a string belongs. A parser message that quotes the text
  // near the error, or the wrong value, would expose it.
  const Case kCases[] = {
      {"POST", "/api/v1/auth/login", R"({"username":"anna","password":"hunter2)", "hunter2"},
      {"POST", "/api/v1/auth/login", R"({"username":"anna","password":"hunter2\q"})", "hunter2"},
      {"POST", "/api/v1/auth/login", R"({"username":"anna","password":482913})", "482913"},
      {"POST", "/api/v1/auth/refresh", R"({"refreshToken":"eyJhbGciOiJIUzI1NiJ9)",
       "eyJhbGciOiJIUzI1NiJ9"},
      {"POST", "/api/v1/auth/refresh", R"({"refreshToken":731555})", "731555"},
      {"POST", "/api/v1/user", R"({"username":"carl","password":"hunter2)", "hunter2"},
      {"POST", "/api/v1/user", R"({"username":"carl","password":482913})", "482913"},
      {"PUT", "/api/v1/user/bob", R"({"password":"hunter2)", "hunter2"},
      {"PUT", "/api/v1/user/bob", R"({"password":482913})", "482913"},
  };
  // Must exist before the first call so that the log lines of the refusals land in it.
  zorian::testing::CapturedLog captured;
  EXPECT_CALL(*auth, Authorize(_, _)).Times(0);
  EXPECT_CALL(*auth, RefreshAccessToken(_)).Times(0);
  EXPECT_CALL(*auth, CreateUser(_, _, _, _, _)).Times(0);
  EXPECT_CALL(*auth, UpdateUser(_, _, _, _, _, _)).Times(0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    // The /user routes need an admin's token, or the guard would answer 401 before the body is
    // read. The std::string conversions make the comparisons look at the text; two const char*
    // would compare addresses.
    Answer a = harness->Call(c.method, c.path, c.body,
                             c.method == std::string("PUT") || c.path == std::string("/api/v1/user")
                                 ? "Bearer good"
                                 : "");
    EXPECT_EQ(a.status, 400);
    std::string message = a.Json()["error"];
    // An empty message would pass the search for the secret without proving anything.
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
  }
  const std::string logged = captured.Text();
  // Shows that the refusals really were logged; otherwise the searches below would succeed on an
  // empty text.
  EXPECT_NE(logged.find("responsehandler: error handling http request"), std::string::npos);
  for (const auto& c : kCases) EXPECT_EQ(logged.find(c.secret), std::string::npos) << c.secret;
}

}  // namespace
}  // namespace zorian::httphandler
