#pragma once
// Stored words of the enumerations that only the core daemon uses. The words
// shared with the transceiver daemons live in core/pkg/sharedtypes/enums.h.

#include <cstdint>
#include <string>

#include "core/pkg/sharedtypes/enums.h"

namespace zorian::model {

using ControllerType = std::string;
namespace controller_type {
inline const ControllerType FibaroHC2 = "fibaro-hc2";
inline const ControllerType FibaroHC3 = "fibaro-hc3";
inline const ControllerType RIRI = "riri";
}  // namespace controller_type

using DeviceVimbrelStatus = std::string;
namespace device_vimbrel_status {
inline const DeviceVimbrelStatus None = "none";
inline const DeviceVimbrelStatus Uploaded = "uploaded";
inline const DeviceVimbrelStatus InModeration = "in_moderation";
inline const DeviceVimbrelStatus Published = "published";
inline const DeviceVimbrelStatus Archived = "archived";
inline const DeviceVimbrelStatus Removed = "removed";
inline const DeviceVimbrelStatus ChangeRequested = "change_requested";
}  // namespace device_vimbrel_status

using TemplateState = std::string;
namespace template_state {
inline const TemplateState Created = "CREATED";
inline const TemplateState Online = "ONLINE";
inline const TemplateState OnlineFor1H = "ONLINE_FOR_1H";
}  // namespace template_state

using ActivationState = std::string;
namespace activation_state {
inline const ActivationState NotActivated = "NOT_ACTIVATED";
inline const ActivationState ActivationRefused = "ACTIVATION_REFUSED";
inline const ActivationState AlreadyActivated = "ALREADY_ACTIVATED";
inline const ActivationState Activated = "ACTIVATED";
}  // namespace activation_state

using UpdateLevel = std::string;
namespace update_level {
inline const UpdateLevel Release = "release";
inline const UpdateLevel Staging = "staging";
inline const UpdateLevel Develop = "develop";
inline const UpdateLevel Nightly = "nightly";
inline const UpdateLevel Cecert = "cecert";
}  // namespace update_level

using UpdateLogSource = std::string;
namespace update_log_source {
inline const UpdateLogSource Vimbrel = "vimbrel";
inline const UpdateLogSource File = "file";
}  // namespace update_log_source

using UpdateLogTrigger = std::string;
namespace update_log_trigger {
inline const UpdateLogTrigger Auto = "auto";
inline const UpdateLogTrigger Manual = "manual";
}  // namespace update_log_trigger

using UpdateLogStatus = std::string;
namespace update_log_status {
inline const UpdateLogStatus Success = "success";
inline const UpdateLogStatus Failure = "failure";
inline const UpdateLogStatus Mixed = "mixed";
}  // namespace update_log_status

using LogSeverity = int32_t;
namespace log_severity {
inline constexpr LogSeverity Critical = 0;
inline constexpr LogSeverity Error = 1;
inline constexpr LogSeverity Warning = 2;
inline constexpr LogSeverity Info = 3;
inline constexpr LogSeverity Debug = 4;
inline constexpr LogSeverity Trace = 5;
}  // namespace log_severity

// Free words chosen by the writer of an entry.
using LogCategory = std::string;
using LogMessageType = std::string;
namespace log_category {
inline const LogCategory RS485 = "rs485";
}  // namespace log_category
namespace log_message_type {
inline const LogMessageType InterfaceCreated = "interfaceCreated";
inline const LogMessageType InterfaceChanged = "interfaceChanged";
inline const LogMessageType InterfaceDeleted = "interfaceDeleted";
}  // namespace log_message_type

}  // namespace zorian::model
