#pragma once
// FibaroHC2Device: the virtual-device record exactly as an HC2 takes it
// (PUT /api/virtualDevices/<id>) and hands it back. The HC2 keeps device
// properties as texts, so "currentIcon" and the properties' "visible" travel
// as JSON strings ("12", "true") and must come back that way; every other
// number and boolean is a bare JSON value. Keys are written in the order of
// the fields below; "actions" with its keys sorted.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/internal/service/app/controllers/hc2/fibaro_hc2_command_message.h"
#include "core/pkg/errors/error.h"

namespace zorian::service::hc2 {

struct FibaroHC2Element {
  int32_t ID = 0;                // "id"
  bool Lua = false;              // "lua"
  bool WaitForResponse = false;  // "waitForResponse"
  std::string Caption;           // "caption"
  std::string Name;              // "name"
  FibaroHC2CommandMessage Msg;   // "msg", a JSON string
  int32_t ButtonIcon = 0;        // "buttonIcon"
  int32_t Value = 0;             // "value"
  bool Favourite = false;        // "favourite"
  bool Main = false;             // "main"
  bool Empty = false;            // "empty"
  bool operator==(const FibaroHC2Element&) const = default;
};

struct FibaroHC2Row {
  FibaroHC2ElementType Type;               // "type"
  std::vector<FibaroHC2Element> Elements;  // "elements"
  bool operator==(const FibaroHC2Row&) const = default;
};

struct FibaroHC2DeviceProperties {
  std::string IP;                  // "ip"
  int32_t Port = 0;                // "port"
  int32_t DeviceIcon = 0;          // "deviceIcon"
  int32_t CurrentIcon = 0;         // "currentIcon", a JSON string of digits
  std::string Log;                 // "log"
  std::string LogTemp;             // "logTemp"
  std::string MainLoop;            // "mainLoop"
  bool Visible = false;            // "visible", a JSON string true or false
  std::vector<FibaroHC2Row> Rows;  // "rows"
  bool operator==(const FibaroHC2DeviceProperties&) const = default;
};

struct FibaroHC2Device {
  int32_t ID = 0;                          // "id"
  std::string Name;                        // "name"
  int32_t RoomID = 0;                      // "roomID"
  std::string Type;                        // "type"
  bool Visible = false;                    // "visible"
  bool Enabled = false;                    // "enabled"
  FibaroHC2DeviceProperties Properties;    // "properties"
  std::map<std::string, int32_t> Actions;  // "actions"
  bool operator==(const FibaroHC2Device&) const = default;
};

// The record as a JSON document, and as text.
nlohmann::ordered_json ToJson(const FibaroHC2Device& device);
Result<std::string> MarshalDevice(const FibaroHC2Device& device);

// Reads a record leniently (keys without case, unknown keys ignored, absent
// ones zero), the string-typed properties included: a bare number as
// "currentIcon" or a bare boolean as the properties' "visible" fails.
Result<FibaroHC2Device> DeviceFromJson(const nlohmann::ordered_json& value);
Result<FibaroHC2Device> UnmarshalDevice(std::string_view text);

}  // namespace zorian::service::hc2
