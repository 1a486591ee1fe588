#pragma once
// Starts the fake NetworkManager on a private system bus for one test process
// and points DBUS_SYSTEM_BUS_ADDRESS at it; stops both when destroyed.
// The control calls reach the fake's org.freedesktop.DBus.Mock interface.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::testing {

class FakeNetworkManager {
 public:
  using Settings = std::map<std::string, std::map<std::string, sdbus::Variant>>;

  // withNetworkManager false: the bus alone, as on a gateway whose
  // NetworkManager does not run.
  static Result<std::unique_ptr<FakeNetworkManager>> Start(bool withNetworkManager = true);
  ~FakeNetworkManager();

  const std::string& BusAddress() const { return address_; }

  // Control of the fake.
  Result<std::string> AddProfile(const Settings& settings, const std::string& activateOn);
  Status AddAccessPoint(const std::string& ssid, uint8_t strength, uint32_t wpaFlags,
                        uint32_t rsnFlags);
  // Lists an access point whose object no longer exists.
  Status AddVanishedAccessPoint();
  Status SetDhcpLease(const std::string& iface, const std::string& address, uint32_t prefix,
                      const std::string& gateway);
  Status FailMethod(const std::string& method, const std::string& errorName,
                    const std::string& message);
  Status ClearFailures();
  // A stored profile with its secrets, as NetworkManager keeps it.
  Result<Settings> StoredProfile(const std::string& path);
  // How often `method` was called on the object at `path`.
  Result<size_t> CallCount(const std::string& path, const std::string& method);

  // Readings through NetworkManager's own interface.
  Result<std::vector<std::string>> Profiles();
  Result<std::string> ProfileId(const std::string& path);
  // GetSettings of a profile: what any NetworkManager client sees.
  Result<Settings> ProfileSettings(const std::string& path);
  // The id of the profile active on `iface`, or "" when none is.
  Result<std::string> ActiveProfileId(const std::string& iface);
  Result<std::vector<std::string>> Checkpoints();
  Status Disconnect(const std::string& iface);

 private:
  FakeNetworkManager() = default;
  std::unique_ptr<sdbus::IProxy> proxy(const std::string& path);

  std::string dir_;
  std::string address_;
  std::unique_ptr<sdbus::IConnection> connection_;
};

}  // namespace zorian::testing
