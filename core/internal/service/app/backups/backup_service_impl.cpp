/*
 * Builds a backup of the gateway as one message by asking one service after another for its part
 * and copying the answers into it. The two public creators differ in scope alone, and scope
 * matters only for the catalogue of templates, icons, categories and vendors: all of it in a full
 * backup, the local items in a cloud one. The first failing call ends the creation with its error,
 * so a caller never gets a partly filled backup. Name, time and firmware version stand beside the
 * message, so two backups of unchanged state can carry equal messages.
 */
#include "core/internal/service/app/backups/backup_service_impl.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/internal/service/app/backups/backup_log.h"
#include "core/internal/service/app/backups/backup_translation.h"

namespace zorian::service {

using namespace backups;

namespace {

// The backup directory holds passwords in clear: owner only.
constexpr auto kBackupDirPermissions = std::filesystem::perms::owner_all;

// Called from the constructor. An empty path means that there is nothing to create. The error_code
// overloads keep a file system failure from throwing out of the constructor.
void createBackupDirectory(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  std::filesystem::create_directories(path, ec);
  if (ec) return;
  // Replace sets exactly the owner's bits and drops those for group and others that creation may
  // have left.
  std::filesystem::permissions(path, kBackupDirPermissions, std::filesystem::perm_options::replace,
                               ec);
}

// Ids and the references to them go through the same cast, so that they still match each other in
// the message; a negative id would wrap, -1 becoming 4294967295.
uint32_t id32(int32_t id) { return static_cast<uint32_t>(id); }

}  // namespace

BackupServiceImpl::BackupServiceImpl(const config::Configuration& configuration,
                                     BackupServiceDeps deps)
    : configuration_(configuration), deps_(std::move(deps)) {
  createBackupDirectory(configuration_.BackupPath);
}

std::unique_ptr<BackupService> NewBackupService(const config::Configuration& configuration,
                                                BackupServiceDeps deps) {
  return std::make_unique<BackupServiceImpl>(configuration, std::move(deps));
}

// An empty deps_.now means the system clock; a given one lets the caller decide the time stamp.
Time BackupServiceImpl::now() const { return deps_.now ? deps_.now() : Time::Now(); }

Result<BackupEntry> BackupServiceImpl::CreateFullBackup(const std::string& name) {
  return createBackup(name, Scope::Full);
}

Result<BackupEntry> BackupServiceImpl::CreateCloudBackup(const std::string& name) {
  return createBackup(name, Scope::Cloud);
}

Result<BackupEntry> BackupServiceImpl::createBackup(const std::string& name, Scope scope) {
  auto info = TRY(deps_.systemService.GetSystemInfo());

  BackupEntry entry;
  entry.Timestamp = now();
  entry.FirmwareVersion = info.FirmwareVersion;
  entry.BackupSchema = std::string(protomodel::kBackupSchemaVersion);
  entry.Name = name;
  entry.Backup = std::make_unique<proto::Backup>();
  // The message lives on the heap and belongs to the entry; the helpers below get this reference
  // and so add to the same message.
  proto::Backup& backup = *entry.Backup;
  backup.set_schema_version(std::string(protomodel::kBackupSchemaVersion));

  auto activation = TRY(deps_.vimbrelSyncService.GetActivationStatus());
  auto* act = backup.mutable_activation_data();
  act->set_is_synced(activation.IsSynced);
  act->set_has_been_activated(activation.HasBeenActivated);
  act->set_state(ActivationStateToSchema(activation.ActivationStatus));
  // Unlike the entry's own time stamp this one is part of the message, so a new activation time
  // changes the backup's hash.
  act->mutable_timestamp()->set_seconds(activation.Timestamp.UnixSeconds());
  act->mutable_timestamp()->set_nanos(activation.Timestamp.Nanos());

  auto config = TRY(deps_.configurationService.GetZorianConfiguration());
  backup.mutable_zorian_config()->set_name(config.Name);
  backup.mutable_zorian_config()->set_is_wizard_completed(config.WizardDone);
  backup.mutable_zorian_config()->set_log_level(static_cast<uint32_t>(config.LogLevel));
  backup.mutable_update_config()->set_update_level(config.UpdateLevel);

  auto lanConfig = TRY(deps_.networkService.GetLanConfiguration());
  auto wlanConfig = TRY(deps_.networkService.GetWlanConfiguration());
  auto* lan = backup.mutable_lan();
  lan->set_enabled(lanConfig.IsUp);
  lan->set_resolve_mode(ResolveModeToSchema(lanConfig.AddressResolveMode));
  lan->set_ip_address(lanConfig.IPAddress);
  lan->set_mask(lanConfig.Mask);
  lan->set_gateway(lanConfig.Gateway);
  lan->set_dns(lanConfig.DNS);
  auto* wlan = backup.mutable_wlan();
  wlan->set_enabled(wlanConfig.IsUp);
  wlan->set_resolve_mode(ResolveModeToSchema(wlanConfig.AddressResolveMode));
  wlan->set_ip_address(wlanConfig.IPAddress);
  wlan->set_mask(wlanConfig.Mask);
  wlan->set_gateway(wlanConfig.Gateway);
  wlan->set_dns(wlanConfig.DNS);
  wlan->set_ssid(wlanConfig.SSID);
  wlan->set_password(wlanConfig.Password);
  wlan->set_key_management(KeyManagementToSchema(wlanConfig.KeyManagement));

  TRY(addControllers(backup));

  for (const auto& bus : TRY(deps_.hardwareBusService.GetInterfaces())) {
    auto* out = backup.add_hardware_buses();
    out->set_id(id32(bus.ID));
    out->set_type(BusTypeToSchema(bus.Type));
    out->set_name(bus.Name);
    out->set_is_default(bus.IsDefault);
    // The sub-message follows the bus type; a bus of any other type would get only the common
    // fields above.
    if (bus.Type == hardware_bus_type::DALI) {
      out->mutable_dali()->set_address(bus.Params.Address);
    } else if (bus.Type == hardware_bus_type::RS485) {
      auto* rs = out->mutable_rs485();
      rs->set_port(bus.Params.PortPath);
      rs->set_speed(static_cast<uint32_t>(bus.Params.Baud));
      rs->set_data_bits(static_cast<uint32_t>(bus.Params.Data));
      rs->set_stop_bits(static_cast<uint32_t>(bus.Params.Stop));
      rs->set_parity(bus.Params.Parity);
      rs->set_protocol(ProtocolToSchema(bus.Params.Protocol));
      rs->set_terminator_enabled(bus.Params.TerminatorEnabled);
      rs->set_swap_ab(bus.Params.SwapAB);
    }
  }

  // Rooms stand grouped by section, each group before its section.
  for (const auto& section : TRY(deps_.roomService.GetSections())) {
    // A room gets in only through its section. With rooms 3 and 5 in section 1 and room 4 in
    // section 2, the message lists rooms 3, 5, 4 and sections 1, 2.
    for (const auto& room : TRY(deps_.roomService.GetRoomsBySectionID(section.ID))) {
      auto* out = backup.add_rooms();
      out->set_id(id32(room.ID));
      out->set_section_id(id32(room.SectionID));
      out->set_name(room.Name);
      out->set_is_local(room.IsLocal);
      out->set_is_default(room.IsDefault);
    }
    auto* out = backup.add_sections();
    out->set_id(id32(section.ID));
    out->set_name(section.Name);
    out->set_is_local(section.IsLocal);
    out->set_is_default(section.IsDefault);
  }

  for (const auto& instance : TRY(deps_.instanceService.GetInstances(std::nullopt, ""))) {
    auto* out = backup.add_instances();
    out->set_id(id32(instance.ID));
    // An instance whose device or configuration cannot be read out ends the whole backup; it is
    // not skipped, since the result would then look complete.
    out->set_device(TRY(instance.Device.Value()));
    out->set_configuration(TRY(instance.Configuration.Value()));
    out->set_template_uuid(instance.Device.TemplateUUID);
    // An instance without a room or a bus leaves the matching field unset.
    if (instance.RoomID) out->set_room_id(id32(*instance.RoomID));
    if (instance.HardwareBusID) out->set_bus_id(id32(*instance.HardwareBusID));
  }

  for (const auto& user : TRY(deps_.authService.GetUsers())) {
    auto* out = backup.add_users();
    out->set_login(user.Username);
    out->set_password_hash(user.PasswordHash);
    out->set_name(user.Name);
    out->set_email(user.Email.value_or(""));
    out->set_is_admin(user.IsAdmin);
  }

  TRY(addCatalogue(backup, scope));

  // Counted from the filled message, so the summary agrees with what the message holds.
  entry.Instances = backup.instances_size();
  return entry;
}

// Adds each controller with its login settings and the links that tie gateway ids to the
// controller's own ids. The settings follow the controller's type, and a type other than the three
// handled here gets none. Each controller is put together in a local and moved into the message
// after all its lookups have succeeded.
Status BackupServiceImpl::addControllers(proto::Backup& backup) {
  for (const auto& controller : TRY(deps_.controllerService.GetControllers())) {
    proto::Backup::Controller out;
    out.set_type(ControllerTypeToSchema(controller.Type));
    out.set_name(controller.Name);
    const auto& settings = controller.Settings;
    if (controller.Type == model::controller_type::RIRI) {
      auto* riri = out.mutable_settings_riri();
      riri->set_username(settings.RIRI.Username);
      riri->set_password(settings.RIRI.Password);
      riri->set_building_id(static_cast<uint32_t>(settings.RIRI.BuildingID));
      riri->set_interval(static_cast<uint32_t>(settings.RIRI.Interval));
    } else if (controller.Type == model::controller_type::FibaroHC2) {
      auto* hc2 = out.mutable_settings_hc2();
      hc2->set_ip_address(settings.FibaroHC2.IPAddress);
      hc2->set_username(settings.FibaroHC2.Username);
      hc2->set_password(settings.FibaroHC2.Password);
    } else if (controller.Type == model::controller_type::FibaroHC3) {
      auto* hc3 = out.mutable_settings_hc3();
      hc3->set_ip_address(settings.FibaroHC3.IPAddress);
      hc3->set_username(settings.FibaroHC3.Username);
      hc3->set_password(settings.FibaroHC3.Password);
    }

    // Links are map entries under the gateway's id, or under the UUID for icons, so two links with
    // the same key would end as one entry holding the last controller id.
    auto* xrefs = out.mutable_xrefs();
    for (const auto& link :
         TRY(deps_.controllerService.GetControllerInstanceXrefByControllerID(controller.ID))) {
      auto& params = (*xrefs->mutable_instances())[id32(link.InstanceID)];
      params.set_controller_instance_id(id32(link.Params.ControllerDeviceID));
      // The named values go along for RIRI alone; links of other types keep just the device id.
      if (controller.Type == model::controller_type::RIRI) {
        auto& values = *params.mutable_riri()->mutable_values();
        for (const auto& [name, item] : link.Params.ValuesMap) {
          values[name].set_variable_name(item.VariableName);
          values[name].set_transform(item.Transform);
        }
      }
    }
    for (const auto& link :
         TRY(deps_.controllerService.GetControllerSectionXrefByControllerID(controller.ID))) {
      (*xrefs->mutable_sections())[id32(link.SectionID)].set_controller_section_id(
          id32(link.Params.ControllerSectionID));
    }
    for (const auto& link :
         TRY(deps_.controllerService.GetControllerRoomXrefByControllerID(controller.ID))) {
      (*xrefs->mutable_rooms())[id32(link.RoomID)].set_controller_room_id(
          id32(link.Params.ControllerRoomID));
    }
    for (const auto& link :
         TRY(deps_.controllerService.GetControllerIconXrefByControllerID(controller.ID))) {
      (*xrefs->mutable_icon())[link.IconUUID].set_controller_icon_id(
          id32(link.Params.ControllerIconID));
    }
    *backup.add_controllers() = std::move(out);
  }
  return ok();
}

// The target fields are called local in both scopes, yet in a full backup they also hold items
// from the cloud. The is_local flag tells them apart for templates, categories and vendors; icons
// get no such flag here.
Status BackupServiceImpl::addCatalogue(proto::Backup& backup, Scope scope) {
  bool full = scope == Scope::Full;

  auto devices =
      TRY(full ? deps_.deviceService.GetAllDevices() : deps_.deviceService.GetLocalDevices());
  for (const auto& device : devices) {
    auto* out = backup.add_local_templates();
    out->set_uuid(device.UUID);
    out->set_template_(TRY(device.Template.Value()));
    out->set_is_local(device.IsLocal);
    out->set_is_committed(device.IsCommitted);
    out->set_is_archived(device.IsArchived);
  }

  auto icons = TRY(full ? deps_.iconService.GetIcons() : deps_.iconService.GetLocalIcons());
  for (const auto& icon : icons) {
    // The image bytes themselves go into the message, not a reference to the file, and an image
    // that cannot be read ends the backup.
    auto file = TRY(deps_.iconService.GetFileForIcon(icon));
    auto image = TRY(file.ReadAll());
    auto* out = backup.add_local_icons();
    out->set_uuid(icon.UUID);
    out->set_name(icon.Name);
    out->set_icon(std::move(image));
    for (const auto& tag : icon.Tags) out->add_tags(tag);
  }

  // A local sub-category of a cloud main category goes into a cloud backup
  // with its parent key while the main category itself stays out.
  auto tree = TRY(deps_.categoryService.GetCategoriesTree());
  for (const auto& main : tree.MainCategories) {
    // For a cloud main category M with a local sub-category S, a cloud backup gets one entry, S
    // with parent M. A full one gets M and then S, so a parent that is included stands before its
    // children.
    if (full || main.IsLocal) {
      auto* out = backup.add_local_categories();
      out->set_id(main.Name);
      out->mutable_translations()->insert(main.Translations.begin(), main.Translations.end());
      out->set_is_local(main.IsLocal);
    }
    for (const auto& sub : main.Categories) {
      if (!full && !sub.IsLocal) continue;
      auto* out = backup.add_local_categories();
      out->set_id(sub.Name);
      out->set_parent_id(main.Name);
      out->mutable_translations()->insert(sub.Translations.begin(), sub.Translations.end());
      out->set_is_local(sub.IsLocal);
    }
  }

  // A vendor's logo goes in as its URL, unlike the icons, whose image is included.
  auto vendors =
      TRY(full ? deps_.vendorService.GetAllVendors() : deps_.vendorService.GetLocalVendors());
  for (const auto& vendor : vendors) {
    auto* out = backup.add_local_vendors();
    out->set_uuid(vendor.UUID);
    out->set_name(vendor.Name);
    out->set_long_name(vendor.LongName);
    out->set_country_code(vendor.CountryCode);
    out->set_logo_url(vendor.LogoURL);
    out->set_website_url(vendor.WebsiteURL);
    out->set_is_local(vendor.IsLocal);
  }
  return ok();
}

}  // namespace zorian::service
