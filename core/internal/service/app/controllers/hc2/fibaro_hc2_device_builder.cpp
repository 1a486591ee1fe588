/*
 * Assembles a virtual-device record in device_, which Build copies out. Each method that adds a
 * row takes the name from the row count and the ID from elementID_; sliders and buttons also get a
 * message made from the stored IDs. The setters for the instance and device IDs store the value
 * and rewrite the messages already present, so they may run before or after the rows are added.
 * The controller ID is fixed at construction.
 */
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_device_builder.h"

namespace zorian::service::hc2 {

FibaroHC2DeviceBuilder::FibaroHC2DeviceBuilder(int32_t controllerID) : controllerID_(controllerID) {
  device_.Type = "virtual_device";
  device_.Visible = true;
  device_.Enabled = true;
  device_.Properties.Visible = true;
  device_.Actions = {{"pressButton", 1}, {"setSlider", 2}, {"setProperty", 2}};
}

FibaroHC2DeviceBuilder& FibaroHC2DeviceBuilder::SetName(const std::string& name) {
  device_.Name = name;
  return *this;
}

FibaroHC2DeviceBuilder& FibaroHC2DeviceBuilder::SetZorianAddress(const std::string& address,
                                                                 int32_t port) {
  device_.Properties.IP = address;
  device_.Properties.Port = port;
  return *this;
}

FibaroHC2DeviceBuilder& FibaroHC2DeviceBuilder::SetZorianInstanceID(int32_t instanceID) {
  instanceID_ = instanceID;
  for (auto& row : device_.Properties.Rows) {
    for (auto& e : row.Elements) e.Msg.InstanceID = instanceID;
  }
  return *this;
}

// The number goes into the messages only; the record's own ID field is not set from it.
FibaroHC2DeviceBuilder& FibaroHC2DeviceBuilder::SetFibaroDeviceID(int32_t deviceID) {
  fibaroDeviceID_ = deviceID;
  for (auto& row : device_.Properties.Rows) {
    for (auto& e : row.Elements) e.Msg.FibaroDeviceID = deviceID;
  }
  return *this;
}

FibaroHC2DeviceBuilder& FibaroHC2DeviceBuilder::SetFibaroRoomID(int32_t roomID) {
  device_.RoomID = roomID;
  return *this;
}

FibaroHC2DeviceBuilder& FibaroHC2DeviceBuilder::SetFibaroDefaultIconID(int32_t iconID) {
  device_.Properties.DeviceIcon = iconID;
  device_.Properties.CurrentIcon = iconID;
  return *this;
}

// Must run before the new row is pushed, since the count of rows so far is the new row's
// zero-based index. With two rows added and one skipped, the result is "Element3".
std::string FibaroHC2DeviceBuilder::elementName() const {
  return "Element" + std::to_string(device_.Properties.Rows.size() + skippedRows_);
}

// Moves the name index on but not elementID_: slider, skip, slider gives Element0 with ID 1 and
// Element2 with ID 2.
FibaroHC2DeviceBuilder& FibaroHC2DeviceBuilder::SkipRow() {
  ++skippedRows_;
  return *this;
}

FibaroHC2CommandMessage FibaroHC2DeviceBuilder::message(const std::string& command,
                                                        const std::string& element,
                                                        std::string_view type) const {
  FibaroHC2CommandMessage m;
  m.Command = command;
  m.Element = element;
  m.ElementType = std::string(type);
  m.ControllerID = controllerID_;
  m.InstanceID = instanceID_;
  m.FibaroDeviceID = fibaroDeviceID_;
  return m;
}

FibaroHC2DeviceBuilder& FibaroHC2DeviceBuilder::AddRowText(const std::string& caption, bool main) {
  FibaroHC2Element e;
  e.ID = elementID_;
  e.Caption = caption;
  e.Name = elementName();
  e.Main = main;
  // A label sends nothing: its message stays empty (_0_0_0__).
  device_.Properties.Rows.push_back({std::string(kElementLabel), {e}});
  ++elementID_;
  return *this;
}

FibaroHC2DeviceBuilder& FibaroHC2DeviceBuilder::AddRowSlider(const std::string& caption,
                                                             const std::string& command,
                                                             int32_t icon, bool main) {
  FibaroHC2Element e;
  e.ID = elementID_;
  e.Caption = caption;
  e.Name = elementName();
  e.ButtonIcon = icon;
  e.Main = main;
  // Needs e.Name to be set already, because the message repeats it.
  e.Msg = message(command, e.Name, kElementSlider);
  device_.Properties.Rows.push_back({std::string(kElementSlider), {e}});
  ++elementID_;
  return *this;
}

FibaroHC2DeviceBuilder& FibaroHC2DeviceBuilder::AddRowButton(
    const std::vector<fibaro::FibaroDeviceBuilderButton>& buttons) {
  // The shared prefix of the row: if it is "Element3", the buttons become "Element3a0",
  // "Element3a1" and so on.
  const std::string row = elementName();
  FibaroHC2Row r{std::string(kElementButton), {}};
  for (size_t i = 0; i < buttons.size(); ++i) {
    const auto& b = buttons[i];
    FibaroHC2Element e;
    e.ID = elementID_;
    e.Caption = b.Label;
    e.Name = row + "a" + std::to_string(i);
    e.ButtonIcon = b.Icon;
    e.Main = b.IsMain;
    e.Msg = message(b.Command, e.Name, kElementButton);
    r.Elements.push_back(std::move(e));
  }
  device_.Properties.Rows.push_back(std::move(r));
  // Advances once per row, after the loop, so that all buttons of the row carry the same ID. An
  // empty button list still adds a row and uses up one ID and one index.
  ++elementID_;
  return *this;
}

}  // namespace zorian::service::hc2
