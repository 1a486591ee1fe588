#pragma once
// FibaroHC2CommandMessage: the text a button or slider of an HC2 virtual
// device sends to the gateway's command server. It names the instance
// command, the controller record, the instance, the virtual device and the
// element used.
//
// Text form: command_controllerID_instanceID_deviceID_element_elementType.
// The last five fields never contain "_", the command may: the text is read
// from the right, so a command such as "set_level" still arrives whole.
// In the virtual-device record the message is a proper JSON string (escaped
// like any other), so no character of a command can break the record.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::service::hc2 {

// "button", "slider" or "label"; kept as text, since the server compares the
// received field as it came.
using FibaroHC2ElementType = std::string;
inline constexpr std::string_view kElementButton = "button";
inline constexpr std::string_view kElementSlider = "slider";
inline constexpr std::string_view kElementLabel = "label";

struct FibaroHC2CommandMessage {
  std::string Command;
  std::string Element;
  FibaroHC2ElementType ElementType;
  int32_t ControllerID = 0;
  int32_t InstanceID = 0;
  int32_t FibaroDeviceID = 0;

  // Tokens of UnmarshalJSON longer than this are refused.
  static constexpr size_t kMaxJsonToken = 512;

  // Parses the text form into this message. Fewer than six fields fail with
  // "invalid input [f1 f2 ...]" (the text split at every "_"); an ID that is
  // not a decimal integer (optional sign) or does not fit in 32 bits fails
  // with the number's error. On failure the message is left as it was.
  Status FromString(std::string_view text);
  // The text form; _0_0_0__ for an empty message.
  std::string String() const;
  // The text form as a JSON string.
  Result<std::string> MarshalJSON() const;
  // Reads a JSON string token written by MarshalJSON: "too long input" past
  // kMaxJsonToken bytes; a token that is not a JSON string fails; the
  // decoded text goes through FromString.
  Status UnmarshalJSON(std::string_view token);

  bool operator==(const FibaroHC2CommandMessage&) const = default;
};

}  // namespace zorian::service::hc2
