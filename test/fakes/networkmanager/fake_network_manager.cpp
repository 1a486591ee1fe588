/*
 * Runs a fake NetworkManager through shell scripts and talks to it over D-Bus. Start() makes a
 * scratch directory, lets start.sh bring up the bus, reads the bus address from the env file and
 * opens the one connection that later calls share. Control calls go to the mock interface,
 * readings to NetworkManager's own interfaces, and both pass through guarded(), which turns D-Bus
 * exceptions into error results. The destructor closes the connection, runs stop.sh and removes
 * the directory.
 */
#include "test/fakes/networkmanager/fake_network_manager.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zorian::testing {

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";
// The object that takes the control calls; NetworkManager's own object is a different one,
// /org/freedesktop/NetworkManager.
constexpr const char* kMain = "/org/freedesktop";

Error fromDbus(const sdbus::Error& e) { return Error(e.getName() + ": " + e.getMessage()); }

// Runs f and returns what it returns, or the sdbus::Error it threw as an error of the same type.
// The lambdas name their Result or Status as return type because decltype(f()) must be able to
// hold that error. Other exceptions pass through.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const sdbus::Error& e) {
    return tl::unexpected<Error>(fromDbus(e));
  }
}

std::string unquote(std::string v) {
  // Strips one pair of quotes: 'unix:path=/x' becomes unix:path=/x. The size check keeps a lone
  // quote from counting as both ends.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

Result<std::unique_ptr<FakeNetworkManager>> FakeNetworkManager::Start(bool withNetworkManager) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorian-fake-nm-XXXXXX").string();
  // mkdtemp() replaces the XXXXXX in place, so tmpl is the real directory name from here on.
  if (mkdtemp(tmpl.data()) == nullptr) return fail("cannot create a directory for the fake bus");
  std::unique_ptr<FakeNetworkManager> fake(new FakeNetworkManager());
  // Set before the script runs, so that the destructor stops the bus and removes the directory if
  // a later step fails.
  fake->dir_ = tmpl;
  std::string cmd = std::string(ZORIAN_FAKE_NM_DIR) + "/start.sh '" + tmpl + "'" +
                    (withNetworkManager ? "" : " --bus-only") + " --owner " +
                    std::to_string(getpid()) + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) return failf("cannot start the fake NetworkManager ({})", cmd);
  std::ifstream env(tmpl + "/env");
  for (std::string line; std::getline(env, line);) {
    // Splits at the first '=' because the address has its own: in
    // DBUS_SYSTEM_BUS_ADDRESS='unix:path=/x' the value starts at the quote.
    auto eq = line.find('=');
    if (eq != std::string::npos && line.substr(0, eq) == "DBUS_SYSTEM_BUS_ADDRESS") {
      fake->address_ = unquote(line.substr(eq + 1));
    }
  }
  if (fake->address_.empty()) return fail("the fake bus gave no address");
  // Must come before the connection is opened, which looks up the system bus through this
  // variable. It holds for the whole process, so code under test that connects later reaches the
  // fake too.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", fake->address_.c_str(), 1);
  try {
    fake->connection_ = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return fail(fromDbus(e));
  }
  return fake;
}

FakeNetworkManager::~FakeNetworkManager() {
  // Closed first, while the bus still runs.
  connection_.reset();
  if (dir_.empty()) return;
  std::string cmd = std::string(ZORIAN_FAKE_NM_DIR) + "/stop.sh '" + dir_ + "'";
  (void)std::system(cmd.c_str());
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<sdbus::IProxy> FakeNetworkManager::proxy(const std::string& path) {
  // The proxy borrows connection_ and must not outlive it; callers use it as a temporary within
  // one statement.
  return sdbus::createProxy(*connection_, kService, path);
}

Result<std::string> FakeNetworkManager::AddProfile(const Settings& settings,
                                                   const std::string& activateOn) {
  return guarded([&]() -> Result<std::string> {
    sdbus::ObjectPath path;
    proxy(kMain)
        ->callMethod("AddProfile")
        .onInterface(kMockIface)
        .withArguments(settings, activateOn)
        .storeResultsTo(path);
    // This path names the new profile for StoredProfile(), ProfileSettings() and ProfileId().
    return std::string(path);
  });
}

Status FakeNetworkManager::AddAccessPoint(const std::string& ssid, uint8_t strength,
                                          uint32_t wpaFlags, uint32_t rsnFlags) {
  return guarded([&]() -> Status {
    sdbus::ObjectPath path;
    proxy(kMain)
        ->callMethod("AddAccessPoint")
        .onInterface(kMockIface)
        .withArguments(ssid, strength, wpaFlags, rsnFlags)
        .storeResultsTo(path);
    return ok();
  });
}

Status FakeNetworkManager::AddVanishedAccessPoint() {
  return guarded([&]() -> Status {
    sdbus::ObjectPath path;
    proxy(kMain)->callMethod("AddVanishedAccessPoint").onInterface(kMockIface).storeResultsTo(path);
    return ok();
  });
}

Status FakeNetworkManager::SetDhcpLease(const std::string& iface, const std::string& address,
                                        uint32_t prefix, const std::string& gateway) {
  return guarded([&]() -> Status {
    // With no results to store, sdbus-c++ sends the call when the temporary invoker is destroyed
    // at the end of the statement. It waits for the reply there and can still throw, so guarded()
    // sees a failure.
    proxy(kMain)
        ->callMethod("SetDhcpLease")
        .onInterface(kMockIface)
        .withArguments(iface, address, prefix, gateway);
    return ok();
  });
}

Status FakeNetworkManager::FailMethod(const std::string& method, const std::string& errorName,
                                      const std::string& message) {
  return guarded([&]() -> Status {
    proxy(kMain)
        ->callMethod("FailMethod")
        .onInterface(kMockIface)
        .withArguments(method, errorName, message);
    return ok();
  });
}

Status FakeNetworkManager::ClearFailures() {
  return guarded([&]() -> Status {
    proxy(kMain)->callMethod("ClearFailures").onInterface(kMockIface);
    return ok();
  });
}

Result<FakeNetworkManager::Settings> FakeNetworkManager::StoredProfile(const std::string& path) {
  return guarded([&]() -> Result<Settings> {
    Settings s;
    // The path travels as an argument to the mock, whereas ProfileSettings() calls the profile
    // object itself.
    proxy(kMain)
        ->callMethod("GetStoredProfile")
        .onInterface(kMockIface)
        .withArguments(path)
        .storeResultsTo(s);
    return s;
  });
}

Result<size_t> FakeNetworkManager::CallCount(const std::string& path, const std::string& method) {
  return guarded([&]() -> Result<size_t> {
    // One entry for each recorded call, with its time stamp and arguments; the type must match the
    // reply even though just the number is used.
    std::vector<sdbus::Struct<uint64_t, std::vector<sdbus::Variant>>> calls;
    proxy(path)
        ->callMethod("GetMethodCalls")
        .onInterface(kMockIface)
        .withArguments(method)
        .storeResultsTo(calls);
    return calls.size();
  });
}

Result<std::vector<std::string>> FakeNetworkManager::Profiles() {
  return guarded([&]() -> Result<std::vector<std::string>> {
    std::vector<sdbus::ObjectPath> paths;
    proxy("/org/freedesktop/NetworkManager/Settings")
        ->callMethod("ListConnections")
        .onInterface("org.freedesktop.NetworkManager.Settings")
        .storeResultsTo(paths);
    return std::vector<std::string>(paths.begin(), paths.end());
  });
}

Result<FakeNetworkManager::Settings> FakeNetworkManager::ProfileSettings(const std::string& path) {
  return guarded([&]() -> Result<Settings> {
    Settings s;
    proxy(path)
        ->callMethod("GetSettings")
        .onInterface("org.freedesktop.NetworkManager.Settings.Connection")
        .storeResultsTo(s);
    return s;
  });
}

Result<std::string> FakeNetworkManager::ProfileId(const std::string& path) {
  auto s = TRY(ProfileSettings(path));
  // Guarded again, since reading the Variant as a string can throw after ProfileSettings() has
  // returned.
  return guarded([&]() -> Result<std::string> { return s["connection"]["id"].get<std::string>(); });
}

Result<std::string> FakeNetworkManager::ActiveProfileId(const std::string& iface) {
  auto active = guarded([&]() -> Result<std::string> {
    // Goes from the device to its active connection and from there to the profile, whose id
    // ProfileId() reads.
    sdbus::ObjectPath a = proxy("/org/freedesktop/NetworkManager/Devices/" + iface)
                              ->getProperty("ActiveConnection")
                              .onInterface("org.freedesktop.NetworkManager.Device");
    // D-Bus has no null object path; "/" stands for no active connection.
    if (a == "/") return std::string();
    sdbus::ObjectPath c = proxy(a)
                              ->getProperty("Connection")
                              .onInterface("org.freedesktop.NetworkManager.Connection.Active");
    return std::string(c);
  });
  // Hands on the error or the empty string as it is; an empty string is no valid object path for
  // ProfileId().
  if (!active || active->empty()) return active;
  return ProfileId(*active);
}

Result<std::vector<std::string>> FakeNetworkManager::Checkpoints() {
  return guarded([&]() -> Result<std::vector<std::string>> {
    std::vector<sdbus::ObjectPath> paths = proxy("/org/freedesktop/NetworkManager")
                                               ->getProperty("Checkpoints")
                                               .onInterface("org.freedesktop.NetworkManager");
    return std::vector<std::string>(paths.begin(), paths.end());
  });
}

Status FakeNetworkManager::Disconnect(const std::string& iface) {
  return guarded([&]() -> Status {
    proxy("/org/freedesktop/NetworkManager/Devices/" + iface)
        ->callMethod("Disconnect")
        .onInterface("org.freedesktop.NetworkManager.Device");
    return ok();
  });
}

}  // namespace zorian::testing
