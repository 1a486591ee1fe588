// The request rules both Fibaro clients share: which addresses may form a
// URL, path segments, the Authorization header and the status rules.

#include <gtest/gtest.h>

#include "core/internal/service/app/controllers/fibaro/fibaro_request.h"
#include "core/pkg/errors/shared_errors.h"

namespace zorian::service::fibaro {
namespace {

TEST(ControllerAddress, IPv4LiteralsAndHostNamesOnly) {
  struct Case {
    std::string address;
    bool valid;
  };
  const Case cases[] = {
      {"192.168.1.20", true},
      {"127.0.0.7", true},
      {"0.0.0.0", true},
      {"hc2", true},
      {"hc2.home.lan", true},
      {"my-hc2.local", true},
      {"a1.b2", true},
      {"", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.4.", false},
      {"01234.1.1.1", false},
      {"hc2:8080", false},
      {"user@hc2", false},
      {"hc2/api", false},
      {"hc2?x=1", false},
      {"hc2#x", false},
      {"-hc2", false},
      {"hc2-", false},
      {"hc2..lan", false},
      {".hc2", false},
      {"hc 2", false},
      {"[::1]", false},
      {"h\xc3\xa9", false},
      {std::string(64, 'a'), false},
      {std::string(63, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.valid, IsControllerAddress(c.address));
    auto url = ControllerURL(c.address, "/api/rooms");
    EXPECT_EQ(c.valid, url.has_value());
    if (url) {
      EXPECT_EQ("http://" + c.address + ":80/api/rooms", *url);
    }
  }
}

TEST(ControllerAddress, RefusalNamesTheAddress) {
  auto url = ControllerURL("hc2:81", "/api/rooms");
  ASSERT_FALSE(url);
  EXPECT_EQ("invalid controller address \"hc2:81\"", url.error().message());
}

TEST(PathSegment, EncodesEverythingButUnreserved) {
  // A percent sign is itself encoded, so "%41" becomes "%2541" and is not read as "A" at the other
  // end. Text outside ASCII is encoded byte by byte from its UTF-8 form.
  const std::pair<std::string, std::string> cases[] = {
      {"Temp_1-a.b~c", "Temp_1-a.b~c"},
      {"a/b", "a%2Fb"},
      {"..", ".."},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"%41", "%2541"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(want, PathSegment(in));
  }
}

// The colon between name and password is encoded even when one side is empty; with both empty,
// "Og==" is the colon alone.
TEST(Authorization, BasicWithColonEvenForEmptyPassword) {
  EXPECT_EQ("Basic YWRtaW46c2VjcmV0", AuthorizationHeader("admin", "secret"));
  EXPECT_EQ("Basic YWRtaW46", AuthorizationHeader("admin", ""));
  EXPECT_EQ("Basic Og==", AuthorizationHeader("", ""));
}

// Fills in a response by hand, so the status rules run without a server.
httpclient::Response answer(int code, std::string status, std::string body = "") {
  httpclient::Response r;
  r.statusCode = code;
  r.status = std::move(status);
  r.body = std::move(body);
  return r;
}

TEST(Status, ResponseErrorCarriesStatusLineAndBody) {
  auto r = answer(500, "500 Internal Server Error", "boom");
  EXPECT_EQ("response error: 500 Internal Server Error, boom", ResponseError(r).message());
  auto st = CheckStatus(r);
  ASSERT_FALSE(st);
  EXPECT_EQ("response error: 500 Internal Server Error, boom", st.error().message());
  // 299 is the last status that passes and 300 the first that fails.
  EXPECT_TRUE(CheckStatus(answer(299, "299 ")));
  EXPECT_TRUE(CheckStatus(answer(204, "204 No Content")));
  EXPECT_FALSE(CheckStatus(answer(300, "300 Multiple Choices")));
}

TEST(Status, LoginRules) {
  EXPECT_TRUE(CheckLoginStatus(answer(200, "200 OK")));
  auto unauthorized = CheckLoginStatus(answer(401, "401 Unauthorized"));
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(unauthorized.error() == ErrControllerAuthorizationError);
  // Only 401 counts as refused credentials here; 403 is reported as a connection error like 404
  // and 500.
  for (int code : {300, 403, 404, 500}) {
    SCOPED_TRACE(code);
    auto st = CheckLoginStatus(answer(code, std::to_string(code)));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error() == ErrControllerConnectionError);
  }
}

}  // namespace
}  // namespace zorian::service::fibaro
