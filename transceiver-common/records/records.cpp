/*
 * Builds the JSON forms of input values and the text body for an output value. The ordered objects
 * keep insertion order, so the sequence of assignments is the sequence of keys in the text, and
 * changing it changes what is sent.
 */
#include "transceiver-common/records/records.h"

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::transceiver {

nlohmann::ordered_json ToJson(const InputValue& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["InstanceID"] = value.InstanceID;
  out["Name"] = value.Name;
  out["Timestamp"] = value.Timestamp.FormatRFC3339();
  nlohmann::ordered_json generic = nlohmann::ordered_json::object();
  generic["Value"] = jsoncodec::Encode(value.Value.Value);
  generic["ValueType"] = value.Value.ValueType;
  out["Value"] = std::move(generic);
  return out;
}

nlohmann::ordered_json ToJson(const List<InputValue>& values) {
  // Checked first because the loop below would turn a null list into an empty array.
  if (values.IsNull()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& value : values) out.push_back(ToJson(value));
  return out;
}

Result<std::string> OutputValueBody(const GenericValue& value, const Time& timestamp) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["value"] = jsoncodec::Encode(value.Value);
  body["valueType"] = value.ValueType;
  body["timestamp"] = timestamp.FormatRFC3339();
  // A value the writer refuses, such as NaN, ends the function here with the error, so no partial
  // body is returned.
  std::string text = TRY(json::Write(body));
  // Added only when the text does not already end with a line break, so one is not doubled.
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace zorian::transceiver
