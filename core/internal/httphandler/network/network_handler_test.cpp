/*
 * Drives the network routes from request to answer, mostly over the real network service with a
 * fake NetworkManager under it. The local, open and guarded groups share one service, so a change
 * posted through one group can be read back through another. Many bodies are compared as whole
 * strings, which also pins the key order and the empty fields. One case puts a mock in place of
 * the service to return an SSID with a chosen invalid byte.
 */
#include "core/internal/httphandler/network/network_handler.h"

#include <gtest/gtest.h>

#include "core/internal/httphandler/route_test_harness.h"
#include "core/internal/service/app/network/network_service_impl.h"
#include "test/fakes/networkmanager/fake_network_manager.h"
#include "test/mocks/mock_network_service.h"

namespace zorian::httphandler {
namespace {

using testsupport::RouteHarness;
using zorian::testing::FakeNetworkManager;

// The network routes over the real network service and the fake
// NetworkManager; waits of the service are skipped, delayed tasks run at once.
class NetworkRoutesTest : public ::testing::Test {
 protected:
  // The fake starts before the service is created, and the routes are registered before Finish,
  // which comes ahead of the first request. The ASSERTs matter: after a fatal failure in SetUp
  // gtest skips the test body, which would otherwise use null pointers.
  void SetUp() override {
    auto fake = FakeNetworkManager::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    service::NetworkServiceOptions options{
        .sleep = [](std::chrono::milliseconds) {},
        .runTask = [](std::function<void()> task) { task(); },
    };
    auto network = service::NewNetworkService(options);
    ASSERT_TRUE(network) << network.error().message();
    network_ = std::move(*network);
    RegisterNetworkRoutes(harness_.Local(), harness_.Public(), harness_.Guarded(), *network_);
    harness_.Finish();
  }

  // Destroyed in reverse order: the harness with its handlers first, then the service they point
  // to, then the fake.
  std::unique_ptr<FakeNetworkManager> fake_;
  std::unique_ptr<service::NetworkService> network_;
  RouteHarness harness_;
};

// Sets a static address through the guarded group and resets it through the local one, where the
// empty last argument means no token. The reset sends only the mode, and the interface must still
// be up afterwards.
TEST_F(NetworkRoutesTest, DisplayAgentResetsLanToDhcp) {
  auto set =
      harness_.Send("POST", "/api/v1/network/lan/configure",
                    R"({"isUp":true,"addressResolveMode":"static","ipAddress":"192.168.1.50",)"
                    R"("mask":"255.255.255.0","gateway":"192.168.1.1","dns":"8.8.4.4"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{}");
  EXPECT_EQ(
      harness_.Send("GET", "/api/v1/network/lan/configuration").body,
      R"({"isUp":true,"addressResolveMode":"static","ipAddress":"192.168.1.50","mask":"255.255.255.0",)"
      R"("gateway":"192.168.1.1","dns":"8.8.4.4"})");

  auto reset = harness_.Send("POST", "/com/v1/network/lan/configure",
                             R"({"addressResolveMode":"dhcp"})", "");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, "{}");
  auto config = harness_.Send("GET", "/com/v1/network/lan/configuration", "", "");
  EXPECT_EQ(config.Json()["addressResolveMode"], "dhcp");
  // The trailing slash must lead to the same route. The answer has five keys because the state,
  // unlike the configuration, has no dns.
  auto state = harness_.Send("GET", "/com/v1/network/lan/state/", "", "");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.Json().size(), 5u);
  EXPECT_EQ(state.Json()["isUp"], true);
}

// Bodies that fail to decode give 400. The last row decodes, since its mode is a string, but the
// service does not support "manual", and its refusal comes out as 500 with the service's own text.
TEST_F(NetworkRoutesTest, BadBodiesAre400ServiceRefusalsAre500) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* error;  // "" when only the status matters
  } cases[] = {
      {"/api/v1/network/lan/configure", "abc", 400, ""},
      {"/api/v1/network/lan/configure", "", 400, ""},
      {"/api/v1/network/lan/configure", R"({"isUp":"yes"})", 400, ""},
      {"/api/v1/network/lan/configure", "[1,2]", 400, ""},
      {"/api/v1/network/wlan/configure", R"({"ssid":5})", 400, ""},
      {"/api/v1/network/access-point/start-with-params", "{", 400, ""},
      {"/api/v1/network/lan/configure", R"({"addressResolveMode":"manual"})", 500,
       "unsupported address resolve mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto answer = harness_.Send("POST", c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    auto error = answer.Json();
    EXPECT_EQ(error["statusCode"], c.status);
    EXPECT_FALSE(error["error"].get<std::string>().empty());
    if (*c.error) {
      EXPECT_EQ(error["error"], c.error);
    }
  }
  // Nothing reached NetworkManager.
  EXPECT_EQ(*fake_->ActiveProfileId("eth0"), "Wired connection 1");
}

// Posts a form, reads it back, posts that answer unchanged and reads again. Both reads must be
// equal, so the password survives the round trip.
TEST_F(NetworkRoutesTest, WifiClientFormPostedBackWholeKeepsItsPassphrase) {
  auto set = harness_.Send(
      "POST", "/api/v1/network/wlan/configure",
      R"({"isUp":true,"addressResolveMode":"dhcp","ssid":"Home","password":"secret-pass-1",)"
      R"("keyManagement":"wpa-psk","unknown":1})");
  ASSERT_EQ(set.status, 200) << set.body;
  // Fields that were not sent come back as empty strings, and the key the record does not know is
  // gone.
  const std::string stored =
      R"({"isUp":true,"addressResolveMode":"dhcp","ipAddress":"","mask":"","gateway":"","dns":"",)"
      R"("ssid":"Home","password":"secret-pass-1","keyManagement":"wpa-psk"})";
  auto config = harness_.Send("GET", "/api/v1/network/wlan/configuration");
  ASSERT_EQ(config.status, 200);
  EXPECT_EQ(config.body, stored);
  // The web interface sends the form it was given back unchanged.
  auto again = harness_.Send("POST", "/api/v1/network/wlan/configure", config.body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(harness_.Send("GET", "/api/v1/network/wlan/configuration").body, stored);

  // Under dhcp the configuration keeps ipAddress empty, while the state shows the address in use.
  auto state = harness_.Send("GET", "/api/v1/network/wlan/state");
  EXPECT_EQ(
      state.body,
      R"({"isUp":true,"addressResolveMode":"dhcp","mode":"normal","ssid":"Home","ipAddress":"192.168.50.23",)"
      R"("mask":"255.255.255.0","gateway":"192.168.50.1","signalStrength":65})");

  auto off = harness_.Send("POST", "/api/v1/network/wlan/configure", R"({"isUp":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(*fake_->ActiveProfileId("wlan0"), "");
  // Again with no profile left: nothing to change.
  EXPECT_EQ(harness_.Send("POST", "/api/v1/network/wlan/configure", R"({"isUp":false})").status,
            200);
}

TEST_F(NetworkRoutesTest, ScanListsNetworksInOrder) {
  // The scan takes no input, so a body that is not JSON must not lead to a 400.
  auto scan = harness_.Send("POST", "/api/v1/network/wlan/scan", "ignored");
  ASSERT_EQ(scan.status, 200) << scan.body;
  auto networks = scan.Json()["networks"];
  ASSERT_EQ(networks.size(), 5u);
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(networks[0].dump(), R"({"ssid":"Office","signalStrength":80,"keyManagement":"none"})");
  EXPECT_EQ(networks[1]["ssid"], "Home");
}

// An SSID is whatever bytes an access point sends; a Latin-1 one still
// gives the list, with U+FFFD for the byte that is not UTF-8.
TEST(NetworkScanRoute, SsidThatIsNotUtf8StillAnswersTheList) {
  // Declared before the harness and so destroyed after it, because the handlers keep a pointer to
  // this service.
  auto network = std::make_shared<::testing::NiceMock<zorian::testing::MockNetworkService>>();
  service::NetworkWlanScan scan;
  // The byte E9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence, so it is
  // invalid at the end of the string.
  scan.Networks.push_back({.SSID = "Caf\xe9", .SignalStrength = 70, .KeyManagement = "wpa-psk"});
  scan.Networks.push_back({.SSID = "Home", .SignalStrength = 40, .KeyManagement = "none"});
  EXPECT_CALL(*network, ScanWlan()).WillOnce(::testing::Return(scan));
  RouteHarness harness;
  RegisterNetworkRoutes(harness.Local(), harness.Public(), harness.Guarded(), *network);
  harness.Finish();

  auto answer = harness.Send("POST", "/api/v1/network/wlan/scan");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"networks":[{"ssid":"Caf\ufffd","signalStrength":70,"keyManagement":"wpa-psk"},)"
            R"({"ssid":"Home","signalStrength":40,"keyManagement":"none"}]})");
}

// Takes one access point through down, started, a refused second start, stopped and a refused
// second stop. The order matters, since each step depends on the state the one before left in the
// service.
TEST_F(NetworkRoutesTest, AccessPointLifecycleAndPassphraseNeverOnTheOpenRoute) {
  auto down = harness_.Send("GET", "/com/v1/network/access-point/status", "", "");
  EXPECT_EQ(down.body, R"({"isUp":false,"ssid":"","password":""})");

  auto start = harness_.Send("POST", "/com/v1/network/access-point/start-with-params",
                             R"({"ssid":"Gateway-Setup","password":"install-me-123"})", "");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.body, "{}");
  auto again = harness_.Send("POST", "/com/v1/network/access-point/start-with-params",
                             R"({"ssid":"Gateway-Setup","password":"install-me-123"})", "");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.Json()["error"], "AP already started");

  EXPECT_EQ(harness_.Send("GET", "/com/v1/network/access-point/status", "", "").body,
            R"({"isUp":true,"ssid":"Gateway-Setup","password":"install-me-123"})");
  // Reads the same state as the requests around it; only the password differs, present as a key
  // but empty.
  EXPECT_EQ(harness_.Send("GET", "/api/v1/public/access-point-status", "", "").body,
            R"({"isUp":true,"ssid":"Gateway-Setup","password":""})");
  EXPECT_EQ(harness_.Send("GET", "/api/v1/network/access-point/status").body,
            R"({"isUp":true,"ssid":"Gateway-Setup","password":"install-me-123"})");

  EXPECT_EQ(harness_.Send("POST", "/com/v1/network/access-point/stop", "not json", "").body, "{}");
  auto stopAgain = harness_.Send("POST", "/api/v1/network/access-point/stop");
  EXPECT_EQ(stopAgain.status, 500);
  EXPECT_EQ(stopAgain.Json()["error"], "AP is not up");
}

TEST_F(NetworkRoutesTest, AccessRules) {
  // The guarded group answers 401 without a token. The local group asks for none but looks at
  // where the caller is: the last argument below stands for a caller that is not on the gateway,
  // which gives 403.
  EXPECT_EQ(harness_.Send("GET", "/api/v1/network/lan/state", "", "").status, 401);
  EXPECT_EQ(harness_.Send("GET", "/com/v1/network/lan/state", "", "", "", "192.0.2.7").status, 403);
  // The local tree has no Wi-Fi client routes.
  EXPECT_EQ(harness_.Send("POST", "/com/v1/network/wlan/scan", "", "").status, 404);
}

}  // namespace
}  // namespace zorian::httphandler
