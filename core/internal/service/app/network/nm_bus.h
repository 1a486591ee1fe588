#pragma once
// A thin client of NetworkManager's D-Bus objects: one system-bus connection,
// calls made one at a time on it (sd-bus connections are not thread-safe),
// D-Bus errors turned into Error with NetworkManager's own message.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"

namespace zorian::service::network {

inline constexpr const char* kNmService = "org.freedesktop.NetworkManager";
inline constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
inline constexpr const char* kNmSettingsPath = "/org/freedesktop/NetworkManager/Settings";
inline constexpr const char* kNmIface = "org.freedesktop.NetworkManager";
inline constexpr const char* kSettingsIface = "org.freedesktop.NetworkManager.Settings";
inline constexpr const char* kConnectionIface =
    "org.freedesktop.NetworkManager.Settings.Connection";
inline constexpr const char* kDeviceIface = "org.freedesktop.NetworkManager.Device";
inline constexpr const char* kWirelessIface = "org.freedesktop.NetworkManager.Device.Wireless";
inline constexpr const char* kAccessPointIface = "org.freedesktop.NetworkManager.AccessPoint";
inline constexpr const char* kActiveIface = "org.freedesktop.NetworkManager.Connection.Active";
inline constexpr const char* kIp4Iface = "org.freedesktop.NetworkManager.IP4Config";

using Section = std::map<std::string, sdbus::Variant>;
using Settings = std::map<std::string, Section>;
using AddressData = std::vector<std::map<std::string, sdbus::Variant>>;

class NmBus {
 public:
  explicit NmBus(std::unique_ptr<sdbus::IConnection> connection);

  // Calls `method`; `fill` appends the arguments, `read` takes the answer.
  Status call(const std::string& path, const char* iface, const char* method,
              const std::function<void(sdbus::MethodCall&)>& fill,
              const std::function<void(sdbus::MethodReply&)>& read = {});

  template <typename T>
  Result<T> property(const std::string& path, const char* iface, const char* name) {
    T value{};
    TRY(call(
        path, "org.freedesktop.DBus.Properties", "Get",
        [&](sdbus::MethodCall& m) { m << std::string(iface) << std::string(name); },
        [&](sdbus::MethodReply& r) {
          sdbus::Variant v;
          r >> v;
          value = v.get<T>();
        }));
    return value;
  }

  // Object paths: "" stands for NetworkManager's "/" (none).
  Result<std::string> objectProperty(const std::string& path, const char* iface, const char* name);
  Result<std::vector<std::string>> objectListProperty(const std::string& path, const char* iface,
                                                      const char* name);

  Result<std::string> deviceByIface(const std::string& iface);
  Result<std::string> activeConnection(const std::string& device);
  Result<std::string> activeProfile(const std::string& activeConnection);
  Result<Settings> settings(const std::string& profile);
  Result<Settings> secrets(const std::string& profile, const std::string& setting);
  Status update(const std::string& profile, const Settings& settings);
  Status remove(const std::string& profile);
  Result<std::string> addConnection(const Settings& settings);
  Result<std::vector<std::string>> listConnections();
  Result<std::string> activate(const std::string& profile, const std::string& device);
  Status deactivate(const std::string& activeConnection);
  Status disconnect(const std::string& device);

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::mutex mutex_;
};

// Readings of settings: a missing key or one of another type reads as empty.
std::string settingString(const Settings& s, const std::string& section, const std::string& key);
std::vector<uint8_t> settingBytes(const Settings& s, const std::string& section,
                                  const std::string& key);
// A value of one record of an "address-data" list; empty when absent or of another type.
std::string recordString(const Section& record, const std::string& key);
std::optional<uint32_t> recordUint(const Section& record, const std::string& key);
std::vector<uint32_t> settingUints(const Settings& s, const std::string& section,
                                   const std::string& key);
AddressData settingAddressData(const Settings& s, const std::string& section,
                               const std::string& key);

// The default text form of settings for debug lines, secrets blanked.
Dynamic settingsForLog(const Settings& s);
Dynamic sectionForLog(const Section& values);
Dynamic variantForLog(const sdbus::Variant& v);

}  // namespace zorian::service::network
