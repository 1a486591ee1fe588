/*
 * Builds the records the streams send and renders them in two ways: Encode gives the JSON of a
 * text frame, FormatV a short line for the log. A service record passes through one of the
 * builders into a plain struct, which then goes to the matching Encode or FormatV overload. No
 * state is kept between calls, so their order is free beyond that. Encode returns a Result because
 * writing the JSON can fail, while FormatV returns plain text even for a message that Encode
 * refuses, such as one holding NaN.
 */
#include "core/internal/webserver/stream/stream_messages.h"

#include "core/internal/httphandler/log_handler.h"

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::webserver::stream {

namespace {

using OJ = nlohmann::ordered_json;

// A time as the text log prints values: "2024-01-02 10:00:00.5 +0000 UTC".
std::string FormatTimeV(const Time& time) {
  // Edits the RFC 3339 text in place: "2024-01-02T10:00:00.5Z" loses its T and Z and gains the
  // fixed suffix. This relies on the text being in UTC, as the suffix is appended without looking
  // at the zone.
  std::string text = time.FormatRFC3339();
  if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text + " +0000 UTC";
}

}  // namespace

InstanceStateChangeMessage NewStateChangeMessage(int32_t instanceId, int32_t stateId) {
  // MessageType keeps the default from the struct; the builders fill only the payload.
  InstanceStateChangeMessage message;
  message.InstanceID = instanceId;
  message.StateID = stateId;
  return message;
}

VariableValueMessage NewVariableValueMessage(int32_t instanceId, const model::Variable& variable) {
  VariableValueMessage message;
  message.InstanceID = instanceId;
  message.VariableName = variable.Name;
  message.VariableValue = variable.Value;
  message.VariableType = variable.ValueType;
  message.Unit = variable.Unit;
  // The time the variable carries, not the time of sending.
  message.Timestamp = variable.Date;
  return message;
}

PanelValueMessage NewPanelValueMessage(int32_t instanceId, int32_t rowId,
                                       const GenericValue& value) {
  PanelValueMessage message;
  message.InstanceID = instanceId;
  message.RowID = rowId;
  message.Value = value.Value;
  message.ValueType = value.ValueType;
  return message;
}

LogNewLogMessage NewLogMessage(const model::Log& entry) {
  LogNewLogMessage message;
  message.Log = httphandler::MakeLogDTO(entry);
  return message;
}

Result<std::string> Encode(const InstanceStateChangeMessage& message) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order on the
  // wire. Plain nlohmann::json would sort the keys and put instanceId before messageType.
  OJ out = OJ::object();
  out["messageType"] = message.MessageType;
  out["instanceId"] = message.InstanceID;
  out["stateId"] = message.StateID;
  return json::Write(out);
}

Result<std::string> Encode(const VariableValueMessage& message) {
  OJ out = OJ::object();
  out["messageType"] = message.MessageType;
  out["instanceId"] = message.InstanceID;
  out["variableName"] = message.VariableName;
  // Goes in as JSON of the value's own kind, not as quoted text: true, 20 or [1.5,2].
  out["variableValue"] = jsoncodec::Encode(message.VariableValue);
  out["variableType"] = message.VariableType;
  out["unit"] = message.Unit;
  out["timestamp"] = message.Timestamp.FormatRFC3339();
  return json::Write(out);
}

Result<std::string> Encode(const PanelValueMessage& message) {
  OJ out = OJ::object();
  out["messageType"] = message.MessageType;
  out["instanceId"] = message.InstanceID;
  out["rowId"] = message.RowID;
  out["value"] = jsoncodec::Encode(message.Value);
  out["valueType"] = message.ValueType;
  return json::Write(out);
}

// The entry alone, without the messageType envelope that the LogNewLogMessage overload puts around
// the same object.
Result<std::string> Encode(const dto::LogDTO& entry) { return json::Write(dto::ToJson(entry)); }

Result<std::string> Encode(const LogNewLogMessage& message) {
  OJ out = OJ::object();
  out["messageType"] = message.MessageType;
  out["log"] = dto::ToJson(message.Log);
  return json::Write(out);
}

std::string FormatV(const InstanceStateChangeMessage& message) {
  return "{" + message.MessageType + " " + std::to_string(message.InstanceID) + " " +
         std::to_string(message.StateID) + "}";
}

std::string FormatV(const VariableValueMessage& message) {
  // The zorian:: qualifier names the outer overload for Dynamic, which the overloads of this
  // namespace hide from ordinary lookup. Fields are joined by single spaces without quotes, so an
  // empty unit leaves two spaces in a row.
  return "{" + message.MessageType + " " + std::to_string(message.InstanceID) + " " +
         message.VariableName + " " + zorian::FormatV(message.VariableValue) + " " +
         message.VariableType + " " + message.Unit + " " + FormatTimeV(message.Timestamp) + "}";
}

std::string FormatV(const PanelValueMessage& message) {
  return "{" + message.MessageType + " " + std::to_string(message.InstanceID) + " " +
         std::to_string(message.RowID) + " " + zorian::FormatV(message.Value) + " " +
         message.ValueType + "}";
}

}  // namespace zorian::webserver::stream
