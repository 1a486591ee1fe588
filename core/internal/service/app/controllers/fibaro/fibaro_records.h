#pragma once
// The records both Fibaro controllers share (sections, rooms, the button
// input of the virtual-device builders) and the lenient reading of the
// controllers' JSON answers.
//
// Lenient, as the controllers' answers need: keys the record does not name
// are ignored, a key matches without regard to letter case (the exact
// spelling wins), an absent key or a null leaves the zero value. A value of
// the wrong kind fails (a text where a number belongs, a fraction or an
// out-of-range number for an integer), naming the key.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/pkg/errors/error.h"

namespace zorian::service::fibaro {

struct FibaroSection {
  int32_t ID = 0;         // "id"
  std::string Name;       // "name"
  int32_t SortOrder = 0;  // "sortOrder"
  bool operator==(const FibaroSection&) const = default;
};

struct FibaroRoom {
  int32_t ID = 0;                                 // "id"
  std::string Name;                               // "name"
  int32_t SectionID = 0;                          // "sectionID"
  std::string Icon;                               // "icon"
  std::map<std::string, int32_t> DefaultSensors;  // "defaultSensors"
  int32_t DefaultThermostat = 0;                  // "defaultThermostat"
  int32_t SortOrder = 0;                          // "sortOrder"
  bool Visible = false;                           // "visible"
  bool IsDefault = false;                         // "isDefault"
  bool operator==(const FibaroRoom&) const = default;
};

// One button of a panel's button row, as the controller service hands it to
// either virtual-device builder.
struct FibaroDeviceBuilderButton {
  std::string Label;  // already translated
  std::string Command;
  int32_t Icon = 0;  // the controller's icon ID, 0 for none
  bool IsHidden = false;
  bool IsMain = false;
  bool operator==(const FibaroDeviceBuilderButton&) const = default;
};

// An answer body parsed as JSON (nesting capped as every outside document).
Result<nlohmann::ordered_json> ParseAnswer(std::string_view body);

// Lenient reads of one member of `object`: an absent key or a null leaves
// `out` as it is. `object` is an object or null (see ExpectObject).
Status ReadField(const nlohmann::ordered_json& object, std::string_view key, std::string& out);
Status ReadField(const nlohmann::ordered_json& object, std::string_view key, int32_t& out);
Status ReadField(const nlohmann::ordered_json& object, std::string_view key, int64_t& out);
Status ReadField(const nlohmann::ordered_json& object, std::string_view key, double& out);
Status ReadField(const nlohmann::ordered_json& object, std::string_view key, bool& out);
Status ReadField(const nlohmann::ordered_json& object, std::string_view key,
                 std::map<std::string, int32_t>& out);

// Fails unless `value` is an object or null (what:"the answer", "a room").
Status ExpectObject(const nlohmann::ordered_json& value, std::string_view what);

Result<FibaroSection> DecodeSection(const nlohmann::ordered_json& value);
Result<FibaroRoom> DecodeRoom(const nlohmann::ordered_json& value);

// The answers of GET /api/sections and GET /api/rooms: a JSON list (null
// reads as an empty list).
Result<std::vector<FibaroSection>> DecodeSections(std::string_view body);
Result<std::vector<FibaroRoom>> DecodeRooms(std::string_view body);

}  // namespace zorian::service::fibaro
