/*
 * Checks each middleware layer alone, without a server or sockets. Apply wraps a stub handler in
 * the layer under test, runs one request through it and returns what came out, including whether
 * the stub was reached. Most tests walk a table of cases and name the current one with
 * SCOPED_TRACE, so a failure shows which row broke. Token and role decisions come from FakeTokens.
 */
#include "core/pkg/httpserver/middleware.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/pkg/httpserver/response_writer.h"
#include "test/support/fake_tokens.h"

namespace zorian::http {
namespace {

using zorian::testing::FakeTokens;

// Holds copies taken after the run, so a test can look at changes a layer made to the request,
// such as userName, as well as at the answer. The status and body repeat what `response` holds,
// for shorter checks.
struct Outcome {
  int status;
  std::string body;
  bool reached;
  Request request;
  Response response;
};

// The request is taken by value, so one Request can serve several runs without carrying over
// changes. `reached` is set before `inner` runs and so is true even for a handler that later
// fails. An exception the layer lets through leaves Apply too, and then there is no Outcome.
Outcome Apply(const Middleware& m, Request req,
              std::function<void(Request&, Response&)> inner = nullptr) {
  bool reached = false;
  Handler h = m([&](Request& r, Response& res) {
    reached = true;
    if (inner) inner(r, res);
  });
  Response res;
  h(req, res);
  return {res.status, res.body, reached, req, res};
}

Request WithAuth(std::optional<std::string> header) {
  Request req;
  req.method = "GET";
  req.path = req.target = req.routePath = "/api/v1/system/status";
  // nullopt leaves the header out, while "" adds one with an empty value; the table tests both.
  if (header) req.headers.Add("Authorization", *header);
  return req;
}

TEST(TokenMiddleware, AuthorizationHeaderTable) {
  // The rows fail at different steps. "Bearer" alone splits into one part and "Bearer
  // good-access" into three, so neither gets to the verifier. "Bearer " and "Bearer good-refresh"
  // have the right form and are turned down by the verifier itself.
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool passes;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"valid", "Bearer good-access", true},
      {"lower-case scheme", "bearer good-access", false},
      {"scheme only", "Bearer", false},
      {"scheme and space", "Bearer ", false},
      {"two spaces", "Bearer  good-access", false},
      {"trailing space", "Bearer good-access ", false},
      {"other scheme", "Basic good-access", false},
      {"refresh token", "Bearer good-refresh", false},
      {"three parts", "Bearer good-access extra", false},
  };
  // Accepts exactly the access token "good-access" for user "anna".
  auto verifier = std::make_shared<FakeTokens>(FakeTokens::Users{{"good-access", "anna"}});
  auto middleware = VerifyJWTTokenFactory(verifier);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Apply(middleware, WithAuth(c.header));
    EXPECT_EQ(out.reached, c.passes);
    if (c.passes) {
      EXPECT_EQ(out.request.userName, "anna");
    } else {
      EXPECT_EQ(out.status, 401);
      // The newline at the end is part of the body that the layer writes.
      EXPECT_EQ(out.body, "{\"error\":\"invalid auth header\"}\n");
    }
  }
}

TEST(LoopbackOnly, PeerTable) {
  struct Case {
    std::string peer;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.9.9", true},
      {"192.168.1.20", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"128.0.0.1", false},
      {"::ffff:192.168.1.2", false},
      {"::2", false},
      {"fe80::1", false},
      {"::", false},
      {"", false},
      {"localhost", false},
      {"127.0.0.1:80", false},
      {"::1%lo", false},
      {"::ffff:128.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    // The address function is checked on its own first, so a failure shows whether the rule or the
    // layer around it is wrong.
    EXPECT_EQ(IsLoopbackAddress(c.peer), c.loopback);
    Request req;
    req.peerAddress = c.peer;
    auto out = Apply(LoopbackOnly(), req);
    EXPECT_EQ(out.reached, c.loopback);
    if (!c.loopback) {
      EXPECT_EQ(out.status, 403);
      EXPECT_EQ(out.body, "");
    }
  }
}

TEST(LoopbackOnlyUnder, PathTable) {
  // "/%63om/v1/health" and "/com/v%31/x" decode to guarded paths. "/com/v10/health" shares only
  // leading characters with the prefix, "/com" has too few segments, and "//com/v1" begins with an
  // empty segment, so none of these three is guarded.
  struct Case {
    std::string path;
    bool guarded;
  } cases[] = {
      {"/com/v1", true},     {"/com/v1/health", true},
      {"/com/v1/", true},    {"/%63om/v1/health", true},
      {"/com/v%31/x", true}, {"/com/v10/health", false},
      {"/com", false},       {"/api/v1/com/v1", false},
      {"/comx/v1", false},   {"//com/v1", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    // routePath is filled in by hand, as no StripSlashes layer runs here.
    req.path = req.routePath = c.path;
    req.peerAddress = "192.168.1.20";
    auto far = Apply(LoopbackOnlyUnder("/com/v1"), req);
    EXPECT_EQ(far.reached, !c.guarded);
    if (c.guarded) {
      EXPECT_EQ(far.status, 403);
    }
    // The same path from a loopback peer must pass whether it is guarded or not.
    req.peerAddress = "127.0.0.1";
    EXPECT_TRUE(Apply(LoopbackOnlyUnder("/com/v1"), req).reached);
  }
}

TEST(Recoverer, FaultBecomes500AndReplacesPartialAnswer) {
  // The handler writes a status and half a body before it throws, so both must be gone from the
  // answer.
  auto out = Apply(Recoverer(), Request{}, [](Request&, Response& res) {
    res.WriteStatus(200);
    res.Write("half");
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.body, "");

  // An int is not a std::exception, so this goes through the catch-all branch, and a custom body
  // is used as given.
  auto custom = Apply(Recoverer("{\"error\":\"Internal Server Error\"}"), Request{},
                      [](Request&, Response&) { throw 42; });
  EXPECT_EQ(custom.status, 500);
  EXPECT_EQ(custom.body, "{\"error\":\"Internal Server Error\"}");
}

TEST(SetJSONHeaders, KeepsAnExistingContentType) {
  // With no inner handler, the answer shows just what the layer itself sets.
  auto out = Apply(SetJSONHeaders(), Request{});
  EXPECT_EQ(out.response.headers.Value("Content-Type"), "application/json");
  EXPECT_EQ(out.response.headers.Value("Accept"), "application/json");

  // A later layer (file download) may replace it.
  auto later = Apply(SetJSONHeaders(), Request{},
                     [](Request&, Response& res) { res.headers.Set("Content-Type", "image/png"); });
  EXPECT_EQ(later.response.headers.Value("Content-Type"), "image/png");
}

TEST(Cors, PreflightAndActualRequests) {
  // An empty expected value means that the header must not be sent. The refused preflights
  // therefore expect all five to be empty and still get 200, since the layer answers them itself.
  // The first row sends "put" and expects "PUT", while the header names come back in the spelling
  // sent.
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool reached;
    std::string allowOrigin, allowMethods, allowHeaders, maxAge, expose;
  } cases[] = {
      {"preflight",
       "OPTIONS",
       {{"Origin", "http://ui"},
        {"Access-Control-Request-Method", "put"},
        {"Access-Control-Request-Headers", "authorization, content-type"}},
       false,
       "*",
       "PUT",
       "authorization, content-type",
       "300",
       ""},
      {"preflight without origin",
       "OPTIONS",
       {{"Access-Control-Request-Method", "GET"}},
       false,
       "",
       "",
       "",
       "",
       ""},
      {"preflight with a method not allowed",
       "OPTIONS",
       {{"Origin", "http://ui"}, {"Access-Control-Request-Method", "PATCH"}},
       false,
       "",
       "",
       "",
       "",
       ""},
      {"preflight with a header not allowed",
       "OPTIONS",
       {{"Origin", "http://ui"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "X-Evil"}},
       false,
       "",
       "",
       "",
       "",
       ""},
      {"plain OPTIONS is routed",
       "OPTIONS",
       {{"Origin", "http://ui"}},
       true,
       "*",
       "",
       "",
       "",
       "Link, Content-Disposition"},
      {"actual request",
       "GET",
       {{"Origin", "http://ui"}},
       true,
       "*",
       "",
       "",
       "",
       "Link, Content-Disposition"},
      {"no origin", "GET", {}, true, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    auto out = Apply(Cors(), req);
    EXPECT_EQ(out.reached, c.reached);
    if (!c.reached) {
      EXPECT_EQ(out.status, 200);
    }
    const auto& h = out.response.headers;
    EXPECT_EQ(h.Value("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(h.Value("Access-Control-Allow-Methods"), c.allowMethods);
    EXPECT_EQ(h.Value("Access-Control-Allow-Headers"), c.allowHeaders);
    EXPECT_EQ(h.Value("Access-Control-Max-Age"), c.maxAge);
    EXPECT_EQ(h.Value("Access-Control-Expose-Headers"), c.expose);
    // Browsers reject a credentialed answer whose allowed origin is "*", so the two must not
    // appear together.
    EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials"));
  }
}

TEST(RequestLogger, OneLinePerRequestAlsoOnFault) {
  std::vector<std::string> lines;
  // The sink copies the line, because the view it receives is valid only during the call.
  auto logger = RequestLogger([&](std::string_view line) { lines.emplace_back(line); });
  Request req;
  req.method = "GET";
  req.target = "/api/v1/instance?x=1";
  req.protocol = "HTTP/1.1";
  req.headers.Add("Host", "gw:9999");
  req.peerAddress = "10.0.0.5";
  req.peerPort = 51234;
  Apply(logger, req, [](Request&, Response& res) {
    res.WriteStatus(201);
    res.Write("{}");
  });
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix. The duration after "in " differs from run to run and
  // is left out. "2B" is the length of "{}".
  EXPECT_EQ(
      lines[0].rfind(
          "\"GET http://gw:9999/api/v1/instance?x=1 HTTP/1.1\" from 10.0.0.5:51234 - 201 2B in ",
          0),
      0u)
      << lines[0];

  // No recovery layer is present, so the exception must come out of Apply, and the line has to be
  // written while it unwinds.
  EXPECT_THROW(Apply(logger, req, [](Request&, Response&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  // ASSERT stops the test here, before lines[1] could be read out of range.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" - 500 0B in "), std::string::npos) << lines[1];
}

TEST(RequireAdmin, RoleTable) {
  // The empty user is refused before the checker is asked. "anna" is known but no admin, and
  // "gone" makes the lookup itself fail, so its error text replaces the usual one.
  struct Case {
    std::string user;
    bool passes;
    std::string error;
  } cases[] = {
      {"root", true, ""},
      {"anna", false, "admin role required"},
      {"", false, "admin role required"},
      {"gone", false, "sql: no rows in result set"},
  };
  // "root" is an admin; the role of "gone" cannot be told.
  auto admins = std::make_shared<FakeTokens>(FakeTokens::Users{}, FakeTokens::Names{"root"});
  admins->unknownUsers = {"gone"};
  auto middleware = RequireAdmin(admins);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Request req;
    req.userName = c.user;
    auto out = Apply(middleware, req);
    EXPECT_EQ(out.reached, c.passes);
    if (!c.passes) {
      EXPECT_EQ(out.status, 403);
      EXPECT_EQ(out.body,
                "{\"statusCode\":403,\"status\":\"Forbidden\",\"error\":\"" + c.error + "\"}\n");
    }
  }
}

}  // namespace
}  // namespace zorian::http
