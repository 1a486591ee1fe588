/*
 * Ties the instance configuration records to JSON by naming each field's key once, in one Visit
 * overload per record. Writing runs an Encoder over these lists and reading runs a Decoder, and
 * both enter nested records by calling Visit again. The functions at the end only pick the entry
 * point: a JSON value, text or a raw column value. Renaming a key changes both directions, so
 * documents stored under the old key would then read back with that field at its default.
 */
#include "core/pkg/sharedtypes/instance_configuration.h"

#include <concepts>

#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian {

// The encoder visits a const record and the decoder a mutable one, so the constraint strips const
// before comparing. Without the exact match, every overload would accept every record and calls
// would be ambiguous.
#define ZORIAN_VISIT(Type)                            \
  template <typename V, typename R>                   \
  requires std::same_as<std::remove_const_t<R>, Type> \
  static void Visit(V& v, R& r)

ZORIAN_VISIT(ConnectorSettingsDALISettings) { v("address", r.Address); }
ZORIAN_VISIT(ConnectorSettingsDALI) {
  v("settings", r.Settings);
  v("bus", r.Bus);
}

ZORIAN_VISIT(ConnectorSettingsTCPModbusTCPSettings) {
  v("address", r.Address);
  v("port", r.Port);
  v("slaveId", r.SlaveID);
}
ZORIAN_VISIT(ConnectorSettingsTCPModbusTCP) { v("settings", r.Settings); }

ZORIAN_VISIT(ConnectorSettingsTCPRawSettings) {
  v("address", r.Address);
  v("port", r.Port);
}
ZORIAN_VISIT(ConnectorSettingsTCPRaw) { v("settings", r.Settings); }

ZORIAN_VISIT(ConnectorSettingsTCPHttpSettings) {
  v("url", r.Url);
  v("port", r.Port);
}
ZORIAN_VISIT(ConnectorSettingsTCPHttp) {
  v("settings", r.Settings);
  // Whole numbers in here read back as doubles, because Dynamic values decode that way.
  v("parameters", r.Parameters);
}

ZORIAN_VISIT(ConnectorSettingsRS485ModbusRTUSettings) {
  v("speed", r.Speed);
  v("parity", r.Parity);
  v("data", r.Data);
  v("stop", r.Stop);
  v("terminator", r.Terminator);
  v("slaveId", r.SlaveID);
}
ZORIAN_VISIT(ConnectorSettingsRS485ModbusRTU) { v("settings", r.Settings); }

ZORIAN_VISIT(ConnectorSettingsRS485RawSettings) {
  v("speed", r.Speed);
  v("parity", r.Parity);
  v("data", r.Data);
  v("stop", r.Stop);
  v("terminator", r.Terminator);
  v("suffix", r.Suffix);
}
ZORIAN_VISIT(ConnectorSettingsRS485Raw) { v("settings", r.Settings); }

// An entry given as {} is present with default settings, while null or a missing key leaves it
// absent.
ZORIAN_VISIT(ConnectorSettings) {
  v("dali", r.DALI);
  v("tcpModbusTCP", r.TCPModbusTCP);
  v("tcpRaw", r.TCPRaw);
  v("tcpHTTP", r.TCPHTTP);
  v("rs485ModbusRTU", r.RS485ModbusRTU);
  v("rs485Raw", r.RS485Raw);
}

ZORIAN_VISIT(InstanceConfigurationVariable) {
  v("interval", r.Interval);
  v("expirationTime", r.ExpirationTime);
  v("frameSize", r.FrameSize);
}

ZORIAN_VISIT(InstanceConfiguration) {
  v("activeConnector", r.ActiveConnector);
  v("modelName", r.ModelName);
  v("name", r.Name);
  v("roomId", r.RoomID);
  v("busId", r.BusID);
  v("parent", r.Parent);
  v("children", r.Children);
  v("connectorSettings", r.ConnectorSettings);
  v("variables", r.Variables);
}

#undef ZORIAN_VISIT

namespace {
const std::string kDocument = "InstanceConfiguration";
}

nlohmann::ordered_json ToJson(const InstanceConfiguration& value) {
  return jsoncodec::Encode(value);
}

// A JSON null succeeds and resets out to defaults; a failing key leaves out unchanged.
Status FromJson(const nlohmann::ordered_json& json, InstanceConfiguration& out) {
  return jsoncodec::DecodeDocument(json, out, kDocument);
}

Result<InstanceConfiguration> DecodeInstanceConfiguration(std::string_view text) {
  InstanceConfiguration out;
  TRY(jsoncodec::DecodeText(text, out, kDocument));
  return out;
}

Result<std::string> InstanceConfiguration::Value() const { return jsoncodec::EncodeText(*this); }

// SQL NULL is an error here, whereas the stored text null yields a default configuration.
Status InstanceConfiguration::Scan(const ColumnValue& raw) {
  return jsoncodec::SerializeScan(*this, raw, kDocument);
}

}  // namespace zorian
