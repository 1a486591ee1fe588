/*
 * Ties table names and column lists to the record members that receive the columns, as
 * compile-time constants that hold no rows and no connection. In each definition the members stand
 * in the same order as the columns, so adding, removing or moving a column means making the same
 * change in both lists. Position links the two, since a column and its member may have different
 * names. The descriptors carry no conditions; choosing the rows is left to the code that uses
 * them.
 */
#pragma once
// The tables of the relational store as the accessor reads them. Every
// table but `user` has exactly these columns, so a row read with all of them
// fills the whole record; `user` may carry further columns and is always read
// with this explicit list.

#include <functional>

#include "core/internal/model/records.h"
#include "core/internal/storage/mariadb_table.h"

namespace zorian::storage::tables {

using namespace model;

// The params of one named configuration row, read on their own.
template <typename Params>
inline constexpr auto kConfigurationParams = TableOf<Params>("configuration", "params",
                                                             std::identity{});

// Reads the same `configuration` table as kConfigurationParams, but with id and name, so the
// result is a full record and not the params alone. Nothing here picks a row; the reader has to
// say which one it wants.
inline constexpr auto kActivationState = TableOf<VimbrelActivationStatusRecord>(
    "configuration", "id, name, params", &VimbrelActivationStatusRecord::ID,
    &VimbrelActivationStatusRecord::Name, &VimbrelActivationStatusRecord::Params);

// Settings come before info here but after it in kControllerHeads, so a column list copied from
// one to the other needs its member pointers moved as well.
inline constexpr auto kControllers = TableOf<Controller>(
    "controller", "id, type, name, settings, info", &Controller::ID, &Controller::Type,
    &Controller::Name, &Controller::Settings, &Controller::Info);
// What a controller's joins with its rooms or sections read of it.
inline constexpr auto kControllerHeads =
    TableOf<Controller>("controller", "id, type, info, settings", &Controller::ID,
                        &Controller::Type, &Controller::Info, &Controller::Settings);

// The params belong to the link between the two ids, not to the controller or the instance. The
// section, room and icon links below have the same three-part shape.
inline constexpr auto kInstanceLinks = TableOf<ControllerInstanceXref>(
    "controller_instance_xref", "controller_id, instance_id, params",
    &ControllerInstanceXref::ControllerID, &ControllerInstanceXref::InstanceID,
    &ControllerInstanceXref::Params);
inline constexpr auto kSectionLinks = TableOf<ControllerSectionXref>(
    "controller_section_xref", "controller_id, section_id, params",
    &ControllerSectionXref::ControllerID, &ControllerSectionXref::SectionID,
    &ControllerSectionXref::Params);
inline constexpr auto kRoomLinks = TableOf<ControllerRoomXref>(
    "controller_room_xref", "controller_id, room_id, params", &ControllerRoomXref::ControllerID,
    &ControllerRoomXref::RoomID, &ControllerRoomXref::Params);
// Icons are linked by uuid where the other three links use an id, because kIcons reads no id
// column.
inline constexpr auto kIconLinks = TableOf<ControllerIconXref>(
    "controller_icon_xref", "controller_id, icon_uuid, params", &ControllerIconXref::ControllerID,
    &ControllerIconXref::IconUUID, &ControllerIconXref::Params);

inline constexpr auto kBuses = TableOf<HardwareBus>(
    "hardware_bus", "id, name, is_default, type, params", &HardwareBus::ID, &HardwareBus::Name,
    &HardwareBus::IsDefault, &HardwareBus::Type, &HardwareBus::Params);

inline constexpr auto kDevices = TableOf<Device>(
    "device", "id, uuid, template, is_local, is_committed, is_archived, vimbrel_status",
    &Device::ID, &Device::UUID, &Device::Template, &Device::IsLocal, &Device::IsCommitted,
    &Device::IsArchived, &Device::VimbrelStatus);

inline constexpr auto kIcons =
    TableOf<Icon>("icon", "uuid, name, path, tags, is_local", &Icon::UUID, &Icon::Name, &Icon::Path,
                  &Icon::Tags, &Icon::IsLocal);

inline constexpr auto kVendors = TableOf<Vendor>(
    "vendor", "uuid, name, long_name, country_code, logo_url, website_url, is_local", &Vendor::UUID,
    &Vendor::Name, &Vendor::LongName, &Vendor::CountryCode, &Vendor::LogoURL, &Vendor::WebsiteURL,
    &Vendor::IsLocal);

// The category column fills the member called Key, and no separate id is read.
inline constexpr auto kCategories = TableOf<Category>(
    "category", "category, parent_category, translations, is_local", &Category::Key,
    &Category::ParentCategory, &Category::Translations, &Category::IsLocal);

// `trigger` is a reserved word.
inline constexpr auto kUpdateLogs = TableOf<UpdateLog>(
    "update_log", "id, timestamp, from_date, source, `trigger`, status, changes", &UpdateLog::ID,
    &UpdateLog::Timestamp, &UpdateLog::FromDate, &UpdateLog::Source, &UpdateLog::Trigger,
    &UpdateLog::Status, &UpdateLog::Changes);

// The device_data column fills the member called Device, while device_uuid goes to DeviceUUID.
inline constexpr auto kInstances = TableOf<Instance>(
    "instance", "id, room_id, device_uuid, hardware_bus_id, state_id, device_data, configuration",
    &Instance::ID, &Instance::RoomID, &Instance::DeviceUUID, &Instance::HardwareBusID,
    &Instance::StateID, &Instance::Device, &Instance::Configuration);

// Three members are named differently from their columns: login fills Username, password fills
// PasswordHash and admin fills IsAdmin.
inline constexpr auto kUsers =
    TableOf<User>("`user`", "id, login, password, name, email, admin", &User::ID, &User::Username,
                  &User::PasswordHash, &User::Name, &User::Email, &User::IsAdmin);

inline constexpr auto kLogs =
    TableOf<Log>("log", "id, timestamp, logType, severity, messageKey, params", &Log::ID,
                 &Log::Timestamp, &Log::LogType, &Log::Severity, &Log::MessageKey, &Log::Params);

inline constexpr auto kSections =
    TableOf<Section>("section", "id, name, is_local, is_default", &Section::ID, &Section::Name,
                     &Section::IsLocal, &Section::IsDefault);

// Apart from section_id, which sits between name and the flags, this list matches kSections.
inline constexpr auto kRooms =
    TableOf<Room>("room", "id, name, section_id, is_local, is_default", &Room::ID, &Room::Name,
                  &Room::SectionID, &Room::IsLocal, &Room::IsDefault);

inline constexpr auto kTemplateStateChanges = TableOf<TemplateStateChange>(
    "template_state_log", "id, timestamp, template_uuid, state, is_synced",
    &TemplateStateChange::ID, &TemplateStateChange::Timestamp, &TemplateStateChange::TemplateUUID,
    &TemplateStateChange::NewState, &TemplateStateChange::IsSynced);

// The old version precedes the new one in both lists; swapping only one side would make each
// update read backwards.
inline constexpr auto kFirmwareUpdateLogs = TableOf<FirmwareUpdateLog>(
    "firmware_update_log", "id, timestamp, repository, old_version, new_version, is_synced",
    &FirmwareUpdateLog::ID, &FirmwareUpdateLog::Timestamp, &FirmwareUpdateLog::Repository,
    &FirmwareUpdateLog::OldVersion, &FirmwareUpdateLog::NewVersion, &FirmwareUpdateLog::IsSynced);

}  // namespace zorian::storage::tables
