// The fake HC3 itself: what tests of the gateway rely on it for (its
// address, Basic authorization, the stand-in quick-app API that runs the
// generated Lua, requests leaving from the controller's own address).
#include "test/fakes/hc3/fake_hc3.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/pkg/httpclient/http_client.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/server.h"

namespace zorian::testing {
namespace {

using nlohmann::json;

// Each test gets a fresh controller with default options, and so the port 80 written into call().
class FakeHC3Test : public ::testing::Test {
 protected:
  // Sends one request as the gateway would. With authorized false no credentials are attached, and
  // an empty body sends no JSON body.
  Result<httpclient::Response> call(const std::string& method, const std::string& path,
                                    const std::string& body = "", bool authorized = true) {
    httpclient::Request r;
    r.method = method;
    r.url = "http://" + hc3_.Address() + ":80" + path;
    if (authorized)
      r.basicAuth = httpclient::BasicAuth{hc3_.Options().username, hc3_.Options().password};
    if (!body.empty()) r.SetJsonBody(body);
    return client_->Do(r);
  }

  // A quick app whose main code is `code`, with one button "b" bound to
  // QuickApp:press.
  int quickApp(const std::string& code, json variables = json::array()) {
    // The record also binds a slider "s" to QuickApp:move for onChanged events. Code without one
    // of these methods can still be created, as long as the test does not fire that control.
    json record = {
        {"name", "qa"},
        {"type", "com.fibaro.genericDevice"},
        {"initialProperties",
         {{"mainFunction", code},
          {"quickAppVariables", variables},
          {"uiCallbacks",
           json::array({{{"name", "b"}, {"callback", "press"}, {"eventType", "onReleased"}},
                        {{"name", "s"}, {"callback", "move"}, {"eventType", "onChanged"}}})}}}};
    auto created = call("POST", "/api/quickApp", record.dump());
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed request
    // therefore returns 0, which is no app's ID, as IDs start at 100.
    EXPECT_TRUE(created && created->statusCode == 201);
    return created ? json::parse(created->body).value("id", 0) : 0;
  }

  FakeHC3 hc3_;
  std::unique_ptr<httpclient::Client> client_ = httpclient::NewClient();
};

TEST_F(FakeHC3Test, ListensOnItsOwnAddressInItsRange) {
  EXPECT_TRUE(hc3_.Address().starts_with("127.0.3.")) << hc3_.Address();
  // The second controller finds the first one's address taken and moves on while both are alive.
  FakeHC3 second;
  EXPECT_NE(second.Address(), hc3_.Address());
}

TEST_F(FakeHC3Test, RefusesRequestsWithoutTheAccountsAuthorization) {
  auto refused = call("GET", "/api/settings/info", "", false);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->statusCode, 401);
  auto answered = call("GET", "/api/settings/info");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->statusCode, 200);
  EXPECT_EQ(json::parse(answered->body)["serialNumber"], "HC3-00012345");
}

TEST_F(FakeHC3Test, InjectedFaultsComeBeforeTheNormalAnswer) {
  // With times = 1 the fault is used up by the first request, and the second gets the normal
  // answer. Both are recorded, hence the count of 2.
  hc3_.Inject("GET", "/api/rooms", {.status = 500, .body = "down", .times = 1});
  auto first = call("GET", "/api/rooms");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->statusCode, 500);
  EXPECT_EQ(first->body, "down");
  auto second = call("GET", "/api/rooms");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->statusCode, 200);
  EXPECT_EQ(hc3_.Requests("GET", "/api/rooms").size(), 2u);
}

TEST_F(FakeHC3Test, LuaStandInEncodesAsTheController) {
  int id = quickApp(R"lua(
function QuickApp:press(event)
  self:debug(json.encode({}))
  self:debug(json.encode({1, 2.5, "x"}))
  self:debug(json.encode({a = {b = true}}))
  self:debug(json.encode(event.values))
  self:debug(self:getVariable("n"), self:getVariable("missing") == "")
  self:debug(json.decode('{"k":[1,2]}').k[2])
  self:updateProperty("value", true)
end
)lua",
                    json::array({{{"name", "n"}, {"value", 17}}}));
  ASSERT_EQ(hc3_.StartError(id), "");
  ASSERT_TRUE(hc3_.Press(id, "b"));
  // An empty Lua table encodes as "[]", and so do the values of a button press, which carry none.
  // The number 17 and the comparison share a line because debug() joins its arguments with a
  // space, and index 2 picks the second element because Lua counts from 1.
  EXPECT_EQ(hc3_.DebugLines(id),
            (std::vector<std::string>{"[]", R"([1,2.5,"x"])", R"({"a":{"b":true}})", "[]",
                                      "17 true", "2"}));
  EXPECT_EQ(hc3_.Property(id, "value"), true);
}

TEST_F(FakeHC3Test, LuaCodeReachesNoFileOrProcess) {
  int id = quickApp(R"lua(
function QuickApp:press(event)
  self:debug(type(io), type(os), type(require), type(dofile), type(load))
end
)lua");
  ASSERT_TRUE(hc3_.Press(id, "b"));
  EXPECT_EQ(hc3_.DebugLines(id), (std::vector<std::string>{"nil nil nil nil nil"}));
}

TEST_F(FakeHC3Test, ErrorsOfTheCodeAreReported) {
  // The code does not parse, yet creation still answers 201, so the check in quickApp() holds.
  // Press() then fails although "b" is bound, because there is no runtime.
  int broken = quickApp("function QuickApp:press(event) this is not lua end");
  EXPECT_NE(hc3_.StartError(broken).find("lua:"), std::string::npos);
  EXPECT_FALSE(hc3_.Press(broken, "b"));

  // This code starts well, since error() runs only when the method is called; the Lua message must
  // come back through the returned status.
  int failing = quickApp("function QuickApp:press(event) error('boom') end");
  auto pressed = hc3_.Press(failing, "b");
  ASSERT_FALSE(pressed);
  EXPECT_NE(pressed.error().message().find("boom"), std::string::npos);
  EXPECT_FALSE(hc3_.Press(failing, "no-such-button"));
}

TEST_F(FakeHC3Test, RequestsLeaveFromTheControllersAddressAfterTheMethod) {
  // The hook runs on a server worker while the test reads these strings from its own thread, so
  // both sides lock.
  std::mutex mu;
  std::string peer, body;
  auto router = std::make_shared<http::Router>();
  router->Root().Post("/hook", [&](http::Request& request, http::Response& response) {
    std::lock_guard lock(mu);
    peer = request.peerAddress;
    body = request.body;
    response.WriteStatus(200);
    response.Write("thanks");
  });
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.loopbackExempt = false;
  auto server = http::NewHttpServer(options, router);
  ASSERT_TRUE(server->Start());

  int id = quickApp(R"lua(
function QuickApp:onInit() self.http = net.HTTPClient({timeout = 2000}) end
function QuickApp:move(event)
  self.http:request("http://127.0.0.1:)lua" +
                    std::to_string(server->Port()) + R"lua(/hook", {
    options = {method = "POST", headers = {["Content-Type"] = "application/json"},
               data = json.encode({v = event.values[1]})},
    success = function(r) self:debug("status", r.status, r.data) end,
    error = function(e) self:debug("error", e) end
  })
  self:debug("queued")
end
)lua");
  ASSERT_TRUE(hc3_.MoveSlider(id, "s", 42.7));
  // "queued" comes first because the request goes out after the method has returned. The status
  // line is there as soon as MoveSlider() returns, so the test needs no waiting.
  EXPECT_EQ(hc3_.DebugLines(id), (std::vector<std::string>{"queued", "status 200 thanks"}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(peer, hc3_.Address());
    EXPECT_EQ(body, R"({"v":42.7})");
  }
  // This value was stored by MoveSlider() itself; the Lua code never sets it.
  EXPECT_EQ(hc3_.ViewValue(id, "s", "value"), 42.7);
  (void)server->Terminate();
}

TEST_F(FakeHC3Test, UnreachableGatewayCallsTheErrorFunction) {
  int id = quickApp(R"lua(
function QuickApp:press(event)
  net.HTTPClient({timeout = 500}):request("http://127.0.0.1:1/x", {
    options = {method = "POST", data = "{}"},
    success = function(r) self:debug("unexpected") end,
    error = function(e) self:debug("failed") end
  })
end
)lua");
  // Nothing is expected to listen on port 1. The press still succeeds, because a failed request is
  // reported to the error function and not as an error of the method.
  ASSERT_TRUE(hc3_.Press(id, "b"));
  EXPECT_EQ(hc3_.DebugLines(id), (std::vector<std::string>{"failed"}));
}

}  // namespace
}  // namespace zorian::testing
