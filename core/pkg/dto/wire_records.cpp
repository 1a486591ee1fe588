/*
 * Converts the DTO records to and from JSON. One Visit body per record names its keys and fields,
 * and the generic codec in jsoncodec runs that body for both directions. DeviceDTO is the
 * exception: its template's keys lie beside its own in one object, so it is merged and split by
 * hand. The public ToJson and FromJson functions at the end wrap these pieces and add the rules
 * for null and for lists.
 */
#include "core/pkg/dto/wire_records.h"

#include <concepts>

#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian {

// The template and the instance configuration bring their own codecs; these
// overloads let the record visitors below embed them.
static jsoncodec::OJ Encode(const InstanceConfiguration& value) { return ToJson(value); }
// The type is checked here, where the path is still at hand for the message; FromJson is given
// none.
static Status Decode(const jsoncodec::OJ& j, InstanceConfiguration& out, const std::string& path) {
  if (!j.is_object()) return tl::unexpected(jsoncodec::TypeError(j, path, "object"));
  return FromJson(j, out);
}

namespace dto {

// Declared before the visitors so that a record holding a DeviceDTO finds these hand-written
// functions instead of needing a Visit for it.
static jsoncodec::OJ Encode(const DeviceDTO& value);
static Status Decode(const jsoncodec::OJ& j, DeviceDTO& out, const std::string& path);

// R is deduced as const when encoding and as mutable when decoding, so one body serves both and a
// key cannot differ between them. The same_as constraint ties each body to exactly one record
// type, which keeps the many Visit templates from being ambiguous.
#define ZORIAN_VISIT(Type)                            \
  template <typename V, typename R>                   \
  requires std::same_as<std::remove_const_t<R>, Type> \
  static void Visit(V& v, R& r)

using jsoncodec::Omit;

ZORIAN_VISIT(ErrorDTO) {
  v("statusCode", r.StatusCode);
  v("status", r.Status);
  v("error", r.Error);
}

ZORIAN_VISIT(HardwareBusPropertiesDTO) {
  v("address", r.Address);
  v("portPath", r.PortPath);
  v("baud", r.Baud);
  v("parity", r.Parity);
  v("data", r.Data);
  v("stop", r.Stop);
  v("terminator", r.Terminator);
  v("protocol", r.Protocol);
  v("swapAB", r.SwapAB);
}
ZORIAN_VISIT(HardwareBusDTO) {
  v("id", r.ID);
  v("name", r.Name);
  v("type", r.Type);
  v("isLocal", r.IsLocal);
  v("properties", r.Properties);
}
ZORIAN_VISIT(HardwareBusRequestDTO) {
  v("id", r.ID);
  v("name", r.Name);
  v("type", r.Type);
  v("properties", r.Properties);
}

ZORIAN_VISIT(InstanceRoomDTO) {
  v("roomId", r.RoomID);
  v("roomName", r.RoomName);
  v("parentRoomId", r.ParentRoomID);
  v("parentRoomName", r.ParentRoomName);
}
ZORIAN_VISIT(InstanceGeneralDTO) {
  v("instanceId", r.InstanceID);
  v("room", r.Room);
}
ZORIAN_VISIT(DeviceGeneralDTO) {
  v("id", r.ID);
  v("isLocal", r.IsLocal);
  v("isCommitted", r.IsCommitted);
  v("isArchived", r.IsArchived);
  v("vimbrelStatus", r.VimbrelStatus);
}
ZORIAN_VISIT(VendorDTO) {
  v("uuid", r.UUID);
  v("name", r.Name);
  v("longName", r.LongName);
  v("countryCode", r.CountryCode);
  v("logoUrl", r.LogoURL);
  v("websiteUrl", r.WebsiteURL);
  v("isLocal", r.IsLocal);
}
ZORIAN_VISIT(InstanceActiveStateDTO) {
  v("id", r.ID);
  v("icon", r.Icon);
  v("description", r.Description);
}
ZORIAN_VISIT(RIRIValuesMapItemDTO) {
  v("variableName", r.VariableName);
  v("transform", r.Transform);
}
ZORIAN_VISIT(ControllerInstanceXrefParamsDTO) {
  v("controllerDeviceId", r.ControllerDeviceID, Omit::Empty);
  v("valuesMap", r.ValuesMap, Omit::Empty);
}
// The two ids pass Omit::Empty and params does not, so the three fields are not treated alike when
// the record is written.
ZORIAN_VISIT(ControllerInstanceXrefDTO) {
  v("instanceId", r.InstanceID, Omit::Empty);
  v("controllerId", r.ControllerID, Omit::Empty);
  v("params", r.Params);
}
ZORIAN_VISIT(InstanceDTO) {
  v("general", r.General);
  v("device", r.Device);
  v("configuration", r.Configuration);
  v("activeState", r.ActiveState);
  v("controllers", r.Controllers);
}
ZORIAN_VISIT(LogRequestDTO) {
  v("logType", r.LogType);
  v("severity", r.Severity);
  v("messageKey", r.MessageKey);
  v("params", r.Params);
}
ZORIAN_VISIT(HardwareLogRequestDTO) {
  v("transceiver", r.Transceiver);
  v("protocol", r.Protocol);
  v("direction", r.Direction);
  v("bus", r.Bus);
  v("data", r.Data);
}
ZORIAN_VISIT(LogDTO) {
  v("id", r.ID);
  v("date", r.Date);
  v("category", r.Category);
  v("severity", r.Severity);
  v("messageKey", r.MessageKey);
  v("params", r.Params);
}
#undef ZORIAN_VISIT

// Builds one flat object: general and vendor first, then the template's top-level keys in their
// own order. With a template of {"vendor": ..., "model": ...}, only model is added. A template
// document that is not an object adds nothing.
static jsoncodec::OJ Encode(const DeviceDTO& value) {
  jsoncodec::OJ out = jsoncodec::OJ::object();
  out["general"] = jsoncodec::Encode(value.General);
  out["vendor"] = jsoncodec::Encode(value.Vendor);
  jsoncodec::OJ document = zorian::ToJson(value.Template);
  if (document.is_object()) {
    for (auto it = document.begin(); it != document.end(); ++it) {
      // The catalogue's own keys come first and are never overwritten.
      if (it.key() == "general" || it.key() == "vendor") continue;
      out[it.key()] = it.value();
    }
  }
  return out;
}

// Reads into a local record, so a failure in any part returns its error and leaves out as it was.
// A missing or null general or vendor is accepted and keeps its default.
static Status Decode(const jsoncodec::OJ& j, DeviceDTO& out, const std::string& path) {
  if (!j.is_object()) return tl::unexpected(jsoncodec::TypeError(j, path, "object"));
  DeviceDTO decoded;
  if (auto it = j.find("general"); it != j.end() && !it->is_null()) {
    TRY(jsoncodec::Decode(*it, decoded.General, path + ".general"));
  }
  if (auto it = j.find("vendor"); it != j.end() && !it->is_null()) {
    TRY(jsoncodec::Decode(*it, decoded.Vendor, path + ".vendor"));
  }
  // The template is given the whole object, general and vendor included, because its keys are not
  // nested under one of their own.
  TRY(zorian::FromJson(j, decoded.Template));
  out = std::move(decoded);
  return ok();
}

// Defines the public pair for records whose Visit says everything. Name is the document name
// handed to the decoder. DeviceDTO is left out because it has no Visit and needs its own pair
// below.
#define ZORIAN_DTO_JSON(Record, Name)                                                     \
  nlohmann::ordered_json ToJson(const Record& value) { return jsoncodec::Encode(value); } \
  Status FromJson(const nlohmann::ordered_json& json, Record& out) {                      \
    return jsoncodec::DecodeDocument(json, out, Name);                                    \
  }
ZORIAN_DTO_JSON(ErrorDTO, "ErrorDTO")
ZORIAN_DTO_JSON(HardwareBusPropertiesDTO, "HardwareBusPropertiesDTO")
ZORIAN_DTO_JSON(HardwareBusDTO, "HardwareBusDTO")
ZORIAN_DTO_JSON(HardwareBusRequestDTO, "HardwareBusRequestDTO")
ZORIAN_DTO_JSON(VendorDTO, "VendorDTO")
ZORIAN_DTO_JSON(ControllerInstanceXrefDTO, "ControllerInstanceXrefDTO")
ZORIAN_DTO_JSON(InstanceDTO, "InstanceDTO")
ZORIAN_DTO_JSON(LogRequestDTO, "LogRequestDTO")
ZORIAN_DTO_JSON(HardwareLogRequestDTO, "HardwareLogRequestDTO")
ZORIAN_DTO_JSON(LogDTO, "LogDTO")
#undef ZORIAN_DTO_JSON

nlohmann::ordered_json ToJson(const DeviceDTO& value) { return Encode(value); }
// Null resets the record and succeeds. It has to be handled before Decode, which rejects anything
// that is not an object.
Status FromJson(const nlohmann::ordered_json& json, DeviceDTO& out) {
  if (json.is_null()) {
    out = DeviceDTO{};
    return ok();
  }
  return Decode(json, out, "DeviceDTO");
}

// The caller chooses how an empty list is written: null with nullWhenEmpty, otherwise []. A list
// with entries is an array either way.
nlohmann::ordered_json ToJson(const std::vector<HardwareBusDTO>& list, bool nullWhenEmpty) {
  if (list.empty() && nullWhenEmpty) return nullptr;
  auto out = nlohmann::ordered_json::array();
  for (const auto& bus : list) out.push_back(jsoncodec::Encode(bus));
  return out;
}

// Without such a choice here, an empty list is written as [].
nlohmann::ordered_json ToJson(const std::vector<InstanceDTO>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& instance : list) out.push_back(jsoncodec::Encode(instance));
  return out;
}

// Reads a list all or nothing: the first element that fails ends the call with its error, and the
// elements already read are dropped. Null counts as an empty list, which matches what the bus list
// writes under nullWhenEmpty.
template <typename T>
static Result<std::vector<T>> ListFromJson(const nlohmann::ordered_json& json,
                                           const std::string& name) {
  std::vector<T> out;
  if (json.is_null()) return out;
  if (!json.is_array()) return tl::unexpected(jsoncodec::TypeError(json, name, "list"));
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    T item;
    // The index becomes part of the name, so an error in the third bus is reported under
    // []HardwareBusDTO[2].
    TRY(jsoncodec::DecodeDocument(json[i], item, name + "[" + std::to_string(i) + "]"));
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<HardwareBusDTO>> HardwareBusListFromJson(const nlohmann::ordered_json& json) {
  return ListFromJson<HardwareBusDTO>(json, "[]HardwareBusDTO");
}
Result<std::vector<InstanceDTO>> InstanceListFromJson(const nlohmann::ordered_json& json) {
  return ListFromJson<InstanceDTO>(json, "[]InstanceDTO");
}

}  // namespace dto
}  // namespace zorian
