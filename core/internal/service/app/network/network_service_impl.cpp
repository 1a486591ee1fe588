/*
 * Configures eth0 and wlan0 through NetworkManager on the D-Bus system bus. State is read from
 * interface to device to active connection to profile; changes check the request, edit a copy of
 * the profile's settings, send it back and leave re-activation to a delayed task. A NetworkManager
 * checkpoint brackets the access point: StartAccessPoint creates it before adding the hotspot
 * profile, and StopAccessPoint rolls back to it. mutex_ covers the checkpoint path and the scan
 * cache, which ScanWlan serves while the access point is up.
 */
#include "core/internal/service/app/network/network_service_impl.h"

#include <uuid/uuid.h>

#include <thread>

#include "core/internal/service/app/network/network_conversions.h"
#include "core/internal/service/app/network/nm_bus.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service {

using network::AddressData;
using network::NmBus;
using network::Section;
using network::Settings;

namespace {

// Values of two different State properties, a device's and an active connection's, which are not
// interchangeable.
constexpr uint32_t kDeviceActivated = 100;
constexpr uint32_t kActiveConnectionActivated = 2;
// Earlier checkpoints are destroyed; profiles added later are deleted on rollback.
constexpr uint32_t kCheckpointFlags = 0x1 | 0x2;
constexpr std::chrono::seconds kScanSettle{2};
// ConfigureLan and ConfigureWlan return well before this has passed, so a caller on the affected
// link can still get its answer.
constexpr std::chrono::seconds kReactivateDelay{5};
// Compared with the whole error message in scan, so it must match NetworkManager's wording
// exactly.
constexpr const char* kScanRefused = "Scanning not allowed immediately following previous scan";
constexpr const char* kSecuritySetting = "802-11-wireless-security";

std::string newUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // A UUID's text form is 36 characters plus the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

void logSettings(const char* label, const Settings& settings) {
  if (log::Enabled(log::Level::Debug)) {
    log::Debugf("{}{}", label, FormatV(network::settingsForLog(settings)));
  }
}

std::string firstAddress(const AddressData& data, std::string* mask) {
  if (data.empty()) return {};
  if (auto prefix = network::recordUint(data[0], "prefix"))
    *mask = network::maskFromPrefix(*prefix);
  return network::recordString(data[0], "address");
}

// Address, mask, gateway and DNS of a profile's "ipv4" section.
template <typename Config>
void readStaticIPv4(const Settings& s, Config& config) {
  config.IPAddress =
      firstAddress(network::settingAddressData(s, "ipv4", "address-data"), &config.Mask);
  config.Gateway = network::settingString(s, "ipv4", "gateway");
  auto dns = network::settingUints(s, "ipv4", "dns");
  // Reports the first DNS server alone; the integer's memory holds the octets in address order, as
  // int2ip expects.
  if (!dns.empty()) config.DNS = network::formatIPv4(network::int2ip(dns[0]));
}

// The live address of a device's current IPv4 configuration, if it has one.
template <typename State>
Status readIp4Config(NmBus& bus, const std::string& device, State& state) {
  auto ip4 = TRY(bus.objectProperty(device, network::kDeviceIface, "Ip4Config"));
  // A device without an IPv4 configuration is no error: the address fields keep their initial
  // values.
  if (ip4.empty()) return ok();
  auto data = TRY(bus.property<AddressData>(ip4, network::kIp4Iface, "AddressData"));
  state.IPAddress = firstAddress(data, &state.Mask);
  state.Gateway = TRY(bus.property<std::string>(ip4, network::kIp4Iface, "Gateway"));
  return ok();
}

// The IPv4 part of a LAN or Wi-Fi request, checked before NetworkManager is
// touched so that a bad request changes nothing.
struct IPv4Request {
  // False means DHCP, and then the other fields stay unset and applyIPv4 does not read them.
  bool isStatic = false;
  std::string address;
  uint32_t prefix = 0;
  std::string gateway;
  // In NetworkManager's form, with the octets in address order in memory.
  uint32_t dns = 0;
};

template <typename Config>
Result<IPv4Request> checkIPv4(const Config& config) {
  IPv4Request req;
  // With DHCP the address fields of the request are not even parsed, so leftovers in them cannot
  // fail it.
  if (config.AddressResolveMode == kAddressResolveDhcp) return req;
  // The shared and ignore modes that GetWlanConfiguration can report are not accepted back.
  if (config.AddressResolveMode != kAddressResolveStatic)
    return fail("unsupported address resolve mode");
  auto dns = network::parseIPv4(config.DNS);
  if (!dns) return failf("invalid DNS address: {}", config.DNS);
  auto mask = network::parseIPv4(config.Mask);
  if (!mask) return failf("invalid network mask: {}", config.Mask);
  req.isStatic = true;
  req.address = config.IPAddress;
  req.prefix = network::prefixFromMask(*mask);
  req.gateway = config.Gateway;
  req.dns = network::ip2int(*dns);
  return req;
}

// Writes just the keys of the chosen mode. For DHCP that is the method alone, so old static keys
// must have been removed by clearIPv4Addresses first.
void applyIPv4(Settings& settings, const IPv4Request& req) {
  Section& ipv4 = settings["ipv4"];
  if (req.isStatic) {
    // A Variant takes its D-Bus type from the C++ type, so the prefix must be a uint32_t and the
    // address a std::string. The list holds one record with both keys.
    AddressData data{
        {{"address", sdbus::Variant(req.address)}, {"prefix", sdbus::Variant(req.prefix)}}};
    ipv4["address-data"] = sdbus::Variant(data);
    ipv4["gateway"] = sdbus::Variant(req.gateway);
    ipv4["dns"] = sdbus::Variant(std::vector<uint32_t>{req.dns});
    ipv4["method"] = sdbus::Variant(std::string("manual"));
  } else {
    ipv4["method"] = sdbus::Variant(std::string("auto"));
  }
}

// NetworkManager 1.42 reports the DNS servers also as "dns-data" and lets
// that key win over "dns" in an update, so both go.
void clearIPv4Addresses(Settings& settings) {
  // Creates the section when the profile has none. The method stays, as applyIPv4 overwrites it in
  // either mode.
  Section& ipv4 = settings["ipv4"];
  for (const char* key : {"addresses", "address-data", "gateway", "dns", "dns-data"})
    ipv4.erase(key);
}

// A profile without stored secrets makes NetworkManager ask the secret
// agents, which a gateway does not run: only a pre-shared key is asked for.
Result<std::string> storedPsk(NmBus& bus, const std::string& profile, const Settings& settings) {
  if (network::settingString(settings, kSecuritySetting, "key-mgmt") != kKeyManagementWpaPsk)
    return std::string();
  auto secrets = TRY(bus.secrets(profile, kSecuritySetting));
  return network::settingString(secrets, kSecuritySetting, "psk");
}

// An SSID is a string of bytes on the bus; they are copied unchanged, whatever their encoding.
std::string bytesText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> textBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The tests run in order, so the first match wins: 0x100 alone gives WPA-PSK, but 0x101 gives WEP
// because the low bits are tested first.
std::string keyManagementOf(uint32_t wpaFlags) {
  if (wpaFlags == 0) return std::string(kKeyManagementNone);
  if (wpaFlags & (0x1 | 0x2)) return std::string(kKeyManagementWep);
  if (wpaFlags & 0x100) return std::string(kKeyManagementWpaPsk);
  return std::string(kKeyManagementNone);
}

}  // namespace

NetworkServiceImpl::NetworkServiceImpl(std::shared_ptr<NmBus> bus, NetworkServiceOptions options)
    : bus_(std::move(bus)), options_(std::move(options)) {
  // The caller can supply its own sleep and task runner, so the delays and the background work
  // need not be real.
  if (!options_.sleep)
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // A detached thread is not joined by the destructor, so a task must own all it uses.
  if (!options_.runTask)
    options_.runTask = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

NetworkServiceImpl::~NetworkServiceImpl() = default;

void NetworkServiceImpl::reactivateLater(std::string activeConnection, std::string profile,
                                         std::string device) {
  // Captures copies and a share of the bus, not this, because the task may outlive the service.
  options_.runTask([bus = bus_, sleep = options_.sleep,
                    activeConnection = std::move(activeConnection), profile = std::move(profile),
                    device = std::move(device)] {
    sleep(kReactivateDelay);
    // ConfigureWlan passes an empty path when the device has no active connection; there is then
    // nothing to take down.
    if (!activeConnection.empty()) {
      // A failure is logged and the activation still tried; nobody waits for the task, so the log
      // is the one place errors show.
      if (auto st = bus->deactivate(activeConnection); !st) {
        log::Errorf("cannot deactivate connection: {}", st.error());
      }
    }
    if (auto st = bus->activate(profile, device); !st)
      log::Errorf("cannot activate connection: {}", st.error());
  });
}

Result<NetworkLanConfig> NetworkServiceImpl::GetLanConfiguration() {
  NetworkLanConfig config;
  auto device = TRY(bus_->deviceByIface("eth0"));
  auto active = TRY(bus_->activeConnection(device));
  // Without an active connection there is no profile to read, and the answer is a default
  // configuration.
  if (active.empty()) return config;
  config.IsUp = true;
  auto profile = TRY(bus_->activeProfile(active));
  auto settings = TRY(bus_->settings(profile));
  if (log::Enabled(log::Level::Debug)) {
    logSettings("settings: ", settings);
    auto ipv4 = settings.find("ipv4");
    // Stands in for a missing "ipv4" section so that the reference below has something to refer
    // to.
    Section empty;
    const Section& section = ipv4 == settings.end() ? empty : ipv4->second;
    log::Debugf("settings IPv4: {}", FormatV(network::sectionForLog(section)));
    auto data = section.find("address-data");
    log::Debugf("addressData: {}", data == section.end()
                                       ? std::string("<nil>")
                                       : FormatV(network::variantForLog(data->second)));
  }
  // Here everything other than "auto" is reported as static.
  config.AddressResolveMode = network::settingString(settings, "ipv4", "method") == "auto"
                                  ? std::string(kAddressResolveDhcp)
                                  : std::string(kAddressResolveStatic);
  readStaticIPv4(settings, config);
  return config;
}

Result<NetworkLanState> NetworkServiceImpl::GetLanState() {
  NetworkLanState state;
  auto device = TRY(bus_->deviceByIface("eth0"));
  auto active = TRY(bus_->activeConnection(device));
  if (!active.empty()) {
    auto deviceState = TRY(bus_->property<uint32_t>(device, network::kDeviceIface, "State"));
    // Stricter than GetLanConfiguration, which reports up as soon as there is an active
    // connection: a device still being activated is not up here.
    state.IsUp = deviceState == kDeviceActivated;
    auto profile = TRY(bus_->activeProfile(active));
    auto settings = TRY(bus_->settings(profile));
    // The profile gives just the mode; the addresses come from the device's live configuration
    // below, so DHCP leases show too.
    state.AddressResolveMode = network::settingString(settings, "ipv4", "method") == "manual"
                                   ? std::string(kAddressResolveStatic)
                                   : std::string(kAddressResolveDhcp);
  }
  TRY(readIp4Config(*bus_, device, state));
  return state;
}

Status NetworkServiceImpl::ConfigureLan(const NetworkLanConfig& config) {
  // A failed check returns before the first bus call.
  auto req = TRY(checkIPv4(config));
  auto device = TRY(bus_->deviceByIface("eth0"));
  auto active = TRY(bus_->activeConnection(device));
  if (active.empty()) return fail("no active connection on eth0");
  auto profile = TRY(bus_->activeProfile(active));
  // The update sends a profile's complete settings, so the edit starts from what is stored and
  // keeps the sections it does not touch.
  auto settings = TRY(bus_->settings(profile));
  logSettings("settings: ", settings);

  // Must come before applyIPv4, which would otherwise have its new address keys erased again.
  clearIPv4Addresses(settings);
  settings["ipv6"] = Section{{"method", sdbus::Variant(std::string("ignore"))}};
  // The profile is renamed to the service's own id, whatever it was called before.
  settings["connection"]["id"] = sdbus::Variant(std::string(kWiredConnectionId));
  applyIPv4(settings, req);

  logSettings("settings updated: ", settings);
  TRY(bus_->update(profile, settings));
  // Success means that the profile was stored; the new settings take effect when the delayed task
  // re-activates it.
  reactivateLater(active, profile, device);
  return ok();
}

Result<NetworkWlanScan> NetworkServiceImpl::ScanWlan() { return scan(false); }

// With `locked` the caller already holds mutex_, as StartAccessPoint does, and it must not be
// locked a second time.
Result<NetworkWlanScan> NetworkServiceImpl::scan(bool locked) {
  auto ap = TRY(GetAccessPointState());
  // While the access point is up no scan is made; the list is the one StartAccessPoint took just
  // before starting it.
  if (ap.IsUp) {
    if (locked) return scanCache_;
    std::lock_guard lock(mutex_);
    return scanCache_;
  }
  auto device = TRY(bus_->deviceByIface("wlan0"));
  auto requested =
      bus_->call(device, network::kWirelessIface, "RequestScan",
                 [](sdbus::MethodCall& m) { m << std::map<std::string, sdbus::Variant>{}; });
  // A refusal for following the previous scan too closely is expected and not logged. After other
  // errors too the method goes on and reads the networks NetworkManager already knows.
  if (!requested && requested.error().message() != kScanRefused) {
    log::Errorf("{}", requested.error());
  }
  // RequestScan returns before the scan is finished, so the list is read after a pause.
  options_.sleep(kScanSettle);

  std::vector<sdbus::ObjectPath> points;
  TRY(bus_->call(device, network::kWirelessIface, "GetAllAccessPoints", {},
                 [&](sdbus::MethodReply& r) { r >> points; }));
  NetworkWlanScan result;
  // A point can vanish between the listing and these reads, so one with an unreadable property is
  // left out and the rest are kept.
  for (const auto& point : points) {
    auto ssid = bus_->property<std::vector<uint8_t>>(point, network::kAccessPointIface, "Ssid");
    if (!ssid) {
      log::Warning("cannot read ssid of network: " + std::string(point),
                   {{"error", ssid.error().message()}});
      continue;
    }
    auto strength = bus_->property<uint8_t>(point, network::kAccessPointIface, "Strength");
    if (!strength) {
      log::Warning("cannot read strength of network: " + std::string(point),
                   {{"error", strength.error().message()}});
      continue;
    }
    auto wpaFlags = bus_->property<uint32_t>(point, network::kAccessPointIface, "WpaFlags");
    if (!wpaFlags) {
      log::Warning("cannot read wpaFlags of network: " + std::string(point),
                   {{"error", wpaFlags.error().message()}});
      continue;
    }
    // There is one entry per access point, so a network with two of them appears twice under the
    // same SSID.
    result.Networks.push_back({.SSID = bytesText(*ssid),
                               .SignalStrength = *strength,
                               .KeyManagement = keyManagementOf(*wpaFlags)});
  }
  return result;
}

Result<NetworkWlanConfig> NetworkServiceImpl::GetWlanConfiguration() {
  NetworkWlanConfig config;
  std::string profile;
  Settings settings;
  // Searches the saved profiles instead of the active connection, so the configuration is found
  // while wlan0 is disconnected or runs the access point. The first profile with the id wins.
  for (const auto& path : TRY(bus_->listConnections())) {
    auto s = TRY(bus_->settings(path));
    if (network::settingString(s, "connection", "id") == kWifiConnectionId) {
      profile = path;
      settings = std::move(s);
      break;
    }
  }
  if (profile.empty()) return config;
  // Means that the profile exists, not that it is connected; GetWlanState tells the latter.
  config.IsUp = true;
  auto method = network::settingString(settings, "ipv4", "method");
  if (method == "auto") {
    config.AddressResolveMode = kAddressResolveDhcp;
  } else if (method == "manual") {
    config.AddressResolveMode = kAddressResolveStatic;
    readStaticIPv4(settings, config);
  } else if (method == "shared") {
    config.AddressResolveMode = kAddressResolveShared;
  } else {
    config.AddressResolveMode = kAddressResolveIgnore;
  }
  // Empty unless the profile uses WPA-PSK; a failure to read the secret fails the whole call.
  auto psk = TRY(storedPsk(*bus_, profile, settings));
  config.SSID = bytesText(network::settingBytes(settings, "802-11-wireless", "ssid"));
  auto keyMgmt = network::settingString(settings, kSecuritySetting, "key-mgmt");
  // With another key management the field keeps its initial value and no password is set.
  if (keyMgmt == kKeyManagementNone) {
    config.KeyManagement = kKeyManagementNone;
  } else if (keyMgmt == kKeyManagementWpaPsk) {
    config.KeyManagement = kKeyManagementWpaPsk;
    config.Password = psk;
  }
  return config;
}

Result<NetworkWlanState> NetworkServiceImpl::GetWlanState() {
  // These defaults remain when wlan0 has no active connection, or when its method is none of the
  // three tested below.
  NetworkWlanState state{.Mode = std::string(kWlanModeNormal),
                         .AddressResolveMode = std::string(kAddressResolveIgnore)};
  auto ap = TRY(GetAccessPointState());
  if (ap.IsUp) state.Mode = kWlanModeAp;
  auto device = TRY(bus_->deviceByIface("wlan0"));
  auto active = TRY(bus_->activeConnection(device));
  if (!active.empty()) {
    auto activeState = TRY(bus_->property<uint32_t>(active, network::kActiveIface, "State"));
    // A connection still being set up is active but not yet activated, so it is reported as not up
    // while its SSID is filled in.
    state.IsUp = activeState == kActiveConnectionActivated;
    auto profile = TRY(bus_->activeProfile(active));
    auto settings = TRY(bus_->settings(profile));
    auto method = network::settingString(settings, "ipv4", "method");
    if (method == "manual") state.AddressResolveMode = kAddressResolveStatic;
    if (method == "auto") state.AddressResolveMode = kAddressResolveDhcp;
    if (method == "shared") state.AddressResolveMode = kAddressResolveShared;
    state.SSID = bytesText(network::settingBytes(settings, "802-11-wireless", "ssid"));
  }
  auto point = TRY(bus_->objectProperty(device, network::kWirelessIface, "ActiveAccessPoint"));
  // Without a current access point the signal strength keeps its initial value.
  if (!point.empty()) {
    state.SignalStrength =
        TRY(bus_->property<uint8_t>(point, network::kAccessPointIface, "Strength"));
  }
  TRY(readIp4Config(*bus_, device, state));
  return state;
}

Status NetworkServiceImpl::ConfigureWlan(const NetworkWlanConfig& config) {
  // Filled exactly when config.IsUp is true; the branch for false returns before the value is used
  // below.
  std::optional<IPv4Request> req;
  if (config.IsUp) {
    // WEP, which a scan can report, is refused here.
    if (config.KeyManagement != kKeyManagementNone &&
        config.KeyManagement != kKeyManagementWpaPsk) {
      return failf("unsupported key management: {}", config.KeyManagement);
    }
    req = TRY(checkIPv4(config));
  }
  auto device = TRY(bus_->deviceByIface("wlan0"));
  std::string profile;
  Settings settings;
  for (const auto& path :
       TRY(bus_->objectListProperty(device, network::kDeviceIface, "AvailableConnections"))) {
    auto s = TRY(bus_->settings(path));
    if (network::settingString(s, "connection", "id") == kWifiConnectionId) {
      profile = path;
      settings = std::move(s);
      break;
    }
  }

  // Switching Wi-Fi off deletes the profile, so its SSID and key are gone afterwards. With no
  // profile there is nothing to do, and the call succeeds.
  if (!config.IsUp) {
    if (profile.empty()) return ok();
    log::Debug("disconnecting wlan0");
    // A device that is not connected cannot be disconnected; the profile is
    // deleted all the same.
    auto active = TRY(bus_->activeConnection(device));
    if (!active.empty()) TRY(bus_->disconnect(device));
    return bus_->remove(profile);
  }

  if (!profile.empty()) {
    clearIPv4Addresses(settings);
    // These sections are rebuilt whole below, so no old key or SSID property survives. The
    // "connection" section stays and with it the profile's UUID, so the update changes the same
    // profile.
    for (const char* section : {"ipv6", "802-11-wireless", kSecuritySetting})
      settings.erase(section);
  } else {
    settings["connection"] = Section{{"type", sdbus::Variant(std::string("802-11-wireless"))},
                                     {"uuid", sdbus::Variant(newUuid())},
                                     {"id", sdbus::Variant(std::string(kWifiConnectionId))}};
    settings["ipv4"] = Section{};
  }
  settings["802-11-wireless"] = Section{{"ssid", sdbus::Variant(textBytes(config.SSID))},
                                        {"mode", sdbus::Variant(std::string("infrastructure"))}};
  if (config.KeyManagement == kKeyManagementNone) {
    settings[kSecuritySetting] = Section{{"key-mgmt", sdbus::Variant(std::string("none"))},
                                         {"auth-alg", sdbus::Variant(std::string("open"))}};
  } else {
    settings[kSecuritySetting] = Section{{"key-mgmt", sdbus::Variant(std::string("wpa-psk"))},
                                         {"psk", sdbus::Variant(config.Password)}};
  }
  settings["ipv6"] = Section{{"method", sdbus::Variant(std::string("ignore"))}};
  // Runs on an "ipv4" section that was either cleared or newly made, so DHCP carries no old
  // address.
  applyIPv4(settings, *req);

  if (!profile.empty()) {
    log::Debug("updating existing WLAN connection");
    // An existing profile may carry the link in use, so it is stored now and re-activated after
    // the delay; a new one is activated at once.
    TRY(bus_->update(profile, settings));
    auto active = TRY(bus_->activeConnection(device));
    reactivateLater(active, profile, device);
    return ok();
  }
  log::Debug("creating new WLAN connection");
  auto created = TRY(bus_->addConnection(settings));
  // The profile is already stored at this point, so a failed activation is logged and the call
  // still succeeds.
  if (auto st = bus_->activate(created, device); !st) {
    log::Errorf("cannot activate newConnection: {}", st.error());
  }
  return ok();
}

// Takes no lock: StartAccessPoint, StopAccessPoint and a locked scan call it with mutex_ held.
Result<NetworkAPState> NetworkServiceImpl::GetAccessPointState() {
  NetworkAPState state;
  auto device = TRY(bus_->deviceByIface("wlan0"));
  auto active = TRY(bus_->activeConnection(device));
  if (active.empty()) return state;
  auto profile = TRY(bus_->activeProfile(active));
  auto settings = TRY(bus_->settings(profile));
  // An active connection in another mode is ordinary Wi-Fi use, so the access point counts as
  // down.
  if (network::settingString(settings, "802-11-wireless", "mode") != "ap") return state;
  state.Password = TRY(storedPsk(*bus_, profile, settings));
  state.IsUp = true;
  state.SSID = bytesText(network::settingBytes(settings, "802-11-wireless", "ssid"));
  return state;
}

Status NetworkServiceImpl::StartAccessPoint(const NetworkAPConfig& config) {
  // Checked here so that a request NetworkManager would refuse leaves no
  // checkpoint and no changed profile behind.
  if (config.SSID.empty() || config.SSID.size() > 32)
    return fail("invalid SSID: must be 1 to 32 bytes");
  // WPA takes either a passphrase of 8 to 63 characters or the 256-bit key itself as 64 hex
  // digits. So 64 characters pass when all are hex digits, and a single "g" among them is refused.
  bool hexKey = config.Password.size() == 64 &&
                config.Password.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if ((config.Password.size() < 8 || config.Password.size() > 63) && !hexKey) {
    return fail("invalid passphrase: must be 8 to 63 characters");
  }
  // Held to the end, including the scan's pause of two seconds, so starts and stops run one after
  // another.
  std::lock_guard lock(mutex_);
  auto device = TRY(bus_->deviceByIface("wlan0"));
  auto state = TRY(GetAccessPointState());
  if (state.IsUp) return fail("AP already started");

  sdbus::ObjectPath checkpoint;
  // Comes before the first change, so that the rollback returns to the state without the hotspot.
  // The zero is the rollback timeout in seconds, which NetworkManager takes as no automatic
  // rollback.
  TRY(bus_->call(
      network::kNmPath, network::kNmIface, "CheckpointCreate",
      [&](sdbus::MethodCall& m) {
        m << std::vector<sdbus::ObjectPath>{sdbus::ObjectPath(device)} << uint32_t{0}
          << kCheckpointFlags;
      },
      [&](sdbus::MethodReply& r) { r >> checkpoint; }));
  // Kept at once, so the path is known even when a later step fails. A new start then replaces it,
  // and the flags destroy the old checkpoint.
  apCheckpoint_ = checkpoint;

  // Must run before the hotspot is activated: from then on scan serves this cache. The access
  // point is still down here, so this is a real scan.
  scanCache_ = TRY(scan(true));

  for (const auto& path :
       TRY(bus_->objectListProperty(device, network::kDeviceIface, "AvailableConnections"))) {
    auto settings = TRY(bus_->settings(path));
    logSettings("found connection: ", settings);
    // There is no break, so leftover hotspot profiles are removed however many the device lists.
    if (network::settingString(settings, "connection", "id") == kHotspotConnectionId) {
      logSettings("removing connection: ", settings);
      TRY(bus_->remove(path));
    }
  }

  // The "shared" method makes NetworkManager give clients their addresses and route their traffic.
  // The channel must be a uint32_t to have the D-Bus type the setting needs.
  Settings hotspot{
      {"connection",
       {{"type", sdbus::Variant(std::string("802-11-wireless"))},
        {"uuid", sdbus::Variant(newUuid())},
        {"id", sdbus::Variant(std::string(kHotspotConnectionId))}}},
      {"802-11-wireless",
       {{"ssid", sdbus::Variant(textBytes(config.SSID))},
        {"mode", sdbus::Variant(std::string("ap"))},
        {"band", sdbus::Variant(std::string("bg"))},
        {"channel", sdbus::Variant(uint32_t{1})}}},
      {kSecuritySetting,
       {{"key-mgmt", sdbus::Variant(std::string("wpa-psk"))},
        {"psk", sdbus::Variant(config.Password)}}},
      {"ipv4", {{"method", sdbus::Variant(std::string("shared"))}}},
      {"ipv6", {{"method", sdbus::Variant(std::string("ignore"))}}},
  };
  log::Debug("creating new WLAN connection");
  auto created = TRY(bus_->addConnection(hotspot));
  if (auto st = bus_->activate(created, device); !st)
    log::Errorf("cannot activate connection: {}", st.error());
  return ok();
}

Status NetworkServiceImpl::StopAccessPoint() {
  std::lock_guard lock(mutex_);
  auto state = TRY(GetAccessPointState());
  if (!state.IsUp) return fail("AP is not up");
  std::string checkpoint;
  // The path lives in memory only, so after a restart of the program it is missing while
  // NetworkManager may still hold the checkpoint; the first one it lists is used then.
  if (apCheckpoint_) {
    checkpoint = *apCheckpoint_;
  } else {
    log::Warning("checkpoint is null");
    auto held = TRY(bus_->objectListProperty(network::kNmPath, network::kNmIface, "Checkpoints"));
    if (held.empty()) return fail("chckpoint is null");
    checkpoint = held.front();
  }
  std::map<std::string, uint32_t> results;
  TRY(bus_->call(
      network::kNmPath, network::kNmIface, "CheckpointRollback",
      [&](sdbus::MethodCall& m) { m << sdbus::ObjectPath(checkpoint); },
      [&](sdbus::MethodReply& r) { r >> results; }));
  // Reached just after a successful rollback; a failed one keeps the path, so a second stop can
  // try again.
  apCheckpoint_.reset();
  return ok();
}

Result<std::unique_ptr<NetworkService>> NewNetworkService(NetworkServiceOptions options) {
  // sdbus-c++ reports a failed connection by throwing; it is turned into an error result here, so
  // callers see the same kind of failure as elsewhere.
  try {
    auto bus = std::make_shared<NmBus>(sdbus::createSystemBusConnection());
    return std::unique_ptr<NetworkService>(
        new NetworkServiceImpl(std::move(bus), std::move(options)));
  } catch (const sdbus::Error& e) {
    // A D-Bus error may come without a message, and its name is reported instead.
    return fail(wrap(Error(e.getMessage().empty() ? e.getName() : e.getMessage()),
                     "cannot connect to the system bus"));
  }
}

}  // namespace zorian::service
