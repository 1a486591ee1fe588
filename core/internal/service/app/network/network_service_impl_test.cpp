/*
 * Drives the network service against a fake NetworkManager over D-Bus and checks both ends: what
 * the service returns, and what the fake then holds as profiles, active connections, checkpoints
 * and call counts. The fixture starts a fake first and then builds the service, which connects to
 * the bus while it is being built. Waits are recorded instead of slept and delayed tasks run
 * inline, so a re-activation is over when the configuring call returns. A second service built on
 * the same fake plays the daemon after a restart: NetworkManager's state survives, the service's
 * own memory does not. The last two tests skip the fixture to cover a missing bus and an absent
 * NetworkManager.
 */
#include "core/internal/service/app/network/network_service_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "core/internal/service/app/network/network_conversions.h"
#include "test/fakes/networkmanager/fake_network_manager.h"
#include "test/support/captured_log.h"

namespace zorian::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zorian::testing::CapturedLog;
using zorian::testing::FakeNetworkManager;

// Serves both as the object path for a direct proxy and as the key for call counts, which the fake
// keeps per object path and method.
constexpr const char* kNm = "/org/freedesktop/NetworkManager";
// The fake ends a device path with the interface name, where a real NetworkManager uses a number;
// that is why the path can be a constant here.
constexpr const char* kWlan0 = "/org/freedesktop/NetworkManager/Devices/wlan0";

class NetworkServiceTest : public ::testing::Test {
 protected:
  // The ASSERT leaves SetUp early when the fake cannot start, and GoogleTest then skips the test
  // body, so tests may use `fake_` without checking it.
  void SetUp() override {
    auto fake = FakeNetworkManager::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    service_ = newService();
  }

  // A service as the daemon builds it; waits are recorded, delayed tasks run at once.
  std::unique_ptr<NetworkService> newService() {
    // The sleep callback captures the fixture, so a service built here must not be used after the
    // fixture is gone. Because a delayed task runs inside the service call that started it, its
    // effects and its log lines are there as soon as that call returns.
    NetworkServiceOptions options{
        .sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); },
        .runTask = [](std::function<void()> task) { task(); },
    };
    auto service = NewNetworkService(options);
    // EXPECT is used because ASSERT expands to a plain `return;`, which does not compile in a
    // function that returns a value. The same holds for the two helpers below.
    EXPECT_TRUE(service);
    return std::move(*service);
  }

  // Keeps duplicates: two profiles may share an id, and the tests count the entries to notice a
  // second one.
  std::vector<std::string> profileIds() {
    std::vector<std::string> ids;
    auto profiles = fake_->Profiles();
    EXPECT_TRUE(profiles);
    for (const auto& p : *profiles) ids.push_back(*fake_->ProfileId(p));
    return ids;
  }

  // Returns the object path of the first profile with this id, or an empty string when there is
  // none, so comparing with "" tests for absence.
  std::string profileWithId(const std::string& id) {
    auto profiles = fake_->Profiles();
    EXPECT_TRUE(profiles);
    for (const auto& p : *profiles) {
      if (*fake_->ProfileId(p) == id) return p;
    }
    return {};
  }

  // Declared before `service_` so that it is destroyed after it; the service's bus connection ends
  // while the fake still exists.
  std::unique_ptr<FakeNetworkManager> fake_;
  std::unique_ptr<NetworkService> service_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Leaves IsUp unset: ConfigureLan accepts the request without it, and the read-back reports it
// from the connection. Other tests copy this value and change one field.
const NetworkLanConfig kStaticLan{.AddressResolveMode = "static",
                                  .IPAddress = "192.168.1.50",
                                  .Mask = "255.255.255.0",
                                  .Gateway = "192.168.1.1",
                                  .DNS = "8.8.4.4"};

TEST_F(NetworkServiceTest, LanRoundTripStaticThenDhcp) {
  ASSERT_TRUE(service_->ConfigureLan(kStaticLan));
  auto config = service_->GetLanConfiguration();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(*config, (NetworkLanConfig{.IsUp = true,
                                       .AddressResolveMode = "static",
                                       .IPAddress = "192.168.1.50",
                                       .Mask = "255.255.255.0",
                                       .Gateway = "192.168.1.1",
                                       .DNS = "8.8.4.4"}));
  EXPECT_EQ(*fake_->ActiveProfileId("eth0"), "zoRIAN-Wired");
  // Contains, not ElementsAre: what matters is that the re-activation asked for its five-second
  // delay, not that it was the sole wait.
  EXPECT_THAT(sleeps_, ::testing::Contains(std::chrono::milliseconds(5000)));

  // Looks at the profile in the fake as well, because an error made the same way when writing and
  // when reading would cancel out in the service's own answer.
  auto stored = fake_->StoredProfile(profileWithId("zoRIAN-Wired"));
  ASSERT_TRUE(stored);
  auto dns = (*stored)["ipv4"]["dns"].get<std::vector<uint32_t>>();
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(network::formatIPv4(network::int2ip(dns[0])), "8.8.4.4");
  EXPECT_EQ((*stored)["ipv6"]["method"].get<std::string>(), "ignore");

  auto state = service_->GetLanState();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (NetworkLanState{.IsUp = true,
                                     .AddressResolveMode = "static",
                                     .IPAddress = "192.168.1.50",
                                     .Mask = "255.255.255.0",
                                     .Gateway = "192.168.1.1"}));

  // The lease has to be set before the switch, since the re-activation inside ConfigureLan is what
  // picks it up. Afterwards the configuration shows just the mode, with empty addresses, while the
  // state shows the live lease: prefix 16 becomes mask 255.255.0.0.
  ASSERT_TRUE(fake_->SetDhcpLease("eth0", "10.1.2.3", 16, "10.1.0.1"));
  ASSERT_TRUE(service_->ConfigureLan({.AddressResolveMode = "dhcp"}));
  config = service_->GetLanConfiguration();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (NetworkLanConfig{.IsUp = true, .AddressResolveMode = "dhcp"}));
  state = service_->GetLanState();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (NetworkLanState{.IsUp = true,
                                     .AddressResolveMode = "dhcp",
                                     .IPAddress = "10.1.2.3",
                                     .Mask = "255.255.0.0",
                                     .Gateway = "10.1.0.1"}));
}

// The second request must overwrite the DNS list; appending to it would leave two entries and fail
// the size check.
TEST_F(NetworkServiceTest, LanSecondStaticConfigurationReplacesTheDns) {
  ASSERT_TRUE(service_->ConfigureLan(kStaticLan));
  auto request = kStaticLan;
  request.DNS = "192.168.1.10";
  ASSERT_TRUE(service_->ConfigureLan(request));
  auto config = service_->GetLanConfiguration();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->DNS, "192.168.1.10");
  auto stored = fake_->StoredProfile(profileWithId("zoRIAN-Wired"));
  ASSERT_TRUE(stored);
  auto dns = (*stored)["ipv4"]["dns"].get<std::vector<uint32_t>>();
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(dns[0] & 0xff, 192u);
  EXPECT_EQ(dns[0] >> 24, 10u);
}

TEST_F(NetworkServiceTest, LanNonContiguousMaskWritesPrefixZero) {
  auto request = kStaticLan;
  request.Mask = "255.0.255.0";
  ASSERT_TRUE(service_->ConfigureLan(request));
  auto stored = fake_->StoredProfile(profileWithId("zoRIAN-Wired"));
  ASSERT_TRUE(stored);
  auto data =
      (*stored)["ipv4"]["address-data"].get<std::vector<std::map<std::string, sdbus::Variant>>>();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["prefix"].get<uint32_t>(), 0u);
}

// The mode is compared with the known ones, so an empty mode is refused like "bootp" and does not
// fall back to dhcp. The mask and DNS messages carry the offending text, which tells the caller
// which field to correct.
TEST_F(NetworkServiceTest, LanBadRequestsChangeNothing) {
  struct Case {
    const char* name;
    NetworkLanConfig config;
    const char* error;
  } cases[] = {
      {"mode", {.AddressResolveMode = "bootp"}, "unsupported address resolve mode"},
      {"empty mode", {}, "unsupported address resolve mode"},
      {"mask",
       {.AddressResolveMode = "static",
        .IPAddress = "1.2.3.4",
        .Mask = "255.255.0",
        .DNS = "1.1.1.1"},
       "invalid network mask: 255.255.0"},
      {"dns",
       {.AddressResolveMode = "static",
        .IPAddress = "1.2.3.4",
        .Mask = "255.0.0.0",
        .DNS = "dns.example"},
       "invalid DNS address: dns.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = service_->ConfigureLan(c.config);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(*fake_->ActiveProfileId("eth0"), "Wired connection 1");
  // With no device lookup counted, the requests were refused by the service's own checks, before
  // it turned to the interface.
  EXPECT_EQ(*fake_->CallCount(kNm, "GetDeviceByIpIface"), 0u);
}

TEST_F(NetworkServiceTest, LanAddressRefusedByNetworkManagerLeavesProfile) {
  auto request = kStaticLan;
  request.IPAddress = "192.168.1.500";
  auto st = service_->ConfigureLan(request);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ipv4.address-data: invalid IPv4 address");
  EXPECT_EQ(*fake_->ActiveProfileId("eth0"), "Wired connection 1");
  auto config = service_->GetLanConfiguration();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->AddressResolveMode, "dhcp");
}

// Without an active connection the two reads succeed with default values, whereas ConfigureLan
// reports an error. Callers thus see a disconnected interface as "not up" and not as a failure.
TEST_F(NetworkServiceTest, LanWithoutActiveConnection) {
  ASSERT_TRUE(fake_->Disconnect("eth0"));
  auto config = service_->GetLanConfiguration();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, NetworkLanConfig{});
  auto state = service_->GetLanState();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, NetworkLanState{});
  EXPECT_FALSE(service_->ConfigureLan({.AddressResolveMode = "dhcp"}));
}

// Follows one profile through its life: created for a protected network, changed to an open one
// with a static address, then deleted.
TEST_F(NetworkServiceTest, WifiProfileCreateUpdateDelete) {
  NetworkWlanConfig client{.IsUp = true,
                           .AddressResolveMode = "dhcp",
                           .SSID = "Home",
                           .Password = "secret-pass-1",
                           .KeyManagement = "wpa-psk"};
  ASSERT_TRUE(service_->ConfigureWlan(client));
  EXPECT_EQ(*fake_->ActiveProfileId("wlan0"), "zoRIAN-WiFi");
  auto config = service_->GetWlanConfiguration();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(*config, (NetworkWlanConfig{.IsUp = true,
                                        .AddressResolveMode = "dhcp",
                                        .SSID = "Home",
                                        .Password = "secret-pass-1",
                                        .KeyManagement = "wpa-psk"}));
  // NetworkManager keeps the passphrase and hands it out only as a secret.
  auto path = profileWithId("zoRIAN-WiFi");
  auto visible = fake_->ProfileSettings(path);
  ASSERT_TRUE(visible);
  EXPECT_EQ((*visible)["802-11-wireless-security"].count("psk"), 0u);
  // StoredProfile gives the fake's full copy, secrets included, and so proves that the passphrase
  // was written although the visible settings omit it.
  EXPECT_EQ((*fake_->StoredProfile(path))["802-11-wireless-security"]["psk"].get<std::string>(),
            "secret-pass-1");
  auto state = service_->GetWlanState();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (NetworkWlanState{.IsUp = true,
                                      .Mode = "normal",
                                      .AddressResolveMode = "dhcp",
                                      .SSID = "Home",
                                      .IPAddress = "192.168.50.23",
                                      .Mask = "255.255.255.0",
                                      .Gateway = "192.168.50.1",
                                      .SignalStrength = 65}));

  // Changes the security, the addressing and the SSID in one step. The read-back must equal the
  // request exactly, so a passphrase or key management left over from "Home" would show up here.
  NetworkWlanConfig open{.IsUp = true,
                         .AddressResolveMode = "static",
                         .IPAddress = "192.168.60.5",
                         .Mask = "255.255.255.0",
                         .Gateway = "192.168.60.1",
                         .DNS = "192.168.1.10",
                         .SSID = "Cafe",
                         .KeyManagement = "none"};
  ASSERT_TRUE(service_->ConfigureWlan(open));
  config = service_->GetWlanConfiguration();
  ASSERT_TRUE(config);
  auto expected = open;
  EXPECT_EQ(*config, expected);
  // A count of 1 shows that the second ConfigureWlan did not add another profile beside the first;
  // a lookup by id alone would not reveal a duplicate.
  auto ids = profileIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "zoRIAN-WiFi"), 1);
  EXPECT_EQ(*fake_->ActiveProfileId("wlan0"), "zoRIAN-WiFi");

  // Switching off needs no other field. The empty mode and key management, refused when IsUp is
  // true, do not matter here.
  ASSERT_TRUE(service_->ConfigureWlan({.IsUp = false}));
  EXPECT_EQ(profileWithId("zoRIAN-WiFi"), "");
  EXPECT_EQ(*fake_->ActiveProfileId("wlan0"), "");
  config = service_->GetWlanConfiguration();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, NetworkWlanConfig{});
}

// The profile must be found by its id and not through wlan0's active connection, because after the
// disconnect there is none.
TEST_F(NetworkServiceTest, WifiProfileNotConnectedIsStillDeleted) {
  ASSERT_TRUE(service_->ConfigureWlan(
      {.IsUp = true, .AddressResolveMode = "dhcp", .SSID = "Cafe", .KeyManagement = "none"}));
  ASSERT_TRUE(fake_->Disconnect("wlan0"));
  ASSERT_TRUE(service_->ConfigureWlan({.IsUp = false}));
  EXPECT_EQ(profileWithId("zoRIAN-WiFi"), "");
}

// "shared" is refused as a requested mode even though GetWlanState reports it while the access
// point is up. The unsupported key management is appended to its message, so an empty one leaves
// the text ending in a blank after the colon.
TEST_F(NetworkServiceTest, WlanBadRequestsAreRefusedBeforeAnyCall) {
  struct Case {
    const char* name;
    NetworkWlanConfig config;
    const char* error;
  } cases[] = {
      {"wep",
       {.IsUp = true,
        .AddressResolveMode = "dhcp",
        .SSID = "Legacy",
        .Password = "abcde",
        .KeyManagement = "wep"},
       "unsupported key management: wep"},
      {"empty",
       {.IsUp = true, .AddressResolveMode = "dhcp", .SSID = "x"},
       "unsupported key management: "},
      {"mode",
       {.IsUp = true, .AddressResolveMode = "shared", .SSID = "x", .KeyManagement = "none"},
       "unsupported address resolve mode"},
      {"mask",
       {.IsUp = true,
        .AddressResolveMode = "static",
        .Mask = "x",
        .DNS = "1.1.1.1",
        .SSID = "x",
        .KeyManagement = "none"},
       "invalid network mask: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = service_->ConfigureWlan(c.config);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(*fake_->CallCount(kNm, "GetDeviceByIpIface"), 0u);
}

// Switching off what is already off counts as success, and unrelated profiles stay as they were.
TEST_F(NetworkServiceTest, WlanOffWithoutProfileChangesNothing) {
  auto before = profileIds();
  ASSERT_TRUE(service_->ConfigureWlan({.IsUp = false}));
  EXPECT_EQ(profileIds(), before);
}

// For a client profile the service does not check the passphrase length, unlike StartAccessPoint;
// "short" has 5 characters and NetworkManager refuses it. The failed creation must leave no
// profile behind.
TEST_F(NetworkServiceTest, NetworkManagerRefusalIsReturnedAsItComes) {
  auto st = service_->ConfigureWlan({.IsUp = true,
                                     .AddressResolveMode = "dhcp",
                                     .SSID = "Home",
                                     .Password = "short",
                                     .KeyManagement = "wpa-psk"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "802-11-wireless-security.psk: property is invalid");
  EXPECT_EQ(profileWithId("zoRIAN-WiFi"), "");
}

TEST_F(NetworkServiceTest, ScanListsNetworksInOrder) {
  auto scan = service_->ScanWlan();
  ASSERT_TRUE(scan) << scan.error().message();
  // The signal strengths 80, 65, 40, 55, 30 show that the list is not sorted by strength, and the
  // two "Home" entries show that networks with the same SSID are not merged.
  std::vector<NetworkWlanScanNetwork> expected{{"Office", 80, "none"},
                                               {"Home", 65, "wpa-psk"},
                                               {"Legacy", 40, "wep"},
                                               {"Cafe", 55, "none"},
                                               {"Home", 30, "wpa-psk"}};
  EXPECT_EQ(scan->Networks, expected);
  // One scan means exactly one settling wait, of two seconds. This is checked before the second
  // scan, which may add to the record.
  EXPECT_THAT(sleeps_, ::testing::ElementsAre(std::chrono::milliseconds(2000)));
  // A second scan at once is refused by NetworkManager and still answers.
  auto again = service_->ScanWlan();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Networks, expected);
}

TEST_F(NetworkServiceTest, AccessPointStartStopRestoresEarlierProfile) {
  ASSERT_TRUE(service_->ConfigureWlan({.IsUp = true,
                                       .AddressResolveMode = "dhcp",
                                       .SSID = "Home",
                                       .Password = "secret-pass-1",
                                       .KeyManagement = "wpa-psk"}));
  // A connected client is not an access point: wlan0 is active here, yet the answer equals the
  // default state.
  auto down = service_->GetAccessPointState();
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, NetworkAPState{});

  ASSERT_TRUE(service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "install-me-123"}));
  auto up = service_->GetAccessPointState();
  ASSERT_TRUE(up);
  EXPECT_EQ(*up,
            (NetworkAPState{.IsUp = true, .SSID = "Gateway-Setup", .Password = "install-me-123"}));
  auto wlan = service_->GetWlanState();
  ASSERT_TRUE(wlan);
  EXPECT_EQ(wlan->Mode, "ap");
  EXPECT_TRUE(wlan->IsUp);
  EXPECT_EQ(wlan->AddressResolveMode, "shared");
  EXPECT_EQ(wlan->SSID, "Gateway-Setup");

  // This test has not called ScanWlan yet, so the five networks come from a scan that
  // StartAccessPoint made before raising the hotspot. The count is read after the start for that
  // reason; an unchanged value then proves that the answer came from the cache and did not disturb
  // the radio.
  auto scans = *fake_->CallCount(kWlan0, "RequestScan");
  auto cached = service_->ScanWlan();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Networks.size(), 5u);
  EXPECT_EQ(*fake_->CallCount(kWlan0, "RequestScan"), scans);

  // A second start must fail before it touches the checkpoint. One taken now would record the
  // running hotspot, and a later stop would go back to that instead of to "Home".
  auto again = service_->StartAccessPoint({.SSID = "Other", .Password = "another-pass"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "AP already started");

  // Stopping rolls back to the checkpoint, which brings back the client profile with its
  // passphrase, removes the hotspot profile and uses the checkpoint up.
  ASSERT_TRUE(service_->StopAccessPoint());
  EXPECT_EQ(*fake_->ActiveProfileId("wlan0"), "zoRIAN-WiFi");
  EXPECT_EQ(profileWithId("zoRIAN-WiFi-Hotspot"), "");
  EXPECT_TRUE(fake_->Checkpoints()->empty());
  auto config = service_->GetWlanConfiguration();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->SSID, "Home");
  EXPECT_EQ(config->Password, "secret-pass-1");
}

TEST_F(NetworkServiceTest, StopAfterDaemonRestartUsesNetworkManagersCheckpoint) {
  ASSERT_TRUE(service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "install-me-123"}));
  // The new service has no `apCheckpoint_`, so it logs that and falls back on the checkpoint
  // NetworkManager still lists. No client was configured before the start, hence the rollback
  // leaves wlan0 without an active profile.
  auto restarted = newService();
  CapturedLog log;
  ASSERT_TRUE(restarted->StopAccessPoint());
  EXPECT_THAT(log.Text(), HasSubstr("checkpoint is null"));
  EXPECT_EQ(*fake_->ActiveProfileId("wlan0"), "");
  EXPECT_EQ(profileWithId("zoRIAN-WiFi-Hotspot"), "");
  auto state = restarted->GetAccessPointState();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->IsUp);
}

// The access point is recognised by the wireless mode "ap", not by the profile's id, so one set up
// by somebody else counts as up too. It has no security section, and reading its secrets must
// yield an empty password and not an error.
TEST_F(NetworkServiceTest, OpenAccessPointOfAnotherPartyIsUpWithoutPassphrase) {
  FakeNetworkManager::Settings open{
      {"connection",
       {{"id", sdbus::Variant(std::string("Somebody-AP"))},
        {"uuid", sdbus::Variant(std::string("5d3e0b4b-b2a4-4d3e-9a45-4f7f6f0a2b11"))},
        {"type", sdbus::Variant(std::string("802-11-wireless"))}}},
      {"802-11-wireless",
       {{"ssid", sdbus::Variant(std::vector<uint8_t>{'f', 'r', 'e', 'e'})},
        {"mode", sdbus::Variant(std::string("ap"))}}},
      {"ipv4", {{"method", sdbus::Variant(std::string("shared"))}}},
  };
  ASSERT_TRUE(fake_->AddProfile(open, "wlan0"));
  auto state = service_->GetAccessPointState();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, (NetworkAPState{.IsUp = true, .SSID = "free"}));
  // Started by somebody else: no checkpoint to go back to.
  auto st = service_->StopAccessPoint();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "chckpoint is null");
}

// Whether the access point is up is checked before the checkpoint is looked for; otherwise the
// message here would be about the checkpoint.
TEST_F(NetworkServiceTest, StopWhileDownFails) {
  auto st = service_->StopAccessPoint();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "AP is not up");
}

TEST_F(NetworkServiceTest, StopWithoutAnyCheckpointFails) {
  ASSERT_TRUE(service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "install-me-123"}));
  auto bus = sdbus::createSystemBusConnection();
  auto nm = sdbus::createProxy(*bus, "org.freedesktop.NetworkManager", kNm);
  // The null path "/" stands for the whole set of checkpoints instead of naming one. The hotspot
  // itself stays up, so the stop below gets past the "not up" check and then finds a checkpoint
  // neither in the new service nor in NetworkManager.
  nm->callMethod("CheckpointDestroy")
      .onInterface("org.freedesktop.NetworkManager")
      .withArguments(sdbus::ObjectPath("/"));
  auto restarted = newService();
  auto st = restarted->StopAccessPoint();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "chckpoint is null");
}

// A refused rollback must not discard the checkpoint, or the hotspot could no longer be undone.
// The injected failure lasts until ClearFailures, after which a plain retry succeeds.
TEST_F(NetworkServiceTest, FailedRollbackKeepsTheCheckpoint) {
  ASSERT_TRUE(service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "install-me-123"}));
  ASSERT_TRUE(fake_->FailMethod("CheckpointRollback", "org.freedesktop.NetworkManager.Failed",
                                "rollback refused"));
  auto st = service_->StopAccessPoint();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rollback refused");
  ASSERT_TRUE(fake_->ClearFailures());
  ASSERT_TRUE(service_->StopAccessPoint());
  EXPECT_EQ(profileWithId("zoRIAN-WiFi-Hotspot"), "");
}

// The empty device name adds the profile without activating it, as a hotspot left from an earlier
// run would be. NetworkManager accepts several profiles with one id, so the start has to remove
// the old one itself.
TEST_F(NetworkServiceTest, LeftoverHotspotProfileIsReplaced) {
  FakeNetworkManager::Settings leftover{
      {"connection",
       {{"id", sdbus::Variant(std::string("zoRIAN-WiFi-Hotspot"))},
        {"uuid", sdbus::Variant(std::string("0b4bb2a4-5d1e-4d3e-9a45-4f7f6f0a2b11"))},
        {"type", sdbus::Variant(std::string("802-11-wireless"))}}},
      {"802-11-wireless",
       {{"ssid", sdbus::Variant(std::vector<uint8_t>{'o', 'l', 'd'})},
        {"mode", sdbus::Variant(std::string("ap"))}}},
  };
  ASSERT_TRUE(fake_->AddProfile(leftover, ""));
  ASSERT_TRUE(service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "install-me-123"}));
  auto ids = profileIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "zoRIAN-WiFi-Hotspot"), 1);
}

// The checkpoint comes before the hotspot profile. If it cannot be created, the start stops there,
// as nothing could restore the earlier state later.
TEST_F(NetworkServiceTest, FailedCheckpointStartsNothing) {
  ASSERT_TRUE(fake_->FailMethod("CheckpointCreate", "org.freedesktop.NetworkManager.Failed",
                                "no checkpoint"));
  auto st = service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "install-me-123"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no checkpoint");
  EXPECT_EQ(profileWithId("zoRIAN-WiFi-Hotspot"), "");
}

// The lengths sit just outside the limits: an SSID of 0 and of 33 bytes against 1 to 32, and a
// passphrase of 5 characters against a minimum of 8. The empty checkpoint list shows that these
// checks run before CheckpointCreate.
TEST_F(NetworkServiceTest, BadAccessPointRequestsChangeNothing) {
  struct Case {
    NetworkAPConfig config;
    const char* error;
  } cases[] = {
      {{.SSID = "", .Password = "install-me-123"}, "invalid SSID: must be 1 to 32 bytes"},
      {{.SSID = std::string(33, 'a'), .Password = "install-me-123"},
       "invalid SSID: must be 1 to 32 bytes"},
      {{.SSID = "Gateway", .Password = "short"}, "invalid passphrase: must be 8 to 63 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto st = service_->StartAccessPoint(c.config);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(fake_->Checkpoints()->empty());
}

TEST_F(NetworkServiceTest, SecretsNeverReachTheLog) {
  CapturedLog log;
  ASSERT_TRUE(service_->ConfigureWlan({.IsUp = true,
                                       .AddressResolveMode = "dhcp",
                                       .SSID = "Home",
                                       .Password = "client-secret-42",
                                       .KeyManagement = "wpa-psk"}));
  // The same request with another passphrase takes the update path, while the first one took the
  // creation path; both write log lines that have to leave the passphrase out.
  ASSERT_TRUE(service_->ConfigureWlan({.IsUp = true,
                                       .AddressResolveMode = "dhcp",
                                       .SSID = "Home",
                                       .Password = "client-secret-43",
                                       .KeyManagement = "wpa-psk"}));
  ASSERT_TRUE(
      service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "hotspot-secret-7"}));
  ASSERT_TRUE(service_->GetWlanConfiguration());
  ASSERT_TRUE(service_->ConfigureLan(kStaticLan));
  ASSERT_TRUE(service_->StopAccessPoint());
  auto text = log.Text();
  // These three lines must be present, or the checks below would also pass on an empty log.
  // "client-secret" matches both client passphrases, -42 and -43.
  EXPECT_THAT(text, HasSubstr("creating new WLAN connection"));
  EXPECT_THAT(text, HasSubstr("settings updated: "));
  EXPECT_THAT(text, HasSubstr("found connection: "));
  EXPECT_THAT(text, Not(HasSubstr("client-secret")));
  EXPECT_THAT(text, Not(HasSubstr("hotspot-secret")));
}

// A failed activation is logged but does not fail the start, so the caller learns of it through
// GetAccessPointState. StopAccessPoint then refuses because nothing is up, which leaves the
// checkpoint in place.
TEST_F(NetworkServiceTest, HotspotThatFailsToActivateStillStarts) {
  CapturedLog log;
  ASSERT_TRUE(
      fake_->FailMethod("ActivateConnection", "org.freedesktop.NetworkManager.Failed", "no radio"));
  ASSERT_TRUE(service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "install-me-123"}));
  EXPECT_THAT(log.Text(), HasSubstr("cannot activate connection: no radio"));
  auto state = service_->GetAccessPointState();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->IsUp);
  auto st = service_->StopAccessPoint();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "AP is not up");
  EXPECT_EQ(fake_->Checkpoints()->size(), 1u);

  // The next start replaces the checkpoint left behind.
  ASSERT_TRUE(fake_->ClearFailures());
  ASSERT_TRUE(service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "install-me-123"}));
  EXPECT_EQ(fake_->Checkpoints()->size(), 1u);
  ASSERT_TRUE(service_->StopAccessPoint());
  EXPECT_TRUE(fake_->Checkpoints()->empty());
  // Zero covers two profiles: the one left by the failed start and the one of the second start.
  auto ids = profileIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "zoRIAN-WiFi-Hotspot"), 0);
}

// Storing the profile decides the result of ConfigureWlan. The activation error goes to the log,
// and the profile stays although wlan0 has no active connection.
TEST_F(NetworkServiceTest, NewWifiProfileThatFailsToActivateIsKept) {
  CapturedLog log;
  ASSERT_TRUE(
      fake_->FailMethod("ActivateConnection", "org.freedesktop.NetworkManager.Failed", "no radio"));
  ASSERT_TRUE(service_->ConfigureWlan(
      {.IsUp = true, .AddressResolveMode = "dhcp", .SSID = "Cafe", .KeyManagement = "none"}));
  EXPECT_THAT(log.Text(), HasSubstr("cannot activate newConnection: no radio"));
  EXPECT_NE(profileWithId("zoRIAN-WiFi"), "");
  EXPECT_EQ(*fake_->ActiveProfileId("wlan0"), "");
}

// Deactivation and activation happen in the delayed task, whose failures can no longer reach the
// caller and are logged instead. The new address in the state proves that the activation was still
// attempted after the deactivation failed.
TEST_F(NetworkServiceTest, ReactivationGoesOnAfterAFailedDeactivation) {
  CapturedLog log;
  ASSERT_TRUE(
      fake_->FailMethod("DeactivateConnection", "org.freedesktop.NetworkManager.Failed", "busy"));
  ASSERT_TRUE(service_->ConfigureLan(kStaticLan));
  EXPECT_THAT(log.Text(), HasSubstr("cannot deactivate connection: busy"));
  auto state = service_->GetLanState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->IPAddress, "192.168.1.50");
}

// Two separate failures: the scan request is refused, and a sixth access point is listed but can
// no longer be read. Neither fails the call; the five readable networks are returned.
TEST_F(NetworkServiceTest, ScanFailuresAreLoggedAndSkipped) {
  CapturedLog log;
  ASSERT_TRUE(fake_->FailMethod("RequestScan", "org.freedesktop.NetworkManager.Device.NotAllowed",
                                "radio off"));
  ASSERT_TRUE(fake_->AddVanishedAccessPoint());
  auto scan = service_->ScanWlan();
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->Networks.size(), 5u);
  auto text = log.Text();
  EXPECT_THAT(text, HasSubstr("radio off"));
  // The line names the access point; the failure follows as a field.
  EXPECT_THAT(
      text,
      HasSubstr("cannot read ssid of network: /org/freedesktop/NetworkManager/AccessPoint/6"));
}

// The restarted service begins with an empty cache and does not scan while the access point is up,
// so the answer is a success with no networks.
TEST_F(NetworkServiceTest, ScanWithTheAccessPointUpAfterRestartIsEmpty) {
  ASSERT_TRUE(service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "install-me-123"}));
  auto restarted = newService();
  auto scans = *fake_->CallCount(kWlan0, "RequestScan");
  auto scan = restarted->ScanWlan();
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->Networks.empty());
  EXPECT_EQ(*fake_->CallCount(kWlan0, "RequestScan"), scans);
}

// WPA also takes the key itself as 64 hexadecimal digits, one more than the longest passphrase.
// The length check has to let this form through, and it must come back unchanged.
TEST_F(NetworkServiceTest, HexKeyIsAcceptedAsPassphrase) {
  std::string key(64, 'a');
  ASSERT_TRUE(service_->StartAccessPoint({.SSID = "Gateway-Setup", .Password = key}));
  auto state = service_->GetAccessPointState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Password, key);
}

TEST(NetworkServiceAbsent, NoSystemBusFailsTheStart) {
  const char* before = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because the setenv below may invalidate the pointer from getenv. After that, `before`
  // just tells a variable that was unset from one that was empty.
  std::string saved = before ? before : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zorian-test-bus", 1);
  auto service = NewNetworkService();
  // The environment is restored before the assertions, since a failing ASSERT leaves the test at
  // once and the bad address would then reach later tests in this process.
  if (before) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_FALSE(service);
  EXPECT_THAT(service.error().message(), HasSubstr("cannot connect to the system bus"));
}

TEST(NetworkServiceAbsent, NetworkManagerNotRunningGivesErrors) {
  // False starts the bus without NetworkManager on it. Building the service still succeeds, as
  // that needs just the bus; the operations are what fail.
  auto fake = FakeNetworkManager::Start(false);
  ASSERT_TRUE(fake) << fake.error().message();
  auto service = NewNetworkService({.sleep = [](std::chrono::milliseconds) {}});
  ASSERT_TRUE(service);
  auto lan = (*service)->GetLanConfiguration();
  ASSERT_FALSE(lan);
  EXPECT_FALSE(lan.error().message().empty());
  EXPECT_FALSE((*service)->ScanWlan());
  EXPECT_FALSE(
      (*service)->StartAccessPoint({.SSID = "Gateway-Setup", .Password = "install-me-123"}));
  // With NetworkManager running, switching off without a profile succeeds. Here it has to fail, so
  // that an unreachable NetworkManager is not taken for a missing profile.
  EXPECT_FALSE((*service)->ConfigureWlan({.IsUp = false}));
}

}  // namespace
}  // namespace zorian::service
