#pragma once
// A router shaped like the daemon's (local tree, open /public group, the
// token-checked /api/v1 group), served in-process: tests send requests to
// it without a socket.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/httpserver/middleware.h"
#include "core/pkg/httpserver/router.h"
#include "test/support/fake_tokens.h"

namespace zorian::httphandler::testsupport {

// "admin-token" names the admin anna, "user-token" the plain user bob.
inline std::shared_ptr<zorian::testing::FakeTokens> AdminAndUserTokens() {
  return std::make_shared<zorian::testing::FakeTokens>(
      zorian::testing::FakeTokens::Users{{"admin-token", "anna"}, {"user-token", "bob"}},
      zorian::testing::FakeTokens::Names{"anna"});
}

// A multipart/form-data body; parts with a file name are file parts.
struct FormPart {
  std::string name;
  std::string data;
  std::string fileName;
};
inline const char* kFormBoundary = "zorianFormBoundary7MA4YWxk";
inline std::string FormContentType() {
  return std::string("multipart/form-data; boundary=") + kFormBoundary;
}
inline std::string FormBody(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kFormBoundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.fileName.empty())
      out += "; filename=\"" + p.fileName + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  out += std::string("--") + kFormBoundary + "--\r\n";
  return out;
}

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;  // without the line break that ends JSON answers
  nlohmann::ordered_json Json() const { return nlohmann::ordered_json::parse(body); }
};

class RouteHarness {
 public:
  RouteHarness() : tokens_(AdminAndUserTokens()) {
    router_.Use(http::StripSlashes());
    router_.Use(http::LoopbackOnlyUnder("/com/v1"));
    local_ = &router_.Route("/com/v1");
    auto& api = router_.Route("/api/v1");
    public_ = &api.Route("/public");
    guarded_ = &api.Group();
    guarded_->Use(http::VerifyJWTTokenFactory(tokens_));
  }

  http::RouteGroup& Local() { return *local_; }
  http::RouteGroup& Public() { return *public_; }
  http::RouteGroup& Guarded() { return *guarded_; }
  std::shared_ptr<zorian::testing::FakeTokens> Tokens() { return tokens_; }
  void Finish() { ASSERT_TRUE(router_.Finish()); }

  // token "" sends no Authorization header. `spill`: the body arrives in an
  // unlinked temporary file, as the server hands over large uploads.
  Answer Send(const std::string& method, const std::string& path, std::string body = "",
              const std::string& token = "admin-token",
              const std::string& contentType = "application/json",
              const std::string& peer = "127.0.0.1", bool spill = false) {
    http::Request request;
    request.method = method;
    request.target = path;
    request.path = path;
    request.protocol = "HTTP/1.1";
    request.peerAddress = peer;
    if (!token.empty()) request.headers.Set("Authorization", "Bearer " + token);
    if (!contentType.empty()) request.headers.Set("Content-Type", contentType);
    if (spill) {
      char name[] = "/tmp/zorian-route-body-XXXXXX";
      int fd = mkstemp(name);
      EXPECT_GE(fd, 0);
      unlink(name);
      EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
      request.bodyFile = std::make_shared<http::BodyFile>(fd, body.size());
    } else {
      request.body = std::move(body);
    }
    http::Response response;
    router_.Serve(request, response);
    std::string text = response.BodyText();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return Answer{response.status == 0 ? 200 : response.status, response.headers, std::move(text)};
  }

 private:
  http::Router router_;
  std::shared_ptr<zorian::testing::FakeTokens> tokens_;
  http::RouteGroup* local_ = nullptr;
  http::RouteGroup* public_ = nullptr;
  http::RouteGroup* guarded_ = nullptr;
};

}  // namespace zorian::httphandler::testsupport
