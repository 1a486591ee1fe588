#pragma once
// The network service: the wired LAN on eth0, the Wi-Fi client and the access
// point on wlan0, all owned by NetworkManager. The records below are plain
// values; their texts are empty when unknown.
//
// Secrets: `NetworkWlanConfig::Password` and `NetworkAPState::Password` carry
// the clear passphrase (the backup and the routes with a token or on the
// gateway itself need it); the open route blanks it and nothing logs it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::service {

// NetworkAddressResolveMode
inline constexpr std::string_view kAddressResolveStatic = "static";
inline constexpr std::string_view kAddressResolveDhcp = "dhcp";
inline constexpr std::string_view kAddressResolveIgnore = "ignore";
inline constexpr std::string_view kAddressResolveShared = "shared";

// NetworkWlanKeyManagement
inline constexpr std::string_view kKeyManagementNone = "none";
inline constexpr std::string_view kKeyManagementWep = "wep";
inline constexpr std::string_view kKeyManagementWpaPsk = "wpa-psk";

// NetworkWlanMode
inline constexpr std::string_view kWlanModeNormal = "normal";
inline constexpr std::string_view kWlanModeAp = "ap";

// The NetworkManager profiles that carry the system's names.
inline constexpr std::string_view kWiredConnectionId = "zoRIAN-Wired";
inline constexpr std::string_view kWifiConnectionId = "zoRIAN-WiFi";
inline constexpr std::string_view kHotspotConnectionId = "zoRIAN-WiFi-Hotspot";

struct NetworkLanConfig {
  bool IsUp = false;
  std::string AddressResolveMode;
  std::string IPAddress;
  std::string Mask;
  std::string Gateway;
  std::string DNS;
  bool operator==(const NetworkLanConfig&) const = default;
};

struct NetworkLanState {
  bool IsUp = false;
  std::string AddressResolveMode;
  std::string IPAddress;
  std::string Mask;
  std::string Gateway;
  bool operator==(const NetworkLanState&) const = default;
};

struct NetworkWlanConfig {
  bool IsUp = false;
  std::string AddressResolveMode;
  std::string IPAddress;
  std::string Mask;
  std::string Gateway;
  std::string DNS;
  std::string SSID;
  std::string Password;
  std::string KeyManagement;
  bool operator==(const NetworkWlanConfig&) const = default;
};

struct NetworkWlanState {
  bool IsUp = false;
  std::string Mode;
  std::string AddressResolveMode;
  std::string SSID;
  std::string IPAddress;
  std::string Mask;
  std::string Gateway;
  int SignalStrength = 0;  // 0-100
  bool operator==(const NetworkWlanState&) const = default;
};

struct NetworkWlanScanNetwork {
  std::string SSID;
  int SignalStrength = 0;  // 0-100
  std::string KeyManagement;
  bool operator==(const NetworkWlanScanNetwork&) const = default;
};

struct NetworkWlanScan {
  std::vector<NetworkWlanScanNetwork> Networks;
  bool operator==(const NetworkWlanScan&) const = default;
};

struct NetworkAPConfig {
  std::string SSID;
  std::string Password;
};

struct NetworkAPState {
  bool IsUp = false;
  std::string SSID;
  std::string Password;
  bool operator==(const NetworkAPState&) const = default;
};

class NetworkService {
 public:
  virtual ~NetworkService() = default;

  virtual Status ConfigureLan(const NetworkLanConfig& config) = 0;
  virtual Status ConfigureWlan(const NetworkWlanConfig& config) = 0;
  virtual Result<NetworkAPState> GetAccessPointState() = 0;
  virtual Result<NetworkLanConfig> GetLanConfiguration() = 0;
  virtual Result<NetworkLanState> GetLanState() = 0;
  virtual Result<NetworkWlanConfig> GetWlanConfiguration() = 0;
  virtual Result<NetworkWlanState> GetWlanState() = 0;
  virtual Result<NetworkWlanScan> ScanWlan() = 0;
  virtual Status StartAccessPoint(const NetworkAPConfig& config) = 0;
  virtual Status StopAccessPoint() = 0;
};

}  // namespace zorian::service
