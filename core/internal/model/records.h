#pragma once
// One record per table of the relational store; fields map one to one to
// the table's columns. Rows are values: a read returns a fresh record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/model/enums.h"
#include "core/internal/model/json_columns.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/sharedtypes/instance_configuration.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::model {

// Rows of table configuration, one per kind of params.
struct ZorianConfigurationRecord {
  int32_t ID = 0;              // id
  std::string Name;            // name
  ZorianConfiguration Params;  // params
  bool operator==(const ZorianConfigurationRecord&) const = default;
};
struct VimbrelActivationStatusRecord {
  int32_t ID = 0;
  std::string Name;
  VimbrelActivationStatus Params;
  bool operator==(const VimbrelActivationStatusRecord&) const = default;
};
struct VimbrelStarterPackStatusRecord {
  int32_t ID = 0;
  std::string Name;
  VimbrelStarterPackStatus Params;
  bool operator==(const VimbrelStarterPackStatusRecord&) const = default;
};

// The names of the configuration rows.
inline constexpr const char* kConfigurationZorian = "zorian";
inline constexpr const char* kConfigurationVimbrelActivation = "vimbrelActivation";
inline constexpr const char* kConfigurationVimbrelStarterPack = "vimbrelStarterPack";

struct Controller {
  int32_t ID = 0;               // id
  ControllerType Type;          // type
  std::string Name;             // name
  ControllerSettings Settings;  // settings
  ControllerInfo Info;          // info
  bool operator==(const Controller&) const = default;
};

struct ControllerInstanceXref {
  int32_t ControllerID = 0;             // controller_id
  int32_t InstanceID = 0;               // instance_id
  ControllerInstanceXrefParams Params;  // params
  bool operator==(const ControllerInstanceXref&) const = default;
};
struct ControllerSectionXref {
  int32_t ControllerID = 0;            // controller_id
  int32_t SectionID = 0;               // section_id
  ControllerSectionXrefParams Params;  // params
  bool operator==(const ControllerSectionXref&) const = default;
};
struct ControllerRoomXref {
  int32_t ControllerID = 0;         // controller_id
  int32_t RoomID = 0;               // room_id
  ControllerRoomXrefParams Params;  // params
  bool operator==(const ControllerRoomXref&) const = default;
};
struct ControllerIconXref {
  int32_t ControllerID = 0;         // controller_id
  std::string IconUUID;             // icon_uuid
  ControllerIconXrefParams Params;  // params
  bool operator==(const ControllerIconXref&) const = default;
};

struct HardwareBus {
  int32_t ID = 0;            // id
  std::string Name;          // name
  bool IsDefault = false;    // is_default
  HardwareBusType Type;      // type
  HardwareBusParams Params;  // params
  bool operator==(const HardwareBus&) const = default;
};

struct Icon {
  std::string UUID;      // uuid
  std::string Name;      // name
  std::string Path;      // path: file name inside the icons directory
  IconTags Tags;         // tags
  bool IsLocal = false;  // is_local
  bool operator==(const Icon&) const = default;
};

struct Device {
  int32_t ID = 0;                     // id
  std::string UUID;                   // uuid
  DeviceTemplate Template;            // template
  bool IsLocal = false;               // is_local
  bool IsCommitted = false;           // is_committed
  bool IsArchived = false;            // is_archived
  DeviceVimbrelStatus VimbrelStatus;  // vimbrel_status
  bool operator==(const Device&) const = default;
};

// Devices handed out read-only and shared (the listings of the local
// templates, kept by the store's cache).
using SharedDeviceList = std::shared_ptr<const std::vector<Device>>;

struct Instance {
  int32_t ID = 0;                         // id
  std::optional<int32_t> RoomID;          // room_id
  std::optional<std::string> DeviceUUID;  // device_uuid
  std::optional<int32_t> HardwareBusID;   // hardware_bus_id
  int32_t StateID = 0;                    // state_id
  DeviceTemplate Device;                  // device_data: the frozen copy
  InstanceConfiguration Configuration;    // configuration
  bool operator==(const Instance&) const = default;
};

struct User {
  int32_t ID = 0;                    // id
  std::string Username;              // login
  std::string Name;                  // name
  std::optional<std::string> Email;  // email
  bool IsAdmin = false;              // admin
  std::string PasswordHash;          // password
  bool operator==(const User&) const = default;
};

struct Log {
  int32_t ID = 0;             // id
  Time Timestamp;             // timestamp, set by the store
  LogCategory LogType;        // logType
  LogSeverity Severity = 0;   // severity
  LogMessageType MessageKey;  // messageKey
  LogParams Params;           // params
  bool operator==(const Log&) const = default;
};

struct Section {
  int32_t ID = 0;          // id
  std::string Name;        // name
  bool IsLocal = false;    // is_local
  bool IsDefault = false;  // is_default
  bool operator==(const Section&) const = default;
};

struct Room {
  int32_t ID = 0;          // id
  std::string Name;        // name
  int32_t SectionID = 0;   // section_id
  bool IsLocal = false;    // is_local
  bool IsDefault = false;  // is_default
  bool operator==(const Room&) const = default;
};

struct Vendor {
  std::string UUID;         // uuid
  std::string Name;         // name
  std::string LongName;     // long_name
  std::string CountryCode;  // country_code
  std::string LogoURL;      // logo_url
  std::string WebsiteURL;   // website_url
  bool IsLocal = false;     // is_local
  bool operator==(const Vendor&) const = default;
};

struct Category {
  DeviceCategory Key;                         // category
  std::optional<std::string> ParentCategory;  // parent_category
  CategoryTranslations Translations;          // translations
  bool IsLocal = false;                       // is_local
  bool operator==(const Category&) const = default;
};

struct UpdateLog {
  int32_t ID = 0;                // id
  Time Timestamp;                // timestamp
  std::optional<Time> FromDate;  // from_date
  UpdateLogSource Source;        // source
  UpdateLogTrigger Trigger;      // trigger
  UpdateLogStatus Status;        // status
  UpdateLogChanges Changes;      // changes
  bool operator==(const UpdateLog&) const = default;
};

struct TemplateStateChange {
  int32_t ID = 0;            // id
  std::string TemplateUUID;  // template_uuid
  TemplateState NewState;    // state
  Time Timestamp;            // timestamp
  bool IsSynced = false;     // is_synced
  bool operator==(const TemplateStateChange&) const = default;
};

struct FirmwareUpdateLog {
  int32_t ID = 0;          // id
  Time Timestamp;          // timestamp
  std::string Repository;  // repository: the update channel
  std::string OldVersion;  // old_version
  std::string NewVersion;  // new_version
  bool IsSynced = false;   // is_synced
  bool operator==(const FirmwareUpdateLog&) const = default;
};

// Join results.
struct ControllerRoom {
  model::Room Room;
  ControllerRoomXrefParams XrefParams;
  bool operator==(const ControllerRoom&) const = default;
};
struct ControllerWithRooms : Controller {
  std::vector<ControllerRoom> Rooms;
  bool operator==(const ControllerWithRooms&) const = default;
};
struct ControllerSection {
  model::Section Section;
  ControllerSectionXrefParams XrefParams;
  bool operator==(const ControllerSection&) const = default;
};
struct ControllerWithSections : Controller {
  std::vector<ControllerSection> Sections;
  bool operator==(const ControllerWithSections&) const = default;
};

}  // namespace zorian::model
