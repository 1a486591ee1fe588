/*
 * Turns NetworkManager requests into blocking D-Bus calls and reads typed values out of the
 * settings maps that come back. Each request method ends in NmBus::call, which takes the mutex,
 * runs the exchange and turns exceptions into a failed Status. Paths returned by one method feed
 * the next: interface name to device, device to active connection, active connection to profile,
 * profile to settings. The free functions after the class touch no bus and take no lock; they read
 * or format maps the caller already holds.
 */
#include "core/internal/service/app/network/nm_bus.h"

#include <set>

namespace zorian::service::network {

namespace {

// NetworkManager's answer text when it has one, else the D-Bus error name.
Error fromDbus(const sdbus::Error& e) {
  return Error(e.getMessage().empty() ? e.getName() : e.getMessage());
}

// The empty result is not a valid D-Bus object path, so test for it before passing it on, for
// example from activeConnection to activeProfile.
std::string orNone(const std::string& path) { return path == "/" ? std::string() : path; }

template <typename T>
bool holds(const sdbus::Variant& v) {
  // The match is on the exact D-Bus type: a uint32 24 holds neither int32 nor string. A Variant
  // whose type cannot be read counts as no match, so the readers below fall back to empty.
  try {
    return v.containsValueOfType<T>();
  } catch (const sdbus::Error&) {
    return false;
  }
}

// The pointer, here and in findKey, points into `s` and lasts only while that map keeps the entry.
const Section* findSection(const Settings& s, const std::string& section) {
  auto it = s.find(section);
  return it == s.end() ? nullptr : &it->second;
}

const sdbus::Variant* findKey(const Settings& s, const std::string& section,
                              const std::string& key) {
  const Section* sec = findSection(s, section);
  if (sec == nullptr) return nullptr;
  auto it = sec->find(key);
  return it == sec->end() ? nullptr : &it->second;
}

// Keys whose values are secrets in any section of a profile.
bool isSecretKey(const std::string& key) {
  // Names match exactly, whatever the section. sectionForLog relies on this set alone, so a new
  // secret key must be added here or its value is formatted like any other.
  static const std::set<std::string> kSecrets{"psk",
                                              "wep-key0",
                                              "wep-key1",
                                              "wep-key2",
                                              "wep-key3",
                                              "leap-password",
                                              "password",
                                              "private-key-password",
                                              "phase2-private-key-password",
                                              "pin",
                                              "secrets"};
  return kSecrets.contains(key);
}

}  // namespace

// Takes ownership of the connection, which must not be null: call dereferences it without a check.
NmBus::NmBus(std::unique_ptr<sdbus::IConnection> connection) : connection_(std::move(connection)) {}

Status NmBus::call(const std::string& path, const char* iface, const char* method,
                   const std::function<void(sdbus::MethodCall&)>& fill,
                   const std::function<void(sdbus::MethodReply&)>& read) {
  // The lock covers building, sending and reading, so a second thread waits for the whole round
  // trip. The mutex is not recursive: `fill` and `read` must not call NmBus methods. Both run
  // before call returns, so they may capture locals by reference.
  std::lock_guard lock(mutex_);
  try {
    auto proxy = sdbus::createProxy(*connection_, kNmService, path);
    auto m = proxy->createMethodCall(iface, method);
    if (fill) fill(m);
    auto reply = proxy->callMethod(m);
    // Reading stays inside the try: a reply of an unexpected type throws here, for instance from
    // v.get<T>() in property, and becomes a failed Status.
    if (read) read(reply);
    return ok();
  } catch (const sdbus::Error& e) {
    return fail(fromDbus(e));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> NmBus::objectProperty(const std::string& path, const char* iface,
                                          const char* name) {
  auto value = TRY(property<sdbus::ObjectPath>(path, iface, name));
  return orNone(value);
}

Result<std::vector<std::string>> NmBus::objectListProperty(const std::string& path,
                                                           const char* iface, const char* name) {
  auto values = TRY(property<std::vector<sdbus::ObjectPath>>(path, iface, name));
  return std::vector<std::string>(values.begin(), values.end());
}

Result<std::string> NmBus::deviceByIface(const std::string& iface) {
  sdbus::ObjectPath device;
  TRY(call(
      kNmPath, kNmIface, "GetDeviceByIpIface", [&](sdbus::MethodCall& m) { m << iface; },
      [&](sdbus::MethodReply& r) { r >> device; }));
  return std::string(device);
}

Result<std::string> NmBus::activeConnection(const std::string& device) {
  return objectProperty(device, kDeviceIface, "ActiveConnection");
}

Result<std::string> NmBus::activeProfile(const std::string& activeConnection) {
  return objectProperty(activeConnection, kActiveIface, "Connection");
}

// NetworkManager leaves secrets out of this answer; they have to be fetched per section with
// secrets().
Result<Settings> NmBus::settings(const std::string& profile) {
  Settings s;
  TRY(call(profile, kConnectionIface, "GetSettings", {}, [&](sdbus::MethodReply& r) { r >> s; }));
  return s;
}

Result<Settings> NmBus::secrets(const std::string& profile, const std::string& setting) {
  Settings s;
  TRY(call(
      profile, kConnectionIface, "GetSecrets", [&](sdbus::MethodCall& m) { m << setting; },
      [&](sdbus::MethodReply& r) { r >> s; }));
  return s;
}

// The map replaces the whole profile, so start from settings() and change that rather than send
// only the changed keys.
Status NmBus::update(const std::string& profile, const Settings& settings) {
  return call(profile, kConnectionIface, "Update", [&](sdbus::MethodCall& m) { m << settings; });
}

Status NmBus::remove(const std::string& profile) {
  return call(profile, kConnectionIface, "Delete", {});
}

Result<std::string> NmBus::addConnection(const Settings& settings) {
  sdbus::ObjectPath path;
  TRY(call(
      kNmSettingsPath, kSettingsIface, "AddConnection",
      [&](sdbus::MethodCall& m) { m << settings; }, [&](sdbus::MethodReply& r) { r >> path; }));
  return std::string(path);
}

Result<std::vector<std::string>> NmBus::listConnections() {
  std::vector<sdbus::ObjectPath> paths;
  TRY(call(kNmSettingsPath, kSettingsIface, "ListConnections", {},
           [&](sdbus::MethodReply& r) { r >> paths; }));
  return std::vector<std::string>(paths.begin(), paths.end());
}

// Returns the path of the active connection, which deactivate expects, not the profile path. The
// reply means that activation has started, not that the link is up.
Result<std::string> NmBus::activate(const std::string& profile, const std::string& device) {
  sdbus::ObjectPath active;
  TRY(call(
      kNmPath, kNmIface, "ActivateConnection",
      [&](sdbus::MethodCall& m) {
        // The order is fixed by the D-Bus method: profile, device, specific object. The last "/"
        // leaves the choice of, say, an access point to NetworkManager.
        m << sdbus::ObjectPath(profile) << sdbus::ObjectPath(device) << sdbus::ObjectPath("/");
      },
      [&](sdbus::MethodReply& r) { r >> active; }));
  return std::string(active);
}

Status NmBus::deactivate(const std::string& activeConnection) {
  return call(kNmPath, kNmIface, "DeactivateConnection",
              [&](sdbus::MethodCall& m) { m << sdbus::ObjectPath(activeConnection); });
}

// Unlike deactivate, this also keeps the device from connecting again by itself until someone
// activates it.
Status NmBus::disconnect(const std::string& device) {
  return call(device, kDeviceIface, "Disconnect", {});
}

std::string settingString(const Settings& s, const std::string& section, const std::string& key) {
  const sdbus::Variant* v = findKey(s, section, key);
  // The holds test goes before get because get throws on a type mismatch, and no try surrounds
  // these readers. An empty result can mean missing, of another type or truly empty.
  return v != nullptr && holds<std::string>(*v) ? v->get<std::string>() : std::string();
}

std::vector<uint8_t> settingBytes(const Settings& s, const std::string& section,
                                  const std::string& key) {
  const sdbus::Variant* v = findKey(s, section, key);
  return v != nullptr && holds<std::vector<uint8_t>>(*v) ? v->get<std::vector<uint8_t>>()
                                                         : std::vector<uint8_t>();
}

std::vector<uint32_t> settingUints(const Settings& s, const std::string& section,
                                   const std::string& key) {
  const sdbus::Variant* v = findKey(s, section, key);
  return v != nullptr && holds<std::vector<uint32_t>>(*v) ? v->get<std::vector<uint32_t>>()
                                                          : std::vector<uint32_t>();
}

AddressData settingAddressData(const Settings& s, const std::string& section,
                               const std::string& key) {
  const sdbus::Variant* v = findKey(s, section, key);
  return v != nullptr && holds<AddressData>(*v) ? v->get<AddressData>() : AddressData();
}

std::string recordString(const Section& record, const std::string& key) {
  auto it = record.find(key);
  return it != record.end() && holds<std::string>(it->second) ? it->second.get<std::string>()
                                                              : std::string();
}

std::optional<uint32_t> recordUint(const Section& record, const std::string& key) {
  auto it = record.find(key);
  // nullopt keeps absent apart from zero: a uint32 0 gives 0, while the string "24" gives nullopt.
  if (it == record.end() || !holds<uint32_t>(it->second)) return std::nullopt;
  return it->second.get<uint32_t>();
}

// Each branch asks for the very type that the peeked signature names, as get would throw on
// another. A bare Variant carries no key, so a plain string comes back unhidden; data that may
// hold secrets should enter through sectionForLog or settingsForLog.
Dynamic variantForLog(const sdbus::Variant& v) {
  std::string type;
  try {
    type = v.peekValueType();
    if (type == "s") return v.get<std::string>();
    if (type == "o") return std::string(v.get<sdbus::ObjectPath>());
    if (type == "b") return v.get<bool>();
    if (type == "y") return v.get<uint8_t>();
    if (type == "u") return v.get<uint32_t>();
    if (type == "i") return v.get<int32_t>();
    if (type == "t") return v.get<uint64_t>();
    if (type == "x") return v.get<int64_t>();
    if (type == "d") return v.get<double>();
    auto list = [](const auto& values) {
      Dynamic::List out;
      for (const auto& x : values) out.emplace_back(x);
      return Dynamic(std::move(out));
    };
    if (type == "ay") return list(v.get<std::vector<uint8_t>>());
    if (type == "au") return list(v.get<std::vector<uint32_t>>());
    if (type == "as") return list(v.get<std::vector<std::string>>());
    if (type == "ao") {
      Dynamic::List out;
      for (const auto& p : v.get<std::vector<sdbus::ObjectPath>>())
        out.emplace_back(std::string(p));
      return Dynamic(std::move(out));
    }
    if (type == "aau") {
      Dynamic::List out;
      for (const auto& x : v.get<std::vector<std::vector<uint32_t>>>()) out.push_back(list(x));
      return Dynamic(std::move(out));
    }
    // Nested maps go back through sectionForLog, so secret keys inside them are hidden too.
    if (type == "a{sv}") return sectionForLog(v.get<Section>());
    if (type == "aa{sv}") {
      Dynamic::List out;
      for (const auto& x : v.get<AddressData>()) out.push_back(sectionForLog(x));
      return Dynamic(std::move(out));
    }
  } catch (const sdbus::Error&) {
  }
  // Reached for unlisted types and after a swallowed error: "a{ss}" gives "<a{ss}>", and a failed
  // peek, with `type` still empty, gives "<>".
  return "<" + type + ">";
}

Dynamic sectionForLog(const Section& values) {
  Dynamic::Map out;
  for (const auto& [key, value] : values) {
    // The key is tested first, so a secret's value is not even read.
    out.emplace(key, isSecretKey(key) ? Dynamic("<hidden>") : variantForLog(value));
  }
  return Dynamic(std::move(out));
}

Dynamic settingsForLog(const Settings& s) {
  Dynamic::Map out;
  for (const auto& [name, section] : s) out.emplace(name, sectionForLog(section));
  return Dynamic(std::move(out));
}

}  // namespace zorian::service::network
