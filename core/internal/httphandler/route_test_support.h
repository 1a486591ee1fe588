#pragma once
// In-process calls through the daemon's real router (middleware, groups,
// token check, loopback rule), without sockets: each call builds a request
// as the server would and reads back the answer.

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/internal/webserver/route_map.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/httpserver/http_types.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/sharedtypes/time.h"
#include "test/support/fake_tokens.h"

namespace zorian {
// Readable values in mock failure messages.
inline void PrintTo(const Dynamic& value, std::ostream* os) {
  *os << FormatV(value) << " (" << KindName(value) << ")";
}
inline void PrintTo(const Time& value, std::ostream* os) { *os << value.FormatRFC3339(); }
}  // namespace zorian

namespace zorian::httphandler::routetest {

// "Bearer good" names the user "anna", "Bearer bob" the user "bob"; every
// other token is refused.
inline std::shared_ptr<zorian::testing::FakeTokens> UserTokens() {
  return std::make_shared<zorian::testing::FakeTokens>(
      zorian::testing::FakeTokens::Users{{"good", "anna"}, {"bob", "bob"}});
}

struct Answer {
  int status = 0;
  std::string body;
  http::Headers headers;
  nlohmann::ordered_json Json() const { return nlohmann::ordered_json::parse(body); }
};

class RouteHarness {
 public:
  explicit RouteHarness(webserver::RouterDeps deps) {
    deps.tokens = UserTokens();
    auto router = webserver::NewRouter(deps);
    if (!router) throw std::runtime_error(router.error().message());
    router_ = *router;
  }

  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& authorization = "Bearer good",
              const std::string& peer = "127.0.0.1") const {
    http::Request request;
    request.method = method;
    request.target = target;
    size_t q = target.find('?');
    request.path = target.substr(0, q);
    request.query = q == std::string::npos ? "" : target.substr(q + 1);
    request.protocol = "HTTP/1.1";
    request.headers.Add("Host", "gateway.local");
    if (!authorization.empty()) request.headers.Add("Authorization", authorization);
    if (!body.empty()) request.headers.Add("Content-Type", "application/json");
    request.body = body;
    request.peerAddress = peer;
    request.peerPort = 40000;
    request.routePath = request.path;
    http::Response response;
    router_->Serve(request, response);
    return Answer{response.status == 0 ? 200 : response.status, response.BodyText(),
                  response.headers};
  }

  const http::Router& Router() const { return *router_; }

 private:
  std::shared_ptr<http::Router> router_;
};

}  // namespace zorian::httphandler::routetest
