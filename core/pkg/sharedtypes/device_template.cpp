/*
 * Maps device template records to and from JSON. Each record type has one Visit that hands key and
 * field pairs to a visitor, and the jsoncodec functions at the end work on the whole
 * DeviceTemplate. The same key list serves both directions, so a field missing from its Visit is
 * neither written nor read. DeviceTemplate's Value, Scan and String are thin wrappers over these
 * functions for column storage and printing.
 */
#include "core/pkg/sharedtypes/device_template.h"

#include <concepts>

#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian {

using jsoncodec::Omit;

// Keys of each record in the order in which they are written.
#define ZORIAN_VISIT(Type)                            \
  template <typename V, typename R>                   \
  requires std::same_as<std::remove_const_t<R>, Type> \
  static void Visit(V& v, R& r)

// Keys common to all query kinds. Callers invoke it first, so these three come before the keys of
// the specific kind. It is an unconstrained template and fits any record that has these fields.
template <typename V, typename R>
static void visitQueryBase(V& v, R& r) {
  v("scheduled", r.Scheduled);
  v("minimalInterval", r.MinimalInterval);
  v("inputValues", r.InputValues);
}

// Both Modbus query types go through this function, so their JSON layouts stay the same; a key
// added here appears in both.
template <typename V, typename R>
static void visitModbusQuery(V& v, R& r) {
  visitQueryBase(v, r);
  v("function", r.Function);
  v("register", r.Register);
  v("registersCount", r.RegistersCount);
  v("relevantRegisters", r.RelevantRegisters);
  v("dependsOn", r.DependsOn);
}

// The macro's constraint accepts exactly this type, const for writing or mutable for reading. A
// type derived from it would not match and needs a Visit of its own.
ZORIAN_VISIT(DeviceQueryInputValue) {
  v("inputValue", r.InputValue);
  v("transform", r.Transform);
}

ZORIAN_VISIT(DeviceQueryDependency) {
  v("query", r.Query);
  v("register", r.Register);
  v("value", r.Value);
}

// The two types need separate Visits even with equal keys, because the constraint matches one
// exact type.
ZORIAN_VISIT(DeviceQueryRS485ModbusRTU) { visitModbusQuery(v, r); }
ZORIAN_VISIT(DeviceQueryTCPModbusTCP) { visitModbusQuery(v, r); }

ZORIAN_VISIT(DeviceQueryDALI) {
  visitQueryBase(v, r);
  v("queryType", r.QueryType);
  v("command", r.Command);
  v("specialAction", r.SpecialAction);
}

// Keys are spelled out and not derived from the field names: Url is "url" and AbsoluteUrl is
// "absoluteUrl". Renaming a field leaves the stored format alone; changing the string does not.
ZORIAN_VISIT(DeviceQueryTCPHTTP) {
  visitQueryBase(v, r);
  v("method", r.Method);
  v("url", r.Url);
  v("absoluteUrl", r.AbsoluteUrl);
  v("contentType", r.ContentType);
  v("searchParams", r.SearchParams);
  v("body", r.Body);
  v("headers", r.Headers);
}

ZORIAN_VISIT(DeviceQueryTCPRaw) {
  visitQueryBase(v, r);
  v("message", r.Message);
  v("responseRegex", r.ResponseRegex);
}

ZORIAN_VISIT(DeviceConnectorRS485ModbusRTU) {
  v("settings", r.Settings);
  v("queries", r.Queries);
  v("errorCodes", r.ErrorCodes);
}

ZORIAN_VISIT(DeviceConnectorDALI) {
  v("settings", r.Settings);
  v("daliDeviceType", r.DaliDeviceType);
  v("queries", r.Queries);
  v("isDimmable", r.IsDimmable);
}

ZORIAN_VISIT(DeviceConnectorTCPModbusTCP) {
  v("settings", r.Settings);
  v("queries", r.Queries);
}

ZORIAN_VISIT(DeviceConnectorTCPHTTP) {
  v("settings", r.Settings);
  v("queries", r.Queries);
  v("params", r.Params);
}

ZORIAN_VISIT(DeviceConnectorTCPRaw) {
  v("settings", r.Settings);
  v("queries", r.Queries);
}

// Every connector kind carries Omit::Empty, so a kind the device does not have is left out of the
// JSON. Inside a connector, keys such as "settings" and "queries" have no such mark.
ZORIAN_VISIT(DeviceConnectors) {
  v("rs485ModbusRTU", r.RS485ModbusRTU, Omit::Empty);
  v("rs485Raw", r.RS485Raw, Omit::Empty);
  v("dali", r.DALI, Omit::Empty);
  v("tcpModbusTCP", r.TCPModbusTCP, Omit::Empty);
  v("tcpHTTP", r.TCPHTTP, Omit::Empty);
  v("tcpRaw", r.TCPRaw, Omit::Empty);
}

ZORIAN_VISIT(DeviceOutputValueTransform) {
  v("components", r.Components);
  v("transformCode", r.TransformCode);
}

// Only "type" and "transform" lack Omit::Empty; limits, precision, unit and allowed values may be
// absent from the output.
ZORIAN_VISIT(DeviceOutputValue) {
  v("type", r.Type);
  v("min", r.Min, Omit::Empty);
  v("max", r.Max, Omit::Empty);
  v("precision", r.Precision, Omit::Empty);
  v("unit", r.Unit, Omit::Empty);
  v("allowedValues", r.AllowedValues, Omit::Empty);
  v("allowedValuesTranslations", r.AllowedValuesTranslations, Omit::Empty);
  v("transform", r.Transform);
}

ZORIAN_VISIT(DeviceVariable) {
  v("name", r.Name);
  v("aggregationType", r.AggregationType);
  v("outputValue", r.OutputValue);
  v("defaultFrameSize", r.DefaultFrameSize);
  v("defaultExpirationTime", r.DefaultExpirationTime);
  v("minimalInterval", r.MinimalInterval);
  v("defaultInterval", r.DefaultInterval);
}

ZORIAN_VISIT(DeviceUpdateCommand) {
  v("readQuery", r.ReadQuery);
  v("writeQuery", r.WriteQuery);
  v("transform", r.Transform);
}

ZORIAN_VISIT(DeviceCommandConnector) {
  v("type", r.Type);
  v("params", r.Params);
  v("updateCommand", r.UpdateCommand);
  v("query", r.Query);
}

ZORIAN_VISIT(DeviceCommand) { v("connectors", r.Connectors); }

ZORIAN_VISIT(DeviceStateTrigger) {
  v("variables", r.Variables);
  v("code", r.Code);
}

ZORIAN_VISIT(DeviceState) {
  // The key is "stateId" although the field is StateID; the string is what stored documents
  // contain.
  v("stateId", r.StateID);
  v("description", r.Description);
  v("icon", r.Icon);
  v("trigger", r.Trigger);
}

ZORIAN_VISIT(DeviceGlobalVariableEnumValue) {
  v("value", r.Value);
  v("label", r.Label);
}

ZORIAN_VISIT(DeviceGlobalVariable) {
  v("valueType", r.ValueType);
  v("defaultValue", r.DefaultValue);
  v("enumValues", r.EnumValues, Omit::Empty);
}

// "VariableBindings" and "CommandBindings" begin with a capital, unlike the other keys here. They
// must stay so, or existing documents would no longer match.
ZORIAN_VISIT(DeviceFunction) {
  v("functionType", r.FunctionType);
  v("VariableBindings", r.VariableBindings);
  v("CommandBindings", r.CommandBindings);
}

ZORIAN_VISIT(DeviceValidators) { v("outputValues", r.OutputValues); }

ZORIAN_VISIT(DeviceControllerPanelButton) {
  v("label", r.Label);
  v("command", r.Command);
  v("icon", r.Icon);
  v("main", r.Main);
  // The Hidden field is stored under the key "empty", so a search of the JSON for "hidden" finds
  // nothing.
  v("empty", r.Hidden);
}

ZORIAN_VISIT(DeviceControllerPanelSlider) {
  v("label", r.Label);
  v("command", r.Command);
  v("icon", r.Icon);
  v("valueToSliderMapper", r.ValueToSliderMapper);
  v("sliderToValueMapper", r.SliderToValueMapper);
  v("variable", r.Variable);
  v("main", r.Main);
}

ZORIAN_VISIT(DeviceControllerPanelLabel) {
  v("label", r.Label);
  v("variable", r.Variable);
  v("prefix", r.Prefix);
  v("suffix", r.Suffix);
  v("main", r.Main);
}

ZORIAN_VISIT(DeviceControllerPanelNumberInput) {
  v("label", r.Label);
  v("minValue", r.MinValue);
  v("maxValue", r.MaxValue);
  v("allowConversionToSlider", r.AllowConversionToSlider);
  v("main", r.Main);
}

// The four control kinds are all optional in the output, so a row can carry just the one it uses.
ZORIAN_VISIT(DeviceControllerPanelRowProperties) {
  v("buttons", r.Buttons, Omit::Empty);
  v("slider", r.Slider, Omit::Empty);
  v("label", r.Label, Omit::Empty);
  v("numberInput", r.NumberInput, Omit::Empty);
}

ZORIAN_VISIT(DeviceControllerPanelRow) {
  v("type", r.Type);
  v("description", r.Description);
  v("purpose", r.Purpose);
  v("properties", r.Properties);
}

ZORIAN_VISIT(DeviceControllerPanel) { v("rows", r.Rows); }

ZORIAN_VISIT(DeviceControllers) { v("panel", r.Panel); }

// This record has no keys. The casts only keep the unused parameters from causing compiler
// warnings.
ZORIAN_VISIT(DeviceInputValue) {
  (void)v;
  (void)r;
}

// A new template field needs a line here to take part in encoding and decoding, and its position
// sets its place in the output.
ZORIAN_VISIT(DeviceTemplate) {
  v("schemaVersion", r.SchemaVersion);
  v("templateUUID", r.TemplateUUID);
  v("baseTemplateUUID", r.BaseTemplateUUID);
  v("parentTemplateUUID", r.ParentTemplateUUID);
  v("updatedFromTemplateUUID", r.UpdatedFromTemplateUUID);
  v("commitNumber", r.CommitNumber);
  v("deviceVersion", r.DeviceVersion);
  v("clonedAt", r.ClonedAt);
  v("committedAt", r.CommittedAt);
  v("deviceName", r.DeviceName);
  v("categories", r.Categories);
  v("vendorUUID", r.VendorUUID);
  v("hardwareRequirements", r.HardwareRequirements);
  v("testingStatus", r.TestingStatus);
  v("deviceModels", r.DeviceModels);
  v("deviceType", r.DeviceType);
  v("description", r.Description);
  v("comment", r.Comment);
  v("documentation", r.Documentation);
  v("tools", r.Tools);
  v("states", r.States);
  v("inputValues", r.InputValues);
  v("outputValues", r.OutputValues);
  v("commands", r.Commands);
  v("variables", r.Variables);
  v("globalVariables", r.GlobalVariables);
  v("functions", r.Functions);
  v("validators", r.Validators);
  v("connectors", r.Connectors);
  v("controllers", r.Controllers);
}

#undef ZORIAN_VISIT

namespace {
// Passed to all three decoding paths, so they use the same document name. It is built during
// static initialisation, so no decoding may run from another file's static initialiser.
const std::string kDocument = "DeviceTemplate";
}

// ordered_json keeps keys in the order they are inserted; the plain json type would sort them and
// lose the order set by the Visits.
nlohmann::ordered_json ToJson(const DeviceTemplate& value) { return jsoncodec::Encode(value); }

// Decodes into the caller's object, unlike DecodeDeviceTemplate, which fills one of its own.
Status FromJson(const nlohmann::ordered_json& json, DeviceTemplate& out) {
  return jsoncodec::DecodeDocument(json, out, kDocument);
}

Result<std::string> EncodeDeviceTemplate(const DeviceTemplate& value) {
  return jsoncodec::EncodeText(value);
}

// Works on a local record, so the caller gets either a decoded template or the error, not a partly
// filled object.
Result<DeviceTemplate> DecodeDeviceTemplate(std::string_view text) {
  DeviceTemplate out;
  TRY(jsoncodec::DecodeText(text, out, kDocument));
  return out;
}

// The counterpart of Scan: yields the JSON text to store, or the encoding error.
Result<std::string> DeviceTemplate::Value() const { return EncodeDeviceTemplate(*this); }

// Fills this object from a column value. JSON columns take only ColumnBytes, so the same text held
// as a std::string is refused.
Status DeviceTemplate::Scan(const ColumnValue& raw) {
  return jsoncodec::SerializeScan(*this, raw, kDocument);
}

// An encoding failure gives an empty string, with the reason dropped. Callers that need the error
// should use Value.
std::string DeviceTemplate::String() const {
  auto text = EncodeDeviceTemplate(*this);
  return text ? *text : std::string();
}

}  // namespace zorian
