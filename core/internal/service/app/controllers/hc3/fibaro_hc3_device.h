#pragma once
// The quick-app record the gateway sends to an HC3 to create a quick app
// (POST /api/quickApp): its view, the bindings of sliders and buttons to
// methods of its Lua code, the code itself and its variables. Fields are in
// the order of the record's JSON keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"

namespace zorian::service::hc3 {

using FibaroHC3QuickAppType = std::string;
inline const FibaroHC3QuickAppType kFibaroHC3GenericDevice = "com.fibaro.genericDevice";

using FibaroHC3InterfaceType = std::string;
using FibaroHC3LuaCode = std::string;

using FibaroHC3ViewLayoutComponentType = std::string;
namespace component_type {
inline const FibaroHC3ViewLayoutComponentType Vertical = "vertical";
inline const FibaroHC3ViewLayoutComponentType Horizontal = "horizontal";
inline const FibaroHC3ViewLayoutComponentType Label = "label";
inline const FibaroHC3ViewLayoutComponentType Slider = "slider";
inline const FibaroHC3ViewLayoutComponentType Button = "button";
inline const FibaroHC3ViewLayoutComponentType Space = "space";
}  // namespace component_type

using FibaroHC3UIEventType = std::string;
namespace ui_event_type {
inline const FibaroHC3UIEventType OnChanged = "onChanged";
inline const FibaroHC3UIEventType OnReleased = "onReleased";
}  // namespace ui_event_type

struct FibaroHC3ViewLayoutStyle {
  std::string Height;  // "height", left out when empty
  std::string Weight;  // "weight", left out when empty
  bool operator==(const FibaroHC3ViewLayoutStyle&) const = default;
};

struct FibaroHC3ViewLayoutComponent {
  FibaroHC3ViewLayoutComponentType Type;                 // "type"
  FibaroHC3ViewLayoutStyle Style;                        // "style"
  std::vector<FibaroHC3ViewLayoutComponent> Components;  // "components", left out when empty
  std::string Name;                                      // "name", left out when empty
  std::string Text;                                      // "text", always written
  bool operator==(const FibaroHC3ViewLayoutComponent&) const = default;
};

struct FibaroHC3ViewLayoutHeader {
  FibaroHC3ViewLayoutStyle Style;  // "style"
  std::string Title;               // "title"
  bool operator==(const FibaroHC3ViewLayoutHeader&) const = default;
};

struct FibaroHC3ViewLayoutSections {
  // "items": null until the first row is added.
  std::optional<std::vector<FibaroHC3ViewLayoutComponent>> Items;
  bool operator==(const FibaroHC3ViewLayoutSections&) const = default;
};

struct FibaroHC3ViewLayoutBody {
  FibaroHC3ViewLayoutHeader Header;      // "header"
  FibaroHC3ViewLayoutSections Sections;  // "sections"
  bool operator==(const FibaroHC3ViewLayoutBody&) const = default;
};

struct FibaroHC3ViewLayoutHead {
  std::string Title;  // "title"
  bool operator==(const FibaroHC3ViewLayoutHead&) const = default;
};

// The single key "$jason" of the view layout.
struct FibaroHC3ViewLayout {
  FibaroHC3ViewLayoutBody Body;  // "$jason" / "body"
  FibaroHC3ViewLayoutHead Head;  // "$jason" / "head"
  bool operator==(const FibaroHC3ViewLayout&) const = default;
};

struct FibaroHC3UICallback {
  std::string ControlName;         // "name"
  std::string CallbackFunction;    // "callback"
  FibaroHC3UIEventType EventType;  // "eventType"
  bool operator==(const FibaroHC3UICallback&) const = default;
};

struct FibaroHC3Variable {
  std::string Name;  // "name"
  Dynamic Value;     // "value", any JSON value
  bool operator==(const FibaroHC3Variable&) const = default;
};

struct FibaroHC3InitialProperties {
  std::string ApiVersion;                            // "apiVersion"
  int32_t DeviceIcon = 0;                            // "deviceIcon"
  FibaroHC3ViewLayout ViewLayout;                    // "viewLayout"
  std::vector<FibaroHC3UICallback> UICallbacks;      // "uiCallbacks"
  FibaroHC3LuaCode MainFunction;                     // "mainFunction"
  std::vector<FibaroHC3Variable> QuickAppVariables;  // "quickAppVariables"
  bool TypeTemplateInitialized = false;              // "typeTemplateInitialized"
  bool operator==(const FibaroHC3InitialProperties&) const = default;
};

struct FibaroHC3Device {
  std::string Name;                                       // "name"
  FibaroHC3QuickAppType Type;                             // "type"
  int64_t RoomID = 0;                                     // "roomId", left out when 0
  std::vector<FibaroHC3InterfaceType> InitialInterfaces;  // "initialInterfaces"
  FibaroHC3InitialProperties InitialProperties;           // "initialProperties"
  bool operator==(const FibaroHC3Device&) const = default;
};

// The record as the JSON body of the create request. Fails only for a
// variable value that has no JSON form (NaN, infinity).
Result<std::string> EncodeFibaroHC3Device(const FibaroHC3Device& device);

}  // namespace zorian::service::hc3
