#pragma once
// The messages of the two streams, one JSON object per text frame, keys in
// the order the web interface expects, `messageType` first. Encoding fails
// on a number that is not finite; such a message is logged and not sent.

#include <cstdint>
#include <string>

#include "core/internal/model/records.h"
#include "core/internal/model/variable.h"
#include "core/pkg/dto/wire_records.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::webserver::stream {

struct InstanceStateChangeMessage {
  std::string MessageType = "stateChange";  // "messageType"
  int32_t InstanceID = 0;                   // "instanceId"
  int32_t StateID = 0;                      // "stateId"
};

struct VariableValueMessage {
  std::string MessageType = "variableValue";  // "messageType"
  int32_t InstanceID = 0;                     // "instanceId"
  std::string VariableName;                   // "variableName"
  Dynamic VariableValue;                      // "variableValue"
  GenericValueType VariableType;              // "variableType"
  std::string Unit;                           // "unit"
  Time Timestamp;                             // "timestamp"
};

struct PanelValueMessage {
  std::string MessageType = "panelValue";  // "messageType"
  int32_t InstanceID = 0;                  // "instanceId"
  int32_t RowID = 0;                       // "rowId"
  Dynamic Value;                           // "value"
  GenericValueType ValueType;              // "valueType"
};

struct LogNewLogMessage {
  model::LogMessageType MessageType = "newLog";  // "messageType"
  dto::LogDTO Log;                               // "log"
};

InstanceStateChangeMessage NewStateChangeMessage(int32_t instanceId, int32_t stateId);
VariableValueMessage NewVariableValueMessage(int32_t instanceId, const model::Variable& variable);
PanelValueMessage NewPanelValueMessage(int32_t instanceId, int32_t rowId,
                                       const GenericValue& value);
LogNewLogMessage NewLogMessage(const model::Log& entry);

Result<std::string> Encode(const InstanceStateChangeMessage& message);
Result<std::string> Encode(const VariableValueMessage& message);
Result<std::string> Encode(const PanelValueMessage& message);
Result<std::string> Encode(const dto::LogDTO& entry);
Result<std::string> Encode(const LogNewLogMessage& message);

// The default text form ("%v") of a message record, for log lines:
// "{stateChange 7 2}".
std::string FormatV(const InstanceStateChangeMessage& message);
std::string FormatV(const VariableValueMessage& message);
std::string FormatV(const PanelValueMessage& message);

}  // namespace zorian::webserver::stream
