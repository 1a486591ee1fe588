#pragma once
// FibaroHC3DeviceBuilder assembles the quick app that mirrors one instance on
// an HC3: one view row per control-panel row, the callbacks that bind each
// slider and button to a method of the quick app's Lua code, and the
// variables that tell that code where the gateway is and which instance it
// stands for.
//
// The row ID a callback sends back is the panel row's index: the number of
// rows in the view, and of rows skipped, when its row was added. The
// controller service sets name, address, instance, room and icon before it
// adds rows, so the variables stand in the order zorianIP, zorianPort,
// zorianInstanceId.
//
// A plain value: not shared between threads.

#include <cstdint>
#include <string>
#include <vector>

#include "core/internal/service/app/controllers/fibaro/fibaro_records.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_device.h"

namespace zorian::service::hc3 {

class FibaroHC3DeviceBuilder {
 public:
  // The record's name and both titles of its view.
  FibaroHC3DeviceBuilder& SetName(const std::string& name);
  FibaroHC3DeviceBuilder& SetRoomID(int64_t roomId);
  FibaroHC3DeviceBuilder& SetIcon(int32_t iconId);
  // Appends the variables zorianIP (text) and zorianPort (number).
  FibaroHC3DeviceBuilder& SetZorianAddress(const std::string& address, int port);
  // Appends the variable zorianInstanceId (number).
  FibaroHC3DeviceBuilder& SetZorianInstanceID(int32_t instanceId);

  // A label and a value field that shows "---" until the gateway writes it.
  FibaroHC3DeviceBuilder& AddRowText(const std::string& text);
  // A label and a slider whose moves run `command` with the slider's value.
  FibaroHC3DeviceBuilder& AddRowSlider(const std::string& caption, const std::string& command,
                                       int32_t icon);
  // One button per entry, in order, sharing the row's width.
  FibaroHC3DeviceBuilder& AddRowButton(
      const std::vector<fibaro::FibaroDeviceBuilderButton>& buttons);

  // A panel row that exports nothing: the rows after it keep their panel
  // index as their row ID.
  FibaroHC3DeviceBuilder& SkipRow();
  FibaroHC3Device Build() const { return device_; }

 private:
  friend FibaroHC3DeviceBuilder NewHC3Builder();
  FibaroHC3DeviceBuilder() = default;

  int nextRowId() const;
  // Wraps the row's controls in the vertical row with its trailing space.
  void appendRow(std::vector<FibaroHC3ViewLayoutComponent> controls);

  FibaroHC3Device device_;
  int skippedRows_ = 0;
};

// A generic-device quick app with no rows, no callbacks, no variables and the
// base main code.
FibaroHC3DeviceBuilder NewHC3Builder();

// A button's share of its row: 1/count written with one decimal, exact ties
// going to the even digit (3 buttons: "0.3", 8 buttons: "0.1").
std::string ButtonWeight(size_t count);

}  // namespace zorian::service::hc3
