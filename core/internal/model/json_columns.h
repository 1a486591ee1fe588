#pragma once
// Records kept as JSON text in one column each. `Value` encodes the record
// for an INSERT or UPDATE (the encoder's error when a number cannot be
// written); `Scan` decodes a raw column value, which must be bytes: SQL NULL
// and every other kind fail with ErrInvalidDataType and leave the record as
// it was. The template and the instance configuration have the same two
// codecs (core/pkg/sharedtypes).

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/internal/model/enums.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/sharedtypes/column_value.h"
#include "core/pkg/sharedtypes/nullable.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::model {

#define ZORIAN_JSON_COLUMN(Record)     \
  Result<std::string> Value() const;   \
  Status Scan(const ColumnValue& raw); \
  bool operator==(const Record&) const = default;

// Language code to text.
struct CategoryTranslations : Nullable<std::map<std::string, std::string>> {
  using Nullable::Nullable;
  ZORIAN_JSON_COLUMN(CategoryTranslations)
};

struct ZorianConfiguration {
  std::string Name;                // "name"
  int32_t LogLevel = 0;            // "logLevel"
  int32_t RecordLogLevel = 0;      // "recordLogLevel"
  model::UpdateLevel UpdateLevel;  // "updateLevel"
  bool WizardDone = false;         // "wizardDone"
  int32_t WizardStep = 0;          // "wizardStep"
  ZORIAN_JSON_COLUMN(ZorianConfiguration)
};

struct VimbrelActivationStatus {
  bool IsSynced = false;             // "isSynced"
  bool HasBeenActivated = false;     // "hasBeenActivated"
  ActivationState ActivationStatus;  // "activationStatus"
  Time Timestamp;                    // "timestamp"
  ZORIAN_JSON_COLUMN(VimbrelActivationStatus)
};

struct VimbrelStarterPackStatus {
  bool IsSynced = false;  // "isSynced"
  Time SyncedAt;          // "syncedAt"
  ZORIAN_JSON_COLUMN(VimbrelStarterPackStatus)
};

struct ControllerFibaroHC2Settings {
  std::string IPAddress;  // "ipAddress"
  std::string Username;   // "username"
  std::string Password;   // "password"
  bool operator==(const ControllerFibaroHC2Settings&) const = default;
};
struct ControllerFibaroHC3Settings {
  std::string IPAddress;  // "ipAddress"
  std::string Username;   // "username"
  std::string Password;   // "password"
  bool operator==(const ControllerFibaroHC3Settings&) const = default;
};
struct ControllerRIRISettings {
  std::string Username;    // "username"
  std::string Password;    // "password"
  int32_t BuildingID = 0;  // "buildingId"
  int32_t Interval = 0;    // "interval", seconds
  bool operator==(const ControllerRIRISettings&) const = default;
};
struct ControllerSettings {
  ControllerFibaroHC2Settings FibaroHC2;  // "fibaroHC2"
  ControllerFibaroHC3Settings FibaroHC3;  // "fibaroHC3"
  ControllerRIRISettings RIRI;            // "riri"
  ZORIAN_JSON_COLUMN(ControllerSettings)
};

struct ControllerFibaroHC2Info {
  std::string SerialNumber;     // "serialNumber"
  std::string Version;          // "version"
  std::string DefaultLanguage;  // "defaultLanguage"
  double Latitude = 0;          // "latitude"
  double Longitude = 0;         // "longitude"
  bool operator==(const ControllerFibaroHC2Info&) const = default;
};
struct ControllerFibaroHC3Info {
  std::string SerialNumber;     // "serialNumber"
  std::string DefaultLanguage;  // "defaultLanguage"
  double Latitude = 0;          // "latitude"
  double Longitude = 0;         // "longitude"
  std::string Version;          // "version"
  bool operator==(const ControllerFibaroHC3Info&) const = default;
};
struct ControllerRIRIInfo {
  bool operator==(const ControllerRIRIInfo&) const = default;
};
struct ControllerInfo {
  ControllerFibaroHC2Info FibaroHC2;  // "fibaroHC2"
  ControllerFibaroHC3Info FibaroHC3;  // "fibaroHC3"
  ControllerRIRIInfo RIRI;            // "riri"
  ZORIAN_JSON_COLUMN(ControllerInfo)
};

struct RIRIValuesMapItem {
  std::string VariableName;  // "variableName"
  std::string Transform;     // "transform"
  bool operator==(const RIRIValuesMapItem&) const = default;
};
struct ControllerInstanceXrefRIRIParams {
  Map<RIRIValuesMapItem> ValuesMap;  // "valuesMap", left out when empty
  bool operator==(const ControllerInstanceXrefRIRIParams&) const = default;
};
struct ControllerInstanceXrefParams : ControllerInstanceXrefRIRIParams {
  int32_t ControllerDeviceID = 0;  // "controllerDeviceId", left out when 0
  ZORIAN_JSON_COLUMN(ControllerInstanceXrefParams)
};

struct ControllerSectionXrefParams {
  int32_t ControllerSectionID = 0;  // "controllerSectionId"
  ZORIAN_JSON_COLUMN(ControllerSectionXrefParams)
};
struct ControllerRoomXrefParams {
  int32_t ControllerRoomID = 0;  // "controllerRoomId"
  ZORIAN_JSON_COLUMN(ControllerRoomXrefParams)
};
struct ControllerIconXrefParams {
  int32_t ControllerIconID = 0;  // "controllerIconId"
  ZORIAN_JSON_COLUMN(ControllerIconXrefParams)
};

struct HardwareBusDALI {
  uint16_t Address = 0;  // "address": I2C address of the DALI master module
  bool operator==(const HardwareBusDALI&) const = default;
};
struct HardwareBusRS485 {
  std::string PortPath;            // "portPath"
  int32_t Baud = 0;                // "baud"
  std::string Parity;              // "parity"
  int32_t Data = 0;                // "data"
  int32_t Stop = 0;                // "stop"
  ProtocolType Protocol;           // "protocol"
  bool TerminatorEnabled = false;  // "terminatorEnabled"
  bool SwapAB = false;             // "swapAB"
  bool operator==(const HardwareBusRS485&) const = default;
};
// Both kinds of bus in one flat object; a bus fills the keys of its own type.
struct HardwareBusParams : HardwareBusDALI, HardwareBusRS485 {
  ZORIAN_JSON_COLUMN(HardwareBusParams)
};

struct IconTags : Nullable<std::vector<std::string>> {
  using Nullable::Nullable;
  ZORIAN_JSON_COLUMN(IconTags)
};

// Free-form parameters of an event-log entry.
struct LogParams : Nullable<std::map<std::string, Dynamic>> {
  using Nullable::Nullable;
  ZORIAN_JSON_COLUMN(LogParams)
};

struct UpdateLogChangesFailure {
  std::string ID;     // "id"
  std::string Error;  // "error"
  bool operator==(const UpdateLogChangesFailure&) const = default;
};
struct UpdateLogChangesSection {
  List<std::string> Added;               // "added"
  List<std::string> Updated;             // "updated"
  List<std::string> Revoked;             // "revoked"
  List<std::string> Skipped;             // "skipped"
  List<UpdateLogChangesFailure> Failed;  // "failed"
  bool operator==(const UpdateLogChangesSection&) const = default;
};
struct UpdateLogChanges {
  UpdateLogChangesSection Icons;       // "icons"
  UpdateLogChangesSection Vendors;     // "vendors"
  UpdateLogChangesSection Templates;   // "templates"
  UpdateLogChangesSection Categories;  // "categories"
  ZORIAN_JSON_COLUMN(UpdateLogChanges)
};

#undef ZORIAN_JSON_COLUMN

#define ZORIAN_JSON_FUNCTIONS(Record)                 \
  nlohmann::ordered_json ToJson(const Record& value); \
  Status FromJson(const nlohmann::ordered_json& json, Record& out);
ZORIAN_JSON_FUNCTIONS(CategoryTranslations)
ZORIAN_JSON_FUNCTIONS(ZorianConfiguration)
ZORIAN_JSON_FUNCTIONS(VimbrelActivationStatus)
ZORIAN_JSON_FUNCTIONS(VimbrelStarterPackStatus)
ZORIAN_JSON_FUNCTIONS(ControllerSettings)
ZORIAN_JSON_FUNCTIONS(ControllerInfo)
ZORIAN_JSON_FUNCTIONS(ControllerInstanceXrefParams)
ZORIAN_JSON_FUNCTIONS(ControllerSectionXrefParams)
ZORIAN_JSON_FUNCTIONS(ControllerRoomXrefParams)
ZORIAN_JSON_FUNCTIONS(ControllerIconXrefParams)
ZORIAN_JSON_FUNCTIONS(HardwareBusParams)
ZORIAN_JSON_FUNCTIONS(IconTags)
ZORIAN_JSON_FUNCTIONS(LogParams)
ZORIAN_JSON_FUNCTIONS(UpdateLogChanges)
#undef ZORIAN_JSON_FUNCTIONS

}  // namespace zorian::model
