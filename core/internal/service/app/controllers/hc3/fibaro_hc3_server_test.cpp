// The HC3 callback server against a real store (the sender check reads the
// stored controllers and their links) with the instance service mocked:
// which action runs which command, and which requests run nothing.
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/errors/shared_errors.h"
#include "test/fakes/hc3/quick_app_runtime.h"
#include "test/mocks/mock_instance_service.h"
#include "test/support/closed_port.h"

namespace zorian::service::hc3 {
namespace {

using ::testing::_;
using ::testing::AnyNumber;
using ::testing::Invoke;

constexpr const char* kLinkedHC3 = "127.0.3.201";
constexpr const char* kOtherHC3 = "127.0.3.202";
constexpr const char* kHC2 = "127.0.3.203";
constexpr const char* kStranger = "127.0.3.204";
constexpr int32_t kInstance = 5;

// Drives the router with a mocked instance service and a real store. The mock writes each command
// it receives as a line of text in calls_, so a test checks both the HTTP answer and the exact
// calls, including that there were none.
class FibaroHC3ServerTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    if (HasFatalFailure()) return;
    // The linked HC3 and an HC2 at another address command instance 5; a
    // second HC3 is linked to instance 6 only.
    int32_t linked = addController(model::controller_type::FibaroHC3, kLinkedHC3);
    int32_t other = addController(model::controller_type::FibaroHC3, kOtherHC3);
    int32_t hc2 = addController(model::controller_type::FibaroHC2, kHC2);
    // Only links are stored here. Instances 5 and 6 get no record of their own, since the handler
    // looks at nothing but the links of the ID it is given.
    ASSERT_TRUE(
        db_->UpsertControllerInstanceXref({.ControllerID = linked, .InstanceID = kInstance}));
    ASSERT_TRUE(db_->UpsertControllerInstanceXref({.ControllerID = other, .InstanceID = 6}));
    ASSERT_TRUE(db_->UpsertControllerInstanceXref({.ControllerID = hc2, .InstanceID = kInstance}));

    // With AnyNumber a test may run no command at all; the comparison with calls() decides what
    // was right. Because the mock is strict, a call to another method of the service fails the
    // test.
    EXPECT_CALL(instances_, PerformCommand(_, _, _))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](int32_t id, const std::string& command,
                                      const std::optional<std::vector<Dynamic>>& params)
                                   -> Result<std::vector<Dynamic>> {
          // "none" stands for parameters that were not given and "[]" for an empty list, so the
          // tests can see that the handler keeps the two apart.
          record(fmt::format("command {} {} {}", id, command,
                             params ? FormatV(Dynamic(Dynamic::List(*params))) : "none"));
          // The call is recorded before the failure is returned, so a failing command still
          // appears in calls().
          if (command == "broken") return fail(ErrInvalidSliderRow);
          return std::vector<Dynamic>{};
        }));
    EXPECT_CALL(instances_, PerformCommandWithSlider(_, _, _, _))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](int32_t id, const std::string& command, int32_t row,
                                      int64_t value) -> Result<std::vector<Dynamic>> {
          // The value is recorded as the service receives it, after the fraction has been dropped.
          record(fmt::format("slider {} {} row {} value {}", id, command, row, value));
          if (command == "broken") return fail(ErrInvalidSliderRow);
          return std::vector<Dynamic>{};
        }));
    router_ = NewFibaroHC3Router(instances_, *db_);
    // The tests call router_->Serve directly without a server around it, so the fixture finishes
    // the router itself.
    ASSERT_TRUE(router_->Finish());
  }

  int32_t addController(const model::ControllerType& type, const std::string& address) {
    model::Controller c;
    c.Type = type;
    c.Name = address;
    // Only the settings that belong to the type get the address; the other address is left empty.
    c.Settings.FibaroHC2.IPAddress = type == model::controller_type::FibaroHC2 ? address : "";
    c.Settings.FibaroHC3.IPAddress = type == model::controller_type::FibaroHC3 ? address : "";
    auto id = db_->AddController(c);
    EXPECT_TRUE(id) << id.error().message();
    // A failed insert is recorded as a test failure and gives 0, as this function cannot use a
    // fatal assertion.
    return id ? static_cast<int32_t>(*id) : 0;
  }

  void record(std::string call) {
    // The lock is needed by the test that runs a real server, where the mock is called on the
    // server's threads and not on the test's.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so the caller can compare it while further calls may
  // arrive.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Passes a hand-made request through the middleware and the route without a socket. The peer
  // address is simply a field here, so a test picks the sender by naming it.
  http::Response serve(const std::string& peer, const std::string& body,
                       const std::string& method = "POST", const std::string& path = "/v1/action") {
    http::Request request;
    request.method = method;
    request.target = path;
    request.path = path;
    request.routePath = path;
    request.protocol = "HTTP/1.1";
    request.body = body;
    request.peerAddress = peer;
    request.peerPort = 40000;
    http::Response response;
    router_->Serve(request, response);
    return response;
  }

  ::testing::StrictMock<zorian::testing::MockInstanceService> instances_;
  std::shared_ptr<http::Router> router_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

std::string ErrorText(const http::Response& response) {
  // The false argument turns exceptions off: text that is not JSON gives a discarded value, which
  // is no object, and the result is "". A missing "error" key gives "" as well.
  auto body = nlohmann::json::parse(response.BodyText(), nullptr, false);
  return body.is_object() ? body.value("error", "") : "";
}

// Runs each body as the linked HC3, so the sender check passes for instance 5 and the outcome
// depends on the body. The ID 4294967301 is 2^32 + 5: cut to 32 bits it would be the linked
// instance 5 and its command would run, so the case shows that the number is rejected, not
// narrowed. The two "broken" cases expect a recorded call and a 500 together, as the failure comes
// from the service and not from the decoding.
TEST_F(FibaroHC3ServerTest, ActionsRunTheirCommands) {
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string call;   // "" when nothing may run
    std::string error;  // part of the error text, for refusals
  } cases[] = {
      {"button with an empty list",
       R"({"source":"button","instanceId":5,"fibaroId":100,"rowID":2,"command":"on","params":[]})",
       204, "command 5 on []", ""},
      {"button without params uses the instance's own",
       R"({"source":"button","instanceId":5,"command":"on"})", 204, "command 5 on none", ""},
      {"button with null params",
       R"({"source":"button","instanceId":5,"command":"on","params":null})", 204,
       "command 5 on none", ""},
      {"button with values",
       R"({"source":"button","instanceId":5,"command":"on","params":[1,"x"]})", 204,
       "command 5 on [1 x]", ""},
      {"slider, rowID in the quick app's spelling",
       R"({"source":"slider","instanceId":5,"fibaroId":100,"rowID":2,"command":"setLevel","params":[42.7]})",
       204, "slider 5 setLevel row 2 value 42", ""},
      {"slider below zero drops the fraction",
       R"({"SOURCE":"slider","InstanceId":5,"rowId":1,"command":"setLevel","params":[-3.9]})", 204,
       "slider 5 setLevel row 1 value -3", ""},
      {"instance written as a whole float",
       R"({"source":"button","instanceId":5.0,"command":"on","params":[]})", 204, "command 5 on []",
       ""},
      {"slider without values", R"({"source":"slider","instanceId":5,"command":"s","params":[]})",
       500, "", "slider action without a number"},
      {"slider with a text", R"({"source":"slider","instanceId":5,"command":"s","params":["x"]})",
       500, "", "slider action without a number"},
      {"slider without params", R"({"source":"slider","instanceId":5,"command":"s"})", 500, "",
       "slider action without a number"},
      {"slider value beyond 32 bits",
       R"({"source":"slider","instanceId":5,"command":"s","params":[3000000000]})", 500, "",
       "out of range"},
      {"source with a capital", R"({"source":"Button","instanceId":5,"command":"on","params":[]})",
       500, "", "invalid action source"},
      {"no source", R"({"instanceId":5,"command":"on"})", 500, "", "invalid action source"},
      {"not JSON", "source=button", 500, "", "parse error"},
      {"not an object", "[1,2]", 500, "", "cannot unmarshal"},
      {"params not a list", R"({"source":"button","instanceId":5,"command":"on","params":{}})", 500,
       "", "cannot unmarshal"},
      {"instance beyond 32 bits",
       R"({"source":"button","instanceId":4294967301,"command":"on","params":[]})", 500, "",
       "cannot unmarshal"},
      {"instance with a fraction", R"({"source":"button","instanceId":5.5,"command":"on"})", 500,
       "", "cannot unmarshal"},
      {"failing command", R"({"source":"button","instanceId":5,"command":"broken","params":[]})",
       500, "command 5 broken []", "invalid slider row"},
      {"failing slider command",
       R"({"source":"slider","instanceId":5,"rowID":9,"command":"broken","params":[1]})", 500,
       "slider 5 broken row 9 value 1", "invalid slider row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Emptied before each case, so calls() holds only what the current body caused.
      std::lock_guard lock(mu_);
      calls_.clear();
    }
    auto response = serve(kLinkedHC3, c.body);
    EXPECT_EQ(response.status, c.status);
    // An empty call text means that no call is expected, not one call with an empty text.
    EXPECT_EQ(calls(),
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    if (c.status == 204) {
      EXPECT_EQ(response.BodyText(), "");
    } else {
      // Only a part of the message is compared, so the wording around it, such as a field path,
      // may change without breaking the case.
      EXPECT_NE(ErrorText(response).find(c.error), std::string::npos) << response.BodyText();
    }
  }
}

// Each case breaks one part of the rule: the address is unknown, the HC3 is linked elsewhere, the
// linked controller is an HC2, or the instance has no link to the sender. Instance 77 has no links
// at all and gives the same 403, not an error of its own.
TEST_F(FibaroHC3ServerTest, OnlyALinkedHC3MayCommand) {
  const std::string body = R"({"source":"button","instanceId":5,"command":"on","params":[]})";
  const struct {
    const char* name;
    std::string peer;
    std::string body;
  } cases[] = {
      {"no controller at that address", kStranger, body},
      {"a stranger's body is not even read", kStranger, "not json"},
      {"an HC3 not linked to the instance", kOtherHC3, body},
      {"an HC2 linked to the instance", kHC2, body},
      {"the linked HC3 naming another instance", kLinkedHC3,
       R"({"source":"button","instanceId":6,"command":"on","params":[]})"},
      {"an unknown instance", kLinkedHC3,
       R"({"source":"button","instanceId":77,"command":"on","params":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = serve(c.peer, c.body);
    // The stranger's "not json" also gives 403. Had the body been parsed first, the answer would
    // have been 500.
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(ErrorText(response), ErrSenderNotAllowed.message());
  }
  // Checked once after the loop, since one command from any of the cases would show up here.
  EXPECT_EQ(calls(), std::vector<std::string>{});
  // The other HC3 commands the instance it is linked to.
  EXPECT_EQ(serve(kOtherHC3, R"({"source":"button","instanceId":6,"command":"on"})").status, 204);
  // The list held nothing before this request, so the single entry comes from it. It proves that
  // kOtherHC3 was refused above for the missing link and not for its address.
  EXPECT_EQ(calls(), std::vector<std::string>{"command 6 on none"});
}

TEST_F(FibaroHC3ServerTest, OnlyPostToTheActionPath) {
  const std::string body = R"({"source":"button","instanceId":5,"command":"on","params":[]})";
  // The trailing slash is stripped before routing, so this post runs the command like the plain
  // path.
  EXPECT_EQ(serve(kLinkedHC3, body, "POST", "/v1/action/").status, 204);
  // The path exists but takes only POST, hence 405; a path without a route gives 404 further down.
  EXPECT_EQ(serve(kLinkedHC3, body, "GET", "/v1/action").status, 405);
  EXPECT_EQ(serve(kLinkedHC3, body, "PUT", "/v1/action").status, 405);
  EXPECT_EQ(serve(kLinkedHC3, body, "POST", "/v1/other").status, 404);
  // Five requests of different shapes leave one entry, from the first post; the other methods and
  // the other path ran nothing.
  EXPECT_EQ(calls(), std::vector<std::string>{"command 5 on []"});
  // The body is not JSON, so this is an error answer, and it still carries the JSON content type
  // the router sets.
  auto answered = serve(kLinkedHC3, "nope");
  EXPECT_EQ(answered.headers.Value("Content-Type"), "application/json");
}

// Goes through a real socket, so here the peer address comes from the connection and the body
// limit is applied to bytes that arrive over the network.
TEST_F(FibaroHC3ServerTest, ServesOnItsPortAndRefusesOversizeBodies) {
  config::Configuration configuration;
  configuration.FibaroHC3ListenPort = zorian::testing::ClosedPort();
  auto server = NewFibaroHC3Server(configuration, instances_, *db_);
  ASSERT_TRUE(server->Listen());
  const std::string url =
      fmt::format("http://127.0.0.1:{}/v1/action", configuration.FibaroHC3ListenPort);
  const std::vector<std::pair<std::string, std::string>> json = {
      {"Content-Type", "application/json"}};
  const std::string body = R"({"source":"button","instanceId":5,"command":"on","params":[]})";

  // The first argument is the address the request is sent from, which the server sees as the peer.
  auto ok =
      zorian::testing::SendPlainHttp(kLinkedHC3, url, "POST", json, body, std::chrono::seconds(5));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 204);

  auto stranger =
      zorian::testing::SendPlainHttp(kStranger, url, "POST", json, body, std::chrono::seconds(5));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);

  // 70 * 1024 is 71680 bytes of padding, above the limit of 65536. "pad" is an unknown key that
  // the decoder ignores, and the rest is a valid action from the linked controller, so the size
  // alone causes the 413.
  std::string large = R"({"source":"button","instanceId":5,"command":"on","pad":")" +
                      std::string(70 * 1024, 'x') + R"("})";
  auto oversize =
      zorian::testing::SendPlainHttp(kLinkedHC3, url, "POST", json, large, std::chrono::seconds(5));
  ASSERT_TRUE(oversize) << oversize.error().message();
  EXPECT_EQ(oversize->status, 413);

  auto get =
      zorian::testing::SendPlainHttp(kLinkedHC3, url, "GET", {}, "", std::chrono::seconds(5));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  // Of the four requests sent, only the first ran a command.
  EXPECT_EQ(calls(), std::vector<std::string>{"command 5 on []"});
  EXPECT_TRUE(server->Terminate());
}

// The first server keeps the port while the second tries to bind it, so Listen has to report a
// failure instead of passing it over.
TEST_F(FibaroHC3ServerTest, APortInUseIsReported) {
  config::Configuration configuration;
  configuration.FibaroHC3ListenPort = zorian::testing::ClosedPort();
  auto first = NewFibaroHC3Server(configuration, instances_, *db_);
  ASSERT_TRUE(first->Listen());
  auto second = NewFibaroHC3Server(configuration, instances_, *db_);
  EXPECT_FALSE(second->Listen());
  // Stopping a server whose Listen failed must succeed too, so an owner can call Terminate without
  // remembering how Listen ended.
  EXPECT_TRUE(second->Terminate());
  EXPECT_TRUE(first->Terminate());
}

}  // namespace
}  // namespace zorian::service::hc3
