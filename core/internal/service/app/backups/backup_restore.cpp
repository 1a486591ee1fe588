// The restore: a factory reset, the cloud catalogue, then every module of
// the backup in a fixed order. Records get new ids on the wiped gateway;
// the id maps carry the backup's ids to the new ones for the records that
// refer to others (rooms to sections, instances to rooms and buses,
// controller links to all three). A failed module is logged and listed and
// the restore goes on; only a failed reset stops it.

#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "core/internal/service/app/backups/backup_log.h"
#include "core/internal/service/app/backups/backup_service_impl.h"
#include "core/internal/service/app/backups/backup_translation.h"

namespace zorian::service {

using namespace backups;
using log::Level;

namespace {

using IdMap = std::map<uint32_t, int32_t>;

// Go's %v of a map: "map[1:5 2:6]", keys ascending.
std::string formatIdMap(const IdMap& map) {
  // The pairs are collected first, since fmt::join puts the separator only between elements. An
  // empty map comes out as "map[]".
  std::vector<std::string> pairs;
  for (const auto& [from, to] : map) pairs.push_back(fmt::format("{}:{}", from, to));
  return fmt::format("map[{}]", fmt::join(pairs, " "));
}

// Map entries in ascending key order, so links are restored in a stable
// order whatever order the decoder kept.
template <typename Map>
std::vector<typename Map::key_type> sortedKeys(const Map& map) {
  // Only the keys are copied. The callers read each value back with at(key), which cannot miss
  // because the key was taken from the same map.
  std::vector<typename Map::key_type> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  // Protobuf maps promise no iteration order, so instance keys met as 8, 7 leave here as 7, 8.
  // String keys sort bytewise.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Clears the restore flag when the restore ends, however it ends.
class RestoreGuard {
 public:
  // The guard does not set the flag itself. It must be built only after the caller has won the
  // flag; built earlier, a refused call would clear the flag of the restore that is still running.
  explicit RestoreGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~RestoreGuard() { flag_.store(false); }
  // A copied guard would clear the flag a second time, possibly while a later restore already
  // holds it.
  RestoreGuard(const RestoreGuard&) = delete;
  RestoreGuard& operator=(const RestoreGuard&) = delete;

 private:
  // Held by reference, so the atomic has to outlive the guard.
  std::atomic<bool>& flag_;
};

}  // namespace

// Claims the restore flag, then hands the message to restore() and returns its status unchanged,
// the list of failed modules included.
Status BackupServiceImpl::RestoreBackup(const BackupEntry& entry) {
  bool expected = false;
  // Test and set happen in one atomic step, so of two simultaneous callers exactly one continues.
  // The other is turned away before anything is reset. The strong form has no spurious failures,
  // so no retry loop is needed.
  if (!restoring_.compare_exchange_strong(expected, true)) return fail(ErrBackupRestoreRunning);
  RestoreGuard guard(restoring_);
  // An entry without a message is treated as an empty backup: the reset, the catalogue update and
  // the reactivation still run, the has_ checks keep what the reset left, and the loops have
  // nothing to do.
  if (!entry.Backup) return restore(proto::Backup::default_instance());
  return restore(*entry.Backup);
}

// Expects the caller to hold restoring_. There is no rollback: what was stored before a later
// module fails stays stored, and the failures come back as one error at the end.
Status BackupServiceImpl::restore(const proto::Backup& backup) {
  // Names in the order the modules were tried, such as "lan" or "bus_Bus 2"; they become the text
  // of the final error.
  std::vector<std::string> failed;
  // Key is the id in the backup, value the id on this gateway. A record that was not stored has no
  // entry, and the later lookups recognise a lost record by that gap.
  IdMap busIds, sectionIds, roomIds, instanceIds;
  auto moduleFailed = [&failed](std::string name) { failed.push_back(std::move(name)); };

  logf(Level::Debug, "performing factory reset");
  // Has to come before every add below, because it would wipe them. On failure nothing else in
  // this method has run yet.
  if (auto st = deps_.systemService.PerformFactoryReset(); !st) {
    return failf("cannot perform reset: {}", st.error());
  }

  logf(Level::Debug, "applying starter pack");
  // Failures of the two catalogue updates are logged but not put in the failed list, so a restore
  // without a reachable cloud can still return ok.
  if (auto st = deps_.repositoryService.ForceStarterPackUpdate(); !st) {
    logf(Level::Error, "cannot perform starterpack update: {}", st.error());
  }
  logf(Level::Debug, "updating repository");
  if (auto st = deps_.repositoryService.ForceRepositoryUpdate(); !st) {
    logf(Level::Error, "cannot perform repository update: {}", st.error());
  }

  // A backup without one of the singular records keeps what the reset left
  // (an empty LAN record would switch the LAN off).
  logf(Level::Debug, "restoring zoRIAN config");
  if (!backup.has_zorian_config()) {
    logf(Level::Warning, "backup holds no zorian config, keeping the current one");
  } else {
    const auto& in = backup.zorian_config();
    // UpdateLevel is left at its default here; the level has its own module and goes through
    // SetUpdateLevel below.
    model::ZorianConfiguration config;
    config.Name = in.name();
    // The backup carries one level and it fills both fields: 5 gives LogLevel 5 and RecordLogLevel
    // 5.
    config.LogLevel = static_cast<int32_t>(in.log_level());
    config.RecordLogLevel = static_cast<int32_t>(in.log_level());
    config.WizardDone = in.is_wizard_completed();
    config.WizardStep = 0;
    if (auto st = deps_.configurationService.UpdateZorianConfiguration(config); !st) {
      logf(Level::Warning, "cannot restore zorian config: {}", st.error());
      moduleFailed("zorian_config");
    }
  }

  logf(Level::Debug, "restoring update config");
  if (!backup.has_update_config()) {
    logf(Level::Warning, "backup holds no update config, keeping the current one");
  } else if (auto st =
                 deps_.configurationService.SetUpdateLevel(backup.update_config().update_level());
             !st) {
    logf(Level::Warning, "cannot restore update config: {}", st.error());
    moduleFailed("update_config");
  }

  logf(Level::Debug, "restoring zoRIAN activation");
  if (!backup.has_activation_data()) {
    logf(Level::Warning, "backup holds no activation data, keeping the current one");
  } else {
    const auto& in = backup.activation_data();
    model::VimbrelActivationStatus status;
    status.IsSynced = in.is_synced();
    status.HasBeenActivated = in.has_been_activated();
    // A state the translation does not know becomes an empty string, not an error.
    status.ActivationStatus = ActivationStateFromSchema(in.state());
    // An absent timestamp is stored as the Unix epoch.
    status.Timestamp = in.has_timestamp()
                           ? Time::FromUnix(in.timestamp().seconds(), in.timestamp().nanos())
                           : Time::FromUnix(0);
    if (auto st = deps_.vimbrelSyncService.RestoreActivation(status); !st) {
      logf(Level::Warning, "cannot restore activation: {}", st.error());
      moduleFailed("activation");
    }
  }
  logf(Level::Debug, "reactivating zoRIAN");
  // Runs after the status has been handed over, and also when the backup held none or restoring it
  // failed. Its own failure is logged without being listed.
  if (auto st = deps_.vimbrelSyncService.ActivateZorian(); !st) {
    logf(Level::Error, "cannot perform activation: {}", st.error());
  }

  logf(Level::Debug, "restoring lan config");
  if (!backup.has_lan()) {
    logf(Level::Warning, "backup holds no lan config, keeping the current one");
  } else {
    const auto& in = backup.lan();
    NetworkLanConfig lan;
    lan.IsUp = in.enabled();
    // An unknown mode turns into an empty word and is still passed on; whether to refuse it is
    // left to ConfigureLan.
    lan.AddressResolveMode = ResolveModeFromSchema(in.resolve_mode());
    lan.IPAddress = in.ip_address();
    lan.Mask = in.mask();
    lan.Gateway = in.gateway();
    lan.DNS = in.dns();
    if (auto st = deps_.networkService.ConfigureLan(lan); !st) {
      logf(Level::Warning, "cannot restore lan: {}", st.error());
      moduleFailed("lan");
    }
  }

  logf(Level::Debug, "restoring wlan config");
  if (!backup.has_wlan()) {
    logf(Level::Warning, "backup holds no wlan config, keeping the current one");
  } else {
    const auto& in = backup.wlan();
    NetworkWlanConfig wlan;
    wlan.IsUp = in.enabled();
    wlan.AddressResolveMode = ResolveModeFromSchema(in.resolve_mode());
    wlan.IPAddress = in.ip_address();
    wlan.Mask = in.mask();
    wlan.Gateway = in.gateway();
    wlan.DNS = in.dns();
    wlan.SSID = in.ssid();
    wlan.Password = in.password();
    // Translated like the resolve mode, with an empty word for a value outside the table.
    wlan.KeyManagement = KeyManagementFromSchema(in.key_management());
    if (auto st = deps_.networkService.ConfigureWlan(wlan); !st) {
      logf(Level::Warning, "cannot restore wlan: {}", st.error());
      moduleFailed("wlan");
    }
  }

  // Buses have to be added before the instances, which look up their new bus id in busIds.
  for (const auto& in : backup.hardware_buses()) {
    logf(Level::Debug, "restoring bus: {} {}", in.id(), in.name());
    model::HardwareBus bus;
    bus.Name = in.name();
    bus.IsDefault = in.is_default();
    // A record whose type was never set reads as RS485 and takes this branch.
    if (in.type() == proto::HardwareBus::RS485) {
      const auto& rs = in.rs485();  // absent: every field zero
      bus.Type = hardware_bus_type::RS485;
      bus.Params.PortPath = rs.port();
      bus.Params.Baud = static_cast<int32_t>(rs.speed());
      bus.Params.Parity = rs.parity();
      bus.Params.Data = static_cast<int32_t>(rs.data_bits());
      bus.Params.Stop = static_cast<int32_t>(rs.stop_bits());
      bus.Params.Protocol = ProtocolFromSchema(rs.protocol());
      bus.Params.TerminatorEnabled = rs.terminator_enabled();
      bus.Params.SwapAB = rs.swap_ab();
    } else if (in.type() == proto::HardwareBus::DALI) {
      bus.Type = hardware_bus_type::DALI;
      // Keeps the low 16 bits before narrowing: 0x10023 becomes 0x0023.
      bus.Params.Address = static_cast<uint16_t>(in.dali().address() & 0xffff);
    } else {
      logf(Level::Warning, "cannot restore bus {}: unsupported bus type: {}", in.name(),
           static_cast<int>(in.type()));
      moduleFailed(fmt::format("bus_{}", in.name()));
      // Leaves the bus out of busIds, so an instance that refers to it is restored with bus 0.
      continue;
    }
    // A bus stored before its reload notice failed still gets mapped, so
    // its instances find it.
    auto added = deps_.hardwareBusService.AddInterface(bus);
    // Despite its name, Error is a status that is true on success. There is no continue in this
    // branch, because the ID still has to be looked at.
    if (!added.Error) {
      logf(Level::Warning, "cannot restore bus {}: {}", in.name(), added.Error.error());
      moduleFailed(fmt::format("bus_{}", in.name()));
    }
    // ID 0 means that nothing was stored. A result of ID 77 together with an error is both listed
    // as failed and mapped to 77.
    if (added.ID != 0) busIds[in.id()] = added.ID;
  }

  for (const auto& in : backup.sections()) {
    logf(Level::Debug, "restoring section: {} {}", in.id(), in.name());
    auto id = deps_.roomService.AddSection(in.name(), in.is_local());
    if (!id) {
      logf(Level::Warning, "cannot restore section {}: {}", in.name(), id.error());
      moduleFailed(fmt::format("section_{}", in.name()));
      continue;
    }
    // Should two records share a backup id, the later one replaces the mapping, and references
    // then lead to the last record.
    sectionIds[in.id()] = *id;
  }

  for (const auto& in : backup.rooms()) {
    logf(Level::Debug, "restoring room: {} {}", in.id(), in.name());
    auto section = sectionIds.find(in.section_id());
    // A room needs an existing section, so a lost section takes its rooms with it: if section
    // Attic fails, its room Loft is listed as well. Instances are more lenient and fall back to 0.
    if (section == sectionIds.end()) {
      logf(Level::Warning, "cannot restore room {}: section not found", in.name());
      moduleFailed(fmt::format("room_{}", in.name()));
      continue;
    }
    auto id = deps_.roomService.AddRoom(section->second, in.name(), in.is_local());
    if (!id) {
      logf(Level::Warning, "cannot restore room {}: {}", in.name(), id.error());
      moduleFailed(fmt::format("room_{}", in.name()));
      continue;
    }
    roomIds[in.id()] = *id;
  }

  for (const auto& in : backup.users()) {
    logf(Level::Debug, "restoring user: {}", in.login());
    std::string role(in.is_admin() ? kUserRoleAdmin : kUserRoleUser);
    // The stored hash is passed on unchanged; no plain password is available at this point.
    if (auto st = deps_.authService.RestoreUser(in.login(), in.password_hash(), in.name(),
                                                in.email(), role);
        !st) {
      logf(Level::Warning, "cannot restore user {}: {}", in.login(), st.error());
      moduleFailed(fmt::format("user_{}", in.login()));
    }
  }

  for (const auto& in : backup.local_icons()) {
    logf(Level::Debug, "restoring icon: {}", in.uuid());
    // The stream keeps its own copy of the image bytes, so zero bytes and line ends in them
    // survive.
    std::istringstream image(in.icon());
    model::IconTags tags(std::vector<std::string>(in.tags().begin(), in.tags().end()));
    if (auto st = deps_.iconService.ImportIcon(image, in.uuid(), in.name(), tags, true); !st) {
      logf(Level::Warning, "cannot restore icon {}: {}", in.uuid(), st.error());
      moduleFailed(fmt::format("icon_{}", in.uuid()));
    }
  }

  for (const auto& in : backup.local_categories()) {
    logf(Level::Debug, "restoring category: {} {}", in.has_parent_id() ? in.parent_id() : "",
         in.id());
    model::Category category;
    category.Key = in.id();
    // Without a parent id the field stays as constructed, which keeps a top-level category apart
    // from one whose parent is an empty string.
    if (in.has_parent_id()) category.ParentCategory = in.parent_id();
    category.Translations = model::CategoryTranslations(
        std::map<std::string, std::string>(in.translations().begin(), in.translations().end()));
    category.IsLocal = in.is_local();
    if (auto st = deps_.categoryService.ImportCategory(category, true); !st) {
      logf(Level::Warning, "cannot restore category {}: {}", in.id(), st.error());
      moduleFailed(fmt::format("category_{}", in.id()));
    }
  }

  for (const auto& in : backup.local_vendors()) {
    logf(Level::Debug, "restoring vendor: {} {}", in.uuid(), in.name());
    // Filled by position. The order must match the fields of model::Vendor, as two swapped strings
    // would still compile.
    model::Vendor vendor{in.uuid(),     in.name(),        in.long_name(), in.country_code(),
                         in.logo_url(), in.website_url(), in.is_local()};
    if (auto st = deps_.vendorService.ImportVendor(vendor, true); !st) {
      logf(Level::Warning, "cannot restore vendor {}: {}", in.uuid(), st.error());
      moduleFailed(fmt::format("vendor_{}", in.uuid()));
    }
  }

  for (const auto& in : backup.local_templates()) {
    logf(Level::Debug, "restoring template: {}", in.uuid());
    // TRY returns from the enclosing function on an error. Inside this lambda it ends only the
    // current template; directly in the loop it would abandon the whole restore.
    auto imported = [&]() -> Status {
      model::Device device;
      device.UUID = in.uuid();
      device.Template = TRY(DecodeDeviceTemplate(in.template_()));
      device.IsLocal = in.is_local();
      device.IsCommitted = in.is_committed();
      device.IsArchived = in.is_archived();
      TRY(deps_.deviceService.ImportDevice(device, true));
      return ok();
    }();
    if (!imported) {
      logf(Level::Warning, "cannot restore template {}: {}", in.uuid(), imported.error());
      moduleFailed(fmt::format("template_{}", in.uuid()));
    }
  }

  for (const auto& in : backup.instances()) {
    logf(Level::Debug, "restoring instance: {}", in.id());
    model::Instance instance;
    // Three outcomes: no room in the backup leaves RoomID unset, a restored room gives its new id
    // (11 becomes 302, say), and a room that was lost gives 0. The bus below follows the same
    // rule.
    if (in.has_room_id()) {
      auto room = roomIds.find(in.room_id());
      instance.RoomID = room == roomIds.end() ? 0 : room->second;
    }
    if (in.has_bus_id()) {
      auto bus = busIds.find(in.bus_id());
      instance.HardwareBusID = bus == busIds.end() ? 0 : bus->second;
    }
    // Prints for example "busID: 5 -> 102 (map[4:101 5:102])". An instance without a bus leaves
    // both sides of the arrow blank, while a lost bus shows 0 on the right.
    logf(Level::Debug, "busID: {} -> {} ({})", in.has_bus_id() ? fmt::to_string(in.bus_id()) : "",
         instance.HardwareBusID ? fmt::to_string(*instance.HardwareBusID) : "",
         formatIdMap(busIds));
    // A lambda for the same reason as with the templates: an undecodable device or configuration
    // fails this instance alone, and before RestoreInstance is called.
    auto restored = [&]() -> Result<int32_t> {
      instance.Device = TRY(DecodeDeviceTemplate(in.device()));
      instance.Configuration = TRY(DecodeInstanceConfiguration(in.configuration()));
      // An empty uuid leaves DeviceUUID unset instead of storing an empty string.
      if (!in.template_uuid().empty()) instance.DeviceUUID = in.template_uuid();
      instance.StateID = 0;
      return deps_.instanceService.RestoreInstance(instance);
    }();
    if (!restored) {
      logf(Level::Warning, "cannot restore instance {}: {}", in.id(), restored.error());
      moduleFailed(fmt::format("instance_{}", in.id()));
      continue;
    }
    // Reached only after a successful restore, so controller links can trust that a mapped
    // instance exists.
    instanceIds[in.id()] = *restored;
  }

  for (const auto& in : backup.controllers()) {
    logf(Level::Debug, "restoring controller: {}", in.name());
    // Model variants share a type: HC2L gives the HC2 word and HC3L the HC3 word. An unknown value
    // gives an empty string.
    std::string type = ControllerTypeFromSchema(in.type());
    // Only the member that matches the type is filled, the others keep their defaults. Settings
    // missing from the backup read as empty strings and zeros.
    model::ControllerSettings settings;
    if (type == model::controller_type::FibaroHC2) {
      settings.FibaroHC2 = {in.settings_hc2().ip_address(), in.settings_hc2().username(),
                            in.settings_hc2().password()};
    } else if (type == model::controller_type::FibaroHC3) {
      settings.FibaroHC3 = {in.settings_hc3().ip_address(), in.settings_hc3().username(),
                            in.settings_hc3().password()};
    } else if (type == model::controller_type::RIRI) {
      settings.RIRI = {in.settings_riri().username(), in.settings_riri().password(),
                       static_cast<int32_t>(in.settings_riri().building_id()),
                       static_cast<int32_t>(in.settings_riri().interval())};
    }
    // Both arms must have one type, hence the explicit Result around failf. An unknown type thus
    // takes the same failure path as a refused creation, without CreateController being called.
    auto created =
        type.empty()
            ? Result<int32_t>(failf("unsupported controller type: {}", static_cast<int>(in.type())))
            : deps_.controllerService.CreateController(type, in.name(), settings);
    if (!created) {
      // Written without logf because this entry carries the error as a separate field next to
      // service.
      log::Write(Level::Warning, fmt::format("cannot restore controller: {}", in.name()),
                 {{"service", "backup"}, {"error", created.error().message()}});
      moduleFailed(fmt::format("controller_{}", in.name()));
      continue;
    }
    int32_t controllerId = *created;
    const auto& xrefs = in.xrefs();  // absent: four empty maps

    // Problems with links, here and in the three loops below, are logged but never added to the
    // failed list. A restore whose only trouble is a link returns ok.
    for (uint32_t key : sortedKeys(xrefs.instances())) {
      const auto& params = xrefs.instances().at(key);
      auto instance = instanceIds.find(key);
      if (instance == instanceIds.end()) {
        logf(Level::Warning, "could not restore controller instance: instance {} not restored",
             key);
        continue;
      }
      // Stays empty when the link has no RIRI values; the link is stored all the same.
      model::ControllerInstanceXrefRIRIParams riri;
      for (const auto& name : sortedKeys(params.riri().values())) {
        const auto& binding = params.riri().values().at(name);
        riri.ValuesMap[name] = {binding.variable_name(), binding.transform()};
      }
      // Only the gateway's side of the link is translated. The id on the controller's side is
      // kept, so backup instance 7 with controller instance 70 is stored as 3 and 70.
      if (auto st = deps_.controllerService.RestoreControllerInstance(
              controllerId, instance->second, static_cast<int32_t>(params.controller_instance_id()),
              riri);
          !st) {
        logf(Level::Warning, "could not restore controller instance: {}", st.error());
      }
    }
    // Icons are imported under the uuid they had, so the key is used directly and needs no id map.
    for (const auto& uuid : sortedKeys(xrefs.icon())) {
      if (auto st = deps_.controllerService.RestoreControllerIcon(
              controllerId, uuid, static_cast<int32_t>(xrefs.icon().at(uuid).controller_icon_id()));
          !st) {
        logf(Level::Warning, "could not restore controller icon: {}", st.error());
      }
    }
    for (uint32_t key : sortedKeys(xrefs.sections())) {
      auto section = sectionIds.find(key);
      if (section == sectionIds.end()) {
        logf(Level::Warning, "could not restore controller section: section {} not restored", key);
        continue;
      }
      if (auto st = deps_.controllerService.RestoreControllerSection(
              controllerId, section->second,
              static_cast<int32_t>(xrefs.sections().at(key).controller_section_id()));
          !st) {
        logf(Level::Warning, "could not restore controller section: {}", st.error());
      }
    }
    for (uint32_t key : sortedKeys(xrefs.rooms())) {
      auto room = roomIds.find(key);
      if (room == roomIds.end()) {
        logf(Level::Warning, "could not restore controller room: room {} not restored", key);
        continue;
      }
      if (auto st = deps_.controllerService.RestoreControllerRoom(
              controllerId, room->second,
              static_cast<int32_t>(xrefs.rooms().at(key).controller_room_id()));
          !st) {
        logf(Level::Warning, "could not restore controller room: {}", st.error());
      }
    }
  }

  // Example of the text built below: "failed modules: [lan bus_Bus 2]". Names are joined by spaces
  // and not quoted, even if they contain spaces themselves.
  if (failed.empty()) return ok();
  return failf("failed modules: [{}]", fmt::join(failed, " "));
}

}  // namespace zorian::service
