/*
 * Turns a quick-app record into the JSON text of a request. A set of Encode overloads each builds
 * one nested object, and the outermost function joins their results and writes them as text. The
 * objects keep insertion order, so the order of the assignments is the order of the keys in the
 * output, and moving a line changes the text.
 */
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_device.h"

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::service::hc3 {
namespace {

using OJ = nlohmann::ordered_json;

OJ Encode(const FibaroHC3ViewLayoutStyle& style) {
  OJ out = OJ::object();
  if (!style.Height.empty()) out["height"] = style.Height;
  if (!style.Weight.empty()) out["weight"] = style.Weight;
  return out;
}

// Calls itself for each child, so nesting of any depth comes out as nested objects. A component
// without children ends the recursion and gets no "components" key.
OJ Encode(const FibaroHC3ViewLayoutComponent& component) {
  OJ out = OJ::object();
  out["type"] = component.Type;
  out["style"] = Encode(component.Style);
  if (!component.Components.empty()) {
    OJ list = OJ::array();
    for (const auto& child : component.Components) list.push_back(Encode(child));
    out["components"] = std::move(list);
  }
  if (!component.Name.empty()) out["name"] = component.Name;
  out["text"] = component.Text;
  return out;
}

OJ Encode(const FibaroHC3ViewLayout& layout) {
  OJ header = OJ::object();
  header["style"] = Encode(layout.Body.Header.Style);
  header["title"] = layout.Body.Header.Title;
  // Stays JSON null while Items is unset. A list that is set but has no rows would come out as []
  // instead.
  OJ items = nullptr;
  if (layout.Body.Sections.Items) {
    items = OJ::array();
    for (const auto& row : *layout.Body.Sections.Items) items.push_back(Encode(row));
  }
  OJ sections = OJ::object();
  sections["items"] = std::move(items);
  OJ body = OJ::object();
  body["header"] = std::move(header);
  body["sections"] = std::move(sections);
  OJ head = OJ::object();
  head["title"] = layout.Head.Title;
  OJ jason = OJ::object();
  jason["body"] = std::move(body);
  jason["head"] = std::move(head);
  OJ out = OJ::object();
  out["$jason"] = std::move(jason);
  return out;
}

OJ Encode(const FibaroHC3InitialProperties& p) {
  // Starts as an array, not null, so a record without callbacks still writes [].
  OJ callbacks = OJ::array();
  for (const auto& c : p.UICallbacks) {
    OJ entry = OJ::object();
    entry["name"] = c.ControlName;
    entry["callback"] = c.CallbackFunction;
    entry["eventType"] = c.EventType;
    callbacks.push_back(std::move(entry));
  }
  OJ variables = OJ::array();
  for (const auto& v : p.QuickAppVariables) {
    OJ entry = OJ::object();
    entry["name"] = v.Name;
    entry["value"] = jsoncodec::Encode(v.Value);
    variables.push_back(std::move(entry));
  }
  OJ out = OJ::object();
  out["apiVersion"] = p.ApiVersion;
  out["deviceIcon"] = p.DeviceIcon;
  out["viewLayout"] = Encode(p.ViewLayout);
  out["uiCallbacks"] = std::move(callbacks);
  out["mainFunction"] = p.MainFunction;
  out["quickAppVariables"] = std::move(variables);
  out["typeTemplateInitialized"] = p.TypeTemplateInitialized;
  return out;
}

}  // namespace

Result<std::string> EncodeFibaroHC3Device(const FibaroHC3Device& device) {
  OJ out = OJ::object();
  out["name"] = device.Name;
  out["type"] = device.Type;
  // Room 0 drops the key altogether, while 220 gives "roomId":220 between type and
  // initialInterfaces.
  if (device.RoomID != 0) out["roomId"] = device.RoomID;
  out["initialInterfaces"] = device.InitialInterfaces;
  out["initialProperties"] = Encode(device.InitialProperties);
  // The Encode overloads report no errors themselves; a failure can surface here and goes to the
  // caller in the Result.
  return json::Write(out);
}

}  // namespace zorian::service::hc3
