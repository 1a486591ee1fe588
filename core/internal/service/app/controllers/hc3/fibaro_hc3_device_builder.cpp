/*
 * Assembles a quick-app record step by step, starting from a record with a fixed type and the base
 * Lua code. Row methods add to the view, and slider and button rows also add a callback and a Lua
 * method for each control. Names built from the row ID tie these parts together: the control name
 * links view and callback, the function name links callback and Lua code. The ID is counted from
 * the rows already present or skipped, so it has to be read before the new row is appended.
 */
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_device_builder.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/internal/service/app/controllers/hc3/quick_app_code.h"

namespace zorian::service::hc3 {
namespace {

// Height is left unset, so the encoded style holds at most a weight. Containers and spaces use the
// empty default name, which keeps the "name" key out of their JSON.
FibaroHC3ViewLayoutComponent Component(const FibaroHC3ViewLayoutComponentType& type,
                                       std::string weight, std::string name = "",
                                       std::string text = "") {
  FibaroHC3ViewLayoutComponent c;
  c.Type = type;
  c.Style.Weight = std::move(weight);
  c.Name = std::move(name);
  c.Text = std::move(text);
  return c;
}

}  // namespace

std::string ButtonWeight(size_t count) {
  // printf rounds the exact binary value to nearest, ties to even: 1/8 is
  // exactly 0.125 and becomes 0.1, 1/4 becomes 0.2.
  char text[32];
  // The count must not be 0: the division would give infinity and the text would not be a number.
  // AddRowButton checks for an empty row before it calls this.
  std::snprintf(text, sizeof text, "%.1f", 1.0 / static_cast<double>(count));
  return text;
}

FibaroHC3DeviceBuilder NewHC3Builder() {
  FibaroHC3DeviceBuilder b;
  b.device_.Type = kFibaroHC3GenericDevice;
  b.device_.InitialProperties.ApiVersion = "1.1";
  b.device_.InitialProperties.TypeTemplateInitialized = true;
  // Copied into the record's own string because slider and button rows later append their methods
  // to it.
  b.device_.InitialProperties.MainFunction = std::string(BaseMainCode());
  return b;
}

// Writes the same text to three places, and a repeated call replaces all three.
FibaroHC3DeviceBuilder& FibaroHC3DeviceBuilder::SetName(const std::string& name) {
  device_.Name = name;
  device_.InitialProperties.ViewLayout.Body.Header.Title = name;
  device_.InitialProperties.ViewLayout.Head.Title = name;
  return *this;
}

FibaroHC3DeviceBuilder& FibaroHC3DeviceBuilder::SetRoomID(int64_t roomId) {
  device_.RoomID = roomId;
  return *this;
}

FibaroHC3DeviceBuilder& FibaroHC3DeviceBuilder::SetIcon(int32_t iconId) {
  device_.InitialProperties.DeviceIcon = iconId;
  return *this;
}

FibaroHC3DeviceBuilder& FibaroHC3DeviceBuilder::SetZorianAddress(const std::string& address,
                                                                 int port) {
  // These entries are appended, not replaced, so a second call would leave two entries for each
  // name.
  auto& vars = device_.InitialProperties.QuickAppVariables;
  vars.push_back({"zorianIP", Dynamic(address)});
  vars.push_back({"zorianPort", Dynamic(static_cast<int64_t>(port))});
  return *this;
}

FibaroHC3DeviceBuilder& FibaroHC3DeviceBuilder::SetZorianInstanceID(int32_t instanceId) {
  device_.InitialProperties.QuickAppVariables.push_back(
      {"zorianInstanceId", Dynamic(static_cast<int64_t>(instanceId))});
  return *this;
}

// With two rows in the view and one skipped the result is 3. An unset Items counts as no rows.
int FibaroHC3DeviceBuilder::nextRowId() const {
  const auto& items = device_.InitialProperties.ViewLayout.Body.Sections.Items;
  return (items ? static_cast<int>(items->size()) : 0) + skippedRows_;
}

FibaroHC3DeviceBuilder& FibaroHC3DeviceBuilder::SkipRow() {
  ++skippedRows_;
  return *this;
}

// Nests the controls as vertical row, then horizontal group, with the space after the group inside
// the same vertical row. Calling this raises the next row ID by one.
void FibaroHC3DeviceBuilder::appendRow(std::vector<FibaroHC3ViewLayoutComponent> controls) {
  auto horizontal = Component(component_type::Horizontal, "1.0");
  horizontal.Components = std::move(controls);
  auto row = Component(component_type::Vertical, "1.2");
  row.Components.push_back(std::move(horizontal));
  row.Components.push_back(Component(component_type::Space, "0.5"));
  auto& items = device_.InitialProperties.ViewLayout.Body.Sections.Items;
  // The list is created by the first row, so a view without rows keeps its null "items".
  if (!items) items.emplace();
  items->push_back(std::move(row));
}

FibaroHC3DeviceBuilder& FibaroHC3DeviceBuilder::AddRowText(const std::string& text) {
  const int n = nextRowId();
  appendRow({Component(component_type::Label, "0.5", fmt::format("label_label_{}", n), text),
             Component(component_type::Label, "0.5", fmt::format("label_value_{}", n), "---")});
  return *this;
}

FibaroHC3DeviceBuilder& FibaroHC3DeviceBuilder::AddRowSlider(const std::string& caption,
                                                             const std::string& command,
                                                             int32_t icon) {
  const int n = nextRowId();
  const std::string slider = fmt::format("slider_{}", n);
  // For row 1 this gives slider_1 and on_changed_slider_1. The callback entry and the generated
  // Lua method must carry the same function name, or the slider would call a method that does not
  // exist.
  const std::string function = fmt::format("on_changed_{}", slider);
  appendRow({Component(component_type::Label, "0.5", fmt::format("slider_label_{}", n), caption),
             Component(component_type::Slider, "0.5", slider)});
  device_.InitialProperties.UICallbacks.push_back({slider, function, ui_event_type::OnChanged});
  device_.InitialProperties.MainFunction += SliderCallbackCode(function, command, n, icon);
  return *this;
}

FibaroHC3DeviceBuilder& FibaroHC3DeviceBuilder::AddRowButton(
    const std::vector<fibaro::FibaroDeviceBuilderButton>& buttons) {
  const int n = nextRowId();
  std::vector<FibaroHC3ViewLayoutComponent> controls;
  // An empty list skips the division by zero in ButtonWeight; the weight is then unused, as no
  // button is made.
  const std::string weight = buttons.empty() ? "" : ButtonWeight(buttons.size());
  for (size_t i = 0; i < buttons.size(); ++i) {
    const auto& b = buttons[i];
    // The second button of row 2 becomes button_2_1. The row number n holds for the whole loop
    // because the row is appended only after it.
    const std::string name = fmt::format("button_{}_{}", n, i);
    const std::string function = fmt::format("on_released_{}", name);
    controls.push_back(Component(component_type::Button, weight, name, b.Label));
    device_.InitialProperties.UICallbacks.push_back({name, function, ui_event_type::OnReleased});
    device_.InitialProperties.MainFunction += ButtonCallbackCode(function, b.Command, n, b.Icon);
  }
  // Runs for an empty button list too, so such a row still takes up a row ID.
  appendRow(std::move(controls));
  return *this;
}

}  // namespace zorian::service::hc3
