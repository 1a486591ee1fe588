/*
 * Converts a virtual-device record to JSON and back. Writing goes from ToJson through elementJson
 * for each element, and json::Write then makes the text; reading mirrors it, from DeviceFromJson
 * through rowFromJson to elementFromJson. Reading steps pass their errors upward through TRY, so
 * one bad element fails the whole record instead of leaving it partly filled. The two properties
 * that travel as strings have their own readers, readStringInt and readStringBool.
 */
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_device.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/internal/service/app/controllers/fibaro/fibaro_records.h"
#include "core/pkg/httpclient/json_keys.h"
#include "core/pkg/json/json_writer.h"

namespace zorian::service::hc2 {
namespace {

using fibaro::ExpectObject;
using fibaro::ReadField;
using nlohmann::ordered_json;

// ordered_json keeps keys in insertion order, so the order of these assignments is the order in
// the written record.
ordered_json elementJson(const FibaroHC2Element& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.ID;
  j["lua"] = e.Lua;
  j["waitForResponse"] = e.WaitForResponse;
  j["caption"] = e.Caption;
  j["name"] = e.Name;
  // Stored as plain text, not as the token from MarshalJSON: json::Write quotes and escapes
  // strings itself, and a ready token would be escaped twice.
  j["msg"] = e.Msg.String();
  j["buttonIcon"] = e.ButtonIcon;
  j["value"] = e.Value;
  j["favourite"] = e.Favourite;
  j["main"] = e.Main;
  j["empty"] = e.Empty;
  return j;
}

// Treats an explicit null like an absent key, so callers need a single test and their target keeps
// its value in both cases.
const ordered_json* member(const ordered_json& object, std::string_view key) {
  const ordered_json* v = httpclient::FindKey(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The whole string must be a decimal number with an optional "-": "12" gives 12, while "", "+5",
// "12px" and values beyond 32 bits all fail as invalid. The target is written only on success.
Status readStringInt(const ordered_json& object, std::string_view key, int32_t& out) {
  const ordered_json* v = member(object, key);
  if (v == nullptr) return ok();
  if (!v->is_string())
    return failf("cannot decode {} {} into a string of digits", v->type_name(), key);
  const auto& s = v->get_ref<const std::string&>();
  int32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return failf("invalid number \"{}\" in {}", s, key);
  }
  out = n;
  return ok();
}

Status readStringBool(const ordered_json& object, std::string_view key, bool& out) {
  const ordered_json* v = member(object, key);
  if (v == nullptr) return ok();
  if (!v->is_string())
    return failf("cannot decode {} {} into a string true or false", v->type_name(), key);
  const auto& s = v->get_ref<const std::string&>();
  // The match is exact: "True", "1" and "" are refused.
  if (s != "true" && s != "false") return failf("invalid boolean \"{}\" in {}", s, key);
  out = s == "true";
  return ok();
}

template <typename T, typename Decode>
Status readList(const ordered_json& object, std::string_view key, std::vector<T>& out,
                Decode decode) {
  const ordered_json* v = member(object, key);
  if (v == nullptr) return ok();
  if (!v->is_array()) return failf("cannot decode {} {} into a list", v->type_name(), key);
  // Collected aside and moved in at the end, so a failing item leaves the target untouched; a list
  // that is read replaces the old content rather than adding to it.
  std::vector<T> items;
  for (const auto& item : *v) items.push_back(TRY(decode(item)));
  out = std::move(items);
  return ok();
}

Result<FibaroHC2Element> elementFromJson(const ordered_json& j) {
  TRY(ExpectObject(j, "an element"));
  FibaroHC2Element e;
  TRY(ReadField(j, "id", e.ID));
  TRY(ReadField(j, "lua", e.Lua));
  TRY(ReadField(j, "waitForResponse", e.WaitForResponse));
  TRY(ReadField(j, "caption", e.Caption));
  TRY(ReadField(j, "name", e.Name));
  // UnmarshalJSON takes JSON text, so dump() turns the parsed value back into a token, and the
  // 512-byte limit counts that re-escaped form with its quotes. An absent or null "msg" keeps the
  // empty message, but an empty string fails, having fewer than six fields.
  if (const ordered_json* msg = member(j, "msg")) TRY(e.Msg.UnmarshalJSON(msg->dump()));
  TRY(ReadField(j, "buttonIcon", e.ButtonIcon));
  TRY(ReadField(j, "value", e.Value));
  TRY(ReadField(j, "favourite", e.Favourite));
  TRY(ReadField(j, "main", e.Main));
  TRY(ReadField(j, "empty", e.Empty));
  return e;
}

Result<FibaroHC2Row> rowFromJson(const ordered_json& j) {
  TRY(ExpectObject(j, "a row"));
  FibaroHC2Row r;
  TRY(ReadField(j, "type", r.Type));
  TRY(readList(j, "elements", r.Elements, elementFromJson));
  return r;
}

}  // namespace

ordered_json ToJson(const FibaroHC2Device& d) {
  const auto& p = d.Properties;
  ordered_json rows = ordered_json::array();
  for (const auto& row : p.Rows) {
    ordered_json elements = ordered_json::array();
    for (const auto& e : row.Elements) elements.push_back(elementJson(e));
    ordered_json r = ordered_json::object();
    r["type"] = row.Type;
    r["elements"] = std::move(elements);
    rows.push_back(std::move(r));
  }
  ordered_json props = ordered_json::object();
  props["ip"] = p.IP;
  props["port"] = p.Port;
  props["deviceIcon"] = p.DeviceIcon;
  // Icon 12 leaves as "12". A bare number here would be refused by readStringInt when the record
  // is read back.
  props["currentIcon"] = std::to_string(p.CurrentIcon);
  props["log"] = p.Log;
  props["logTemp"] = p.LogTemp;
  props["mainLoop"] = p.MainLoop;
  // These two spellings are the only ones readStringBool accepts.
  props["visible"] = p.Visible ? "true" : "false";
  props["rows"] = std::move(rows);
  ordered_json actions = ordered_json::object();
  for (const auto& [name, n] : d.Actions) actions[name] = n;  // std::map: sorted
  ordered_json j = ordered_json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["roomID"] = d.RoomID;
  j["type"] = d.Type;
  j["visible"] = d.Visible;
  j["enabled"] = d.Enabled;
  j["properties"] = std::move(props);
  j["actions"] = std::move(actions);
  return j;
}

Result<std::string> MarshalDevice(const FibaroHC2Device& device) {
  return json::Write(ToJson(device));
}

Result<FibaroHC2Device> DeviceFromJson(const ordered_json& j) {
  TRY(ExpectObject(j, "a virtual device"));
  FibaroHC2Device d;
  TRY(ReadField(j, "id", d.ID));
  TRY(ReadField(j, "name", d.Name));
  TRY(ReadField(j, "roomID", d.RoomID));
  TRY(ReadField(j, "type", d.Type));
  TRY(ReadField(j, "visible", d.Visible));
  TRY(ReadField(j, "enabled", d.Enabled));
  // Without properties, or with null, the defaults of FibaroHC2DeviceProperties stand: port 0, not
  // visible, no rows.
  if (const ordered_json* p = member(j, "properties")) {
    TRY(ExpectObject(*p, "device properties"));
    auto& props = d.Properties;
    TRY(ReadField(*p, "ip", props.IP));
    TRY(ReadField(*p, "port", props.Port));
    TRY(ReadField(*p, "deviceIcon", props.DeviceIcon));
    TRY(readStringInt(*p, "currentIcon", props.CurrentIcon));
    TRY(ReadField(*p, "log", props.Log));
    TRY(ReadField(*p, "logTemp", props.LogTemp));
    TRY(ReadField(*p, "mainLoop", props.MainLoop));
    TRY(readStringBool(*p, "visible", props.Visible));
    TRY(readList(*p, "rows", props.Rows, rowFromJson));
  }
  TRY(ReadField(j, "actions", d.Actions));
  return d;
}

// Only the parsing happens here; the rules on fields lie in DeviceFromJson, so text and already
// parsed values are judged alike.
Result<FibaroHC2Device> UnmarshalDevice(std::string_view text) {
  auto j = TRY(fibaro::ParseAnswer(text));
  return DeviceFromJson(j);
}

}  // namespace zorian::service::hc2
