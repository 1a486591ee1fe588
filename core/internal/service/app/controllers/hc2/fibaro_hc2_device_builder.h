#pragma once
// FibaroHC2DeviceBuilder turns an instance's control-panel rows into the
// virtual-device record of an HC2: one device row per panel row, in panel
// order. Each row's elements are named after the row's position ("Element<n>"
// for a label or a slider, "Element<n>a<i>" for button i), which the command
// server reads back as the panel row index of a slider; all elements of a
// row share one element ID, and IDs run 1, 2, 3 ... one per row. Every
// slider and button carries the command message that names the controller,
// the instance, the controller's device and the element.
//
// Setters and row operations return the builder so that calls chain; Build
// hands out a copy of the record. Not safe for concurrent use (one builder
// per export).

#include <cstdint>
#include <string>
#include <vector>

#include "core/internal/service/app/controllers/fibaro/fibaro_records.h"
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_device.h"

namespace zorian::service::hc2 {

class FibaroHC2DeviceBuilder {
 public:
  // The starting record: type "virtual_device", visible and enabled, the
  // properties visible, icons 0, no rows, the actions pressButton 1,
  // setSlider 2, setProperty 2; command messages name `controllerID`.
  explicit FibaroHC2DeviceBuilder(int32_t controllerID);

  FibaroHC2DeviceBuilder& SetName(const std::string& name);
  // The gateway's address as the controller sees it, and the command port.
  FibaroHC2DeviceBuilder& SetZorianAddress(const std::string& address, int32_t port);
  // Rewrites the messages of the rows already added, and holds for later rows.
  FibaroHC2DeviceBuilder& SetZorianInstanceID(int32_t instanceID);
  FibaroHC2DeviceBuilder& SetFibaroDeviceID(int32_t deviceID);
  FibaroHC2DeviceBuilder& SetFibaroRoomID(int32_t roomID);
  // "deviceIcon" and "currentIcon".
  FibaroHC2DeviceBuilder& SetFibaroDefaultIconID(int32_t iconID);

  FibaroHC2DeviceBuilder& AddRowText(const std::string& caption, bool main);
  FibaroHC2DeviceBuilder& AddRowSlider(const std::string& caption, const std::string& command,
                                       int32_t icon, bool main);
  // The hidden flag of a button is not sent: a hidden button is sent like any
  // other.
  FibaroHC2DeviceBuilder& AddRowButton(
      const std::vector<fibaro::FibaroDeviceBuilderButton>& buttons);

  // A panel row that exports nothing: the rows after it keep their panel
  // index in their element names.
  FibaroHC2DeviceBuilder& SkipRow();
  FibaroHC2Device Build() const { return device_; }

 private:
  FibaroHC2CommandMessage message(const std::string& command, const std::string& element,
                                  std::string_view type) const;
  std::string elementName() const;

  FibaroHC2Device device_;
  int32_t elementID_ = 1;
  size_t skippedRows_ = 0;
  int32_t instanceID_ = 0;
  int32_t fibaroDeviceID_ = 0;
  int32_t controllerID_ = 0;
};

}  // namespace zorian::service::hc2
