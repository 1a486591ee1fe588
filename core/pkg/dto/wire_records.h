#pragma once
// The JSON records that cross between the core daemon and the transceiver
// daemons (and the display agent). The core writes them in its local API; the
// daemons decode the same records, so the key order and the null-versus-empty
// rules here are the wire format itself.
//
// Decoding is lenient about shape (unknown keys ignored, missing or null keys
// leave the zero value) and strict about kinds and widths (a text where a
// number belongs fails the whole record, naming the offending key).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/sharedtypes/enums.h"
#include "core/pkg/sharedtypes/instance_configuration.h"
#include "core/pkg/sharedtypes/nullable.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::dto {

// The body of every failed answer.
struct ErrorDTO {
  int32_t StatusCode = 0;  // "statusCode"
  std::string Status;      // "status": the reason phrase
  std::string Error;       // "error": the error's message
  bool operator==(const ErrorDTO&) const = default;
};

// The DALI and the RS485 settings of a bus side by side; every key is always
// written, those of the other kind of bus as zero values.
struct HardwareBusPropertiesDTO {
  uint16_t Address = 0;     // "address": I2C address of the DALI master module
  std::string PortPath;     // "portPath"
  int32_t Baud = 0;         // "baud"
  std::string Parity;       // "parity"
  int32_t Data = 0;         // "data"
  int32_t Stop = 0;         // "stop"
  bool Terminator = false;  // "terminator"
  ProtocolType Protocol;    // "protocol"
  bool SwapAB = false;      // "swapAB"
  bool operator==(const HardwareBusPropertiesDTO&) const = default;
};

struct HardwareBusDTO {
  int32_t ID = 0;                       // "id"
  std::string Name;                     // "name"
  HardwareBusType Type;                 // "type"
  bool IsLocal = false;                 // "isLocal": the stored default flag
  HardwareBusPropertiesDTO Properties;  // "properties"
  bool operator==(const HardwareBusDTO&) const = default;
};

// The body of the bus create and update routes.
struct HardwareBusRequestDTO {
  int32_t ID = 0;                       // "id"
  std::string Name;                     // "name"
  HardwareBusType Type;                 // "type"
  HardwareBusPropertiesDTO Properties;  // "properties"
  bool operator==(const HardwareBusRequestDTO&) const = default;
};

struct InstanceRoomDTO {
  std::optional<int32_t> RoomID;              // "roomId"
  std::optional<std::string> RoomName;        // "roomName"
  std::optional<int32_t> ParentRoomID;        // "parentRoomId"
  std::optional<std::string> ParentRoomName;  // "parentRoomName"
  bool operator==(const InstanceRoomDTO&) const = default;
};

struct InstanceGeneralDTO {
  int32_t InstanceID = 0;  // "instanceId"
  InstanceRoomDTO Room;    // "room"
  bool operator==(const InstanceGeneralDTO&) const = default;
};

struct DeviceGeneralDTO {
  int32_t ID = 0;             // "id"
  bool IsLocal = false;       // "isLocal"
  bool IsCommitted = false;   // "isCommitted"
  bool IsArchived = false;    // "isArchived"
  std::string VimbrelStatus;  // "vimbrelStatus"
  bool operator==(const DeviceGeneralDTO&) const = default;
};

struct VendorDTO {
  std::string UUID;         // "uuid"
  std::string Name;         // "name"
  std::string LongName;     // "longName"
  std::string CountryCode;  // "countryCode"
  std::string LogoURL;      // "logoUrl"
  std::string WebsiteURL;   // "websiteUrl"
  bool IsLocal = false;     // "isLocal"
  bool operator==(const VendorDTO&) const = default;
};

// A template with its catalogue flags: "general" and "vendor" first, then
// every key of the template document at the same level.
struct DeviceDTO {
  DeviceGeneralDTO General;  // "general"
  VendorDTO Vendor;          // "vendor"
  DeviceTemplate Template;   // the document's own keys
  bool operator==(const DeviceDTO&) const = default;
};

struct InstanceActiveStateDTO {
  int32_t ID = 0;                  // "id"
  std::string Icon;                // "icon"
  LocalizedTextField Description;  // "description", null when no state matched
  bool operator==(const InstanceActiveStateDTO&) const = default;
};

struct RIRIValuesMapItemDTO {
  std::string VariableName;  // "variableName"
  std::string Transform;     // "transform"
  bool operator==(const RIRIValuesMapItemDTO&) const = default;
};

struct ControllerInstanceXrefParamsDTO {
  int32_t ControllerDeviceID = 0;       // "controllerDeviceId", left out when 0
  Map<RIRIValuesMapItemDTO> ValuesMap;  // "valuesMap", left out when empty
  bool operator==(const ControllerInstanceXrefParamsDTO&) const = default;
};

struct ControllerInstanceXrefDTO {
  int32_t InstanceID = 0;                  // "instanceId", left out when 0
  int32_t ControllerID = 0;                // "controllerId", left out when 0
  ControllerInstanceXrefParamsDTO Params;  // "params"
  bool operator==(const ControllerInstanceXrefDTO&) const = default;
};

struct InstanceDTO {
  InstanceGeneralDTO General;                   // "general"
  DeviceDTO Device;                             // "device"
  InstanceConfiguration Configuration;          // "configuration"
  InstanceActiveStateDTO ActiveState;           // "activeState"
  List<ControllerInstanceXrefDTO> Controllers;  // "controllers": null without links
  bool operator==(const InstanceDTO&) const = default;
};

// An event-log entry posted by a daemon or the web interface.
struct LogRequestDTO {
  std::string LogType;     // "logType"
  int32_t Severity = 0;    // "severity"
  std::string MessageKey;  // "messageKey"
  Map<Dynamic> Params;     // "params"
  bool operator==(const LogRequestDTO&) const = default;
};

// One bus-traffic line, posted by the RS485 daemon for every frame.
struct HardwareLogRequestDTO {
  std::string Transceiver;  // "transceiver"
  std::string Protocol;     // "protocol"
  std::string Direction;    // "direction"
  std::string Bus;          // "bus": "%d (%s)", id and name
  std::string Data;         // "data"
  bool operator==(const HardwareLogRequestDTO&) const = default;
};

// One event-log entry as the log stream and the log search send it.
struct LogDTO {
  int32_t ID = 0;          // "id"
  Time Date;               // "date"
  std::string Category;    // "category"
  int32_t Severity = 0;    // "severity"
  std::string MessageKey;  // "messageKey"
  Map<Dynamic> Params;     // "params", null when the entry has none
  bool operator==(const LogDTO&) const = default;
};

#define ZORIAN_DTO_JSON(Record)                       \
  nlohmann::ordered_json ToJson(const Record& value); \
  Status FromJson(const nlohmann::ordered_json& json, Record& out);
ZORIAN_DTO_JSON(ErrorDTO)
ZORIAN_DTO_JSON(HardwareBusPropertiesDTO)
ZORIAN_DTO_JSON(HardwareBusDTO)
ZORIAN_DTO_JSON(HardwareBusRequestDTO)
ZORIAN_DTO_JSON(VendorDTO)
ZORIAN_DTO_JSON(DeviceDTO)
ZORIAN_DTO_JSON(ControllerInstanceXrefDTO)
ZORIAN_DTO_JSON(InstanceDTO)
ZORIAN_DTO_JSON(LogRequestDTO)
ZORIAN_DTO_JSON(HardwareLogRequestDTO)
ZORIAN_DTO_JSON(LogDTO)
#undef ZORIAN_DTO_JSON

// Lists as the routes write them: `nullWhenEmpty` gives null for no element
// (the bus list), otherwise [].
nlohmann::ordered_json ToJson(const std::vector<HardwareBusDTO>& list, bool nullWhenEmpty);
nlohmann::ordered_json ToJson(const std::vector<InstanceDTO>& list);
// A JSON array decoded element by element; the first element that does not
// decode fails the whole list.
Result<std::vector<HardwareBusDTO>> HardwareBusListFromJson(const nlohmann::ordered_json& json);
Result<std::vector<InstanceDTO>> InstanceListFromJson(const nlohmann::ordered_json& json);

}  // namespace zorian::dto
