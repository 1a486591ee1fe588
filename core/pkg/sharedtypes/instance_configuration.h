#pragma once
// InstanceConfiguration: how one instance of a template is reached and
// polled. Stored in instance.configuration and handed to the transceiver
// daemons with the instance. Every key is always written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/sharedtypes/column_value.h"
#include "core/pkg/sharedtypes/enums.h"
#include "core/pkg/sharedtypes/nullable.h"

namespace zorian {

struct ConnectorSettingsDALISettings {
  uint16_t Address = 0;  // "address": device short address or group number
  bool operator==(const ConnectorSettingsDALISettings&) const = default;
};
struct ConnectorSettingsDALI {
  ConnectorSettingsDALISettings Settings;  // "settings"
  int32_t Bus = 0;                         // "bus": hardware_bus.id
  bool operator==(const ConnectorSettingsDALI&) const = default;
};

struct ConnectorSettingsTCPModbusTCPSettings {
  std::string Address;  // "address"
  int32_t Port = 0;     // "port"
  uint8_t SlaveID = 0;  // "slaveId"
  bool operator==(const ConnectorSettingsTCPModbusTCPSettings&) const = default;
};
struct ConnectorSettingsTCPModbusTCP {
  ConnectorSettingsTCPModbusTCPSettings Settings;  // "settings"
  bool operator==(const ConnectorSettingsTCPModbusTCP&) const = default;
};

struct ConnectorSettingsTCPRawSettings {
  std::string Address;  // "address"
  int32_t Port = 0;     // "port"
  bool operator==(const ConnectorSettingsTCPRawSettings&) const = default;
};
struct ConnectorSettingsTCPRaw {
  ConnectorSettingsTCPRawSettings Settings;  // "settings"
  bool operator==(const ConnectorSettingsTCPRaw&) const = default;
};

struct ConnectorSettingsTCPHttpSettings {
  std::string Url;   // "url": base address
  int32_t Port = 0;  // "port"
  bool operator==(const ConnectorSettingsTCPHttpSettings&) const = default;
};
struct ConnectorSettingsTCPHttp {
  ConnectorSettingsTCPHttpSettings Settings;  // "settings"
  Map<Dynamic> Parameters;                    // "parameters": fill "${name}" tokens
  bool operator==(const ConnectorSettingsTCPHttp&) const = default;
};

struct ConnectorSettingsRS485ModbusRTUSettings {
  int32_t Speed = 0;        // "speed", baud
  std::string Parity;       // "parity"
  int32_t Data = 0;         // "data"
  int32_t Stop = 0;         // "stop"
  bool Terminator = false;  // "terminator"
  uint8_t SlaveID = 0;      // "slaveId"
  bool operator==(const ConnectorSettingsRS485ModbusRTUSettings&) const = default;
};
struct ConnectorSettingsRS485ModbusRTU {
  ConnectorSettingsRS485ModbusRTUSettings Settings;  // "settings"
  bool operator==(const ConnectorSettingsRS485ModbusRTU&) const = default;
};

struct ConnectorSettingsRS485RawSettings {
  int32_t Speed = 0;        // "speed"
  std::string Parity;       // "parity"
  int32_t Data = 0;         // "data"
  int32_t Stop = 0;         // "stop"
  bool Terminator = false;  // "terminator"
  std::string Suffix;       // "suffix"
  bool operator==(const ConnectorSettingsRS485RawSettings&) const = default;
};
struct ConnectorSettingsRS485Raw {
  ConnectorSettingsRS485RawSettings Settings;  // "settings"
  bool operator==(const ConnectorSettingsRS485Raw&) const = default;
};

// Each entry is written as null when absent.
struct ConnectorSettings {
  std::optional<ConnectorSettingsDALI> DALI;                      // "dali"
  std::optional<ConnectorSettingsTCPModbusTCP> TCPModbusTCP;      // "tcpModbusTCP"
  std::optional<ConnectorSettingsTCPRaw> TCPRaw;                  // "tcpRaw"
  std::optional<ConnectorSettingsTCPHttp> TCPHTTP;                // "tcpHTTP"
  std::optional<ConnectorSettingsRS485ModbusRTU> RS485ModbusRTU;  // "rs485ModbusRTU"
  std::optional<ConnectorSettingsRS485Raw> RS485Raw;              // "rs485Raw"
  bool operator==(const ConnectorSettings&) const = default;
};

struct InstanceConfigurationVariable {
  int32_t Interval = 0;        // "interval", milliseconds
  int32_t ExpirationTime = 0;  // "expirationTime", carried only
  int32_t FrameSize = 0;       // "frameSize"
  bool operator==(const InstanceConfigurationVariable&) const = default;
};

struct InstanceConfiguration {
  ConnectorType ActiveConnector;                 // "activeConnector"
  std::string ModelName;                         // "modelName"
  std::string Name;                              // "name"
  int32_t RoomID = 0;                            // "roomId"
  std::optional<int32_t> BusID;                  // "busId"
  std::optional<int32_t> Parent;                 // "parent"
  List<int32_t> Children;                        // "children"
  zorian::ConnectorSettings ConnectorSettings;   // "connectorSettings"
  Map<InstanceConfigurationVariable> Variables;  // "variables"

  Result<std::string> Value() const;
  Status Scan(const ColumnValue& raw);

  bool operator==(const InstanceConfiguration&) const = default;
};

nlohmann::ordered_json ToJson(const InstanceConfiguration& value);
Status FromJson(const nlohmann::ordered_json& json, InstanceConfiguration& out);
Result<InstanceConfiguration> DecodeInstanceConfiguration(std::string_view text);

}  // namespace zorian
