#pragma once
// DeviceTemplate: the JSON document that describes one type of field device.
// The core daemon stores it (device.template, instance.device_data), serves
// it, and hands it to the transceiver daemons, which decode it too.
//
// Decoding is strict about widths and kinds (a value that does not fit its
// field fails the whole document) and lenient about shape (unknown keys are
// ignored, null leaves the zero value). Encoding writes keys in a fixed
// order, map entries in byte order, and null for lists and maps never set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/sharedtypes/column_value.h"
#include "core/pkg/sharedtypes/device_category.h"
#include "core/pkg/sharedtypes/enums.h"
#include "core/pkg/sharedtypes/nullable.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian {

// Language code to text; null when never set.
using LocalizedTextField = Nullable<LocalizedText>;

struct DeviceQueryInputValue {
  std::string InputValue;  // "inputValue"
  std::string Transform;   // "transform"
  bool operator==(const DeviceQueryInputValue&) const = default;
};

// The keys every query begins with.
struct DeviceQueryBase {
  bool Scheduled = false;                   // "scheduled"
  int32_t MinimalInterval = 0;              // "minimalInterval", milliseconds
  List<DeviceQueryInputValue> InputValues;  // "inputValues"
  bool operator==(const DeviceQueryBase&) const = default;
};

struct DeviceQueryDependency {
  std::string Query;     // "query"
  int32_t Register = 0;  // "register"
  int32_t Value = 0;     // "value"
  bool operator==(const DeviceQueryDependency&) const = default;
};

// Shared by Modbus RTU and Modbus TCP queries.
struct DeviceQueryModbus : DeviceQueryBase {
  uint8_t Function = 0;                   // "function"
  uint16_t Register = 0;                  // "register"
  uint16_t RegistersCount = 0;            // "registersCount"
  List<uint16_t> RelevantRegisters;       // "relevantRegisters"
  List<DeviceQueryDependency> DependsOn;  // "dependsOn"
  bool operator==(const DeviceQueryModbus&) const = default;
};

struct DeviceQueryRS485ModbusRTU : DeviceQueryModbus {
  bool operator==(const DeviceQueryRS485ModbusRTU&) const = default;
};
struct DeviceQueryTCPModbusTCP : DeviceQueryModbus {
  bool operator==(const DeviceQueryTCPModbusTCP&) const = default;
};

struct DeviceQueryDALI : DeviceQueryBase {
  QueryDALIType QueryType;    // "queryType"
  uint8_t Command = 0;        // "command"
  std::string SpecialAction;  // "specialAction"
  bool operator==(const DeviceQueryDALI&) const = default;
};

struct DeviceQueryTCPHTTP : DeviceQueryBase {
  std::string Method;                           // "method"
  std::string Url;                              // "url"
  bool AbsoluteUrl = false;                     // "absoluteUrl"
  std::string ContentType;                      // "contentType"
  Nullable<zorian::SearchParams> SearchParams;  // "searchParams"
  std::string Body;                             // "body": the QueryHttpBody text
  Nullable<HeadersMap> Headers;                 // "headers"
  bool operator==(const DeviceQueryTCPHTTP&) const = default;
};

struct DeviceQueryTCPRaw : DeviceQueryBase {
  Nullable<QueryRawMessage> Message;  // "message"
  std::string ResponseRegex;          // "responseRegex"
  bool operator==(const DeviceQueryTCPRaw&) const = default;
};

struct DeviceConnectorRS485ModbusRTU {
  Map<Dynamic> Settings;                    // "settings"
  Map<DeviceQueryRS485ModbusRTU> Queries;   // "queries"
  Nullable<zorian::ErrorCodes> ErrorCodes;  // "errorCodes"
  bool operator==(const DeviceConnectorRS485ModbusRTU&) const = default;
};

struct DeviceConnectorDALI {
  Map<Dynamic> Settings;          // "settings"
  DALIDeviceType DaliDeviceType;  // "daliDeviceType"
  Map<DeviceQueryDALI> Queries;   // "queries"
  bool IsDimmable = false;        // "isDimmable"
  bool operator==(const DeviceConnectorDALI&) const = default;
};

struct DeviceConnectorTCPModbusTCP {
  Map<Dynamic> Settings;                 // "settings"
  Map<DeviceQueryTCPModbusTCP> Queries;  // "queries"
  bool operator==(const DeviceConnectorTCPModbusTCP&) const = default;
};

struct DeviceConnectorTCPHTTP {
  Map<Dynamic> Settings;            // "settings"
  Map<DeviceQueryTCPHTTP> Queries;  // "queries"
  List<Dynamic> Params;             // "params", carried only
  bool operator==(const DeviceConnectorTCPHTTP&) const = default;
};

struct DeviceConnectorTCPRaw {
  Map<Dynamic> Settings;           // "settings"
  Map<DeviceQueryTCPRaw> Queries;  // "queries"
  bool operator==(const DeviceConnectorTCPRaw&) const = default;
};

// Each section is left out of the document when absent.
struct DeviceConnectors {
  std::optional<DeviceConnectorRS485ModbusRTU> RS485ModbusRTU;  // "rs485ModbusRTU"
  std::optional<Dynamic> RS485Raw;                              // "rs485Raw", kept as decoded
  std::optional<DeviceConnectorDALI> DALI;                      // "dali"
  std::optional<DeviceConnectorTCPModbusTCP> TCPModbusTCP;      // "tcpModbusTCP"
  std::optional<DeviceConnectorTCPHTTP> TCPHTTP;                // "tcpHTTP"
  std::optional<DeviceConnectorTCPRaw> TCPRaw;                  // "tcpRaw"
  bool operator==(const DeviceConnectors&) const = default;
};

struct DeviceOutputValueTransform {
  List<std::string> Components;  // "components"
  std::string TransformCode;     // "transformCode"
  bool operator==(const DeviceOutputValueTransform&) const = default;
};

struct DeviceOutputValue {
  ValueType Type;                                     // "type"
  std::optional<float> Min;                           // "min", left out when absent
  std::optional<float> Max;                           // "max", left out when absent
  std::optional<int32_t> Precision;                   // "precision", left out when absent
  std::string Unit;                                   // "unit", left out when empty
  List<std::string> AllowedValues;                    // "allowedValues", left out when empty
  Map<LocalizedTextField> AllowedValuesTranslations;  // left out when empty
  DeviceOutputValueTransform Transform;               // "transform"
  bool operator==(const DeviceOutputValue&) const = default;
};

struct DeviceVariable {
  LocalizedTextField Name;                  // "name"
  zorian::AggregationType AggregationType;  // "aggregationType"
  std::string OutputValue;                  // "outputValue"
  int32_t DefaultFrameSize = 0;             // "defaultFrameSize"
  int32_t DefaultExpirationTime = 0;        // "defaultExpirationTime"
  int32_t MinimalInterval = 0;              // "minimalInterval", milliseconds
  int32_t DefaultInterval = 0;              // "defaultInterval", milliseconds
  bool operator==(const DeviceVariable&) const = default;
};

struct DeviceUpdateCommand {
  std::string ReadQuery;   // "readQuery"
  std::string WriteQuery;  // "writeQuery"
  std::string Transform;   // "transform"
  bool operator==(const DeviceUpdateCommand&) const = default;
};

struct DeviceCommandConnector {
  DeviceCommandType Type;             // "type"; empty counts as "normal"
  List<Dynamic> Params;               // "params"
  DeviceUpdateCommand UpdateCommand;  // "updateCommand"
  std::string Query;                  // "query"
  bool operator==(const DeviceCommandConnector&) const = default;
};

struct DeviceCommand {
  Map<DeviceCommandConnector> Connectors;  // "connectors", keyed by ConnectorType
  bool operator==(const DeviceCommand&) const = default;
};

struct DeviceStateTrigger {
  List<std::string> Variables;  // "variables"
  std::string Code;             // "code"
  bool operator==(const DeviceStateTrigger&) const = default;
};

struct DeviceState {
  int32_t StateID = 0;             // "stateId"
  LocalizedTextField Description;  // "description"
  std::string Icon;                // "icon"
  DeviceStateTrigger Trigger;      // "trigger", always written
  bool operator==(const DeviceState&) const = default;
};

struct DeviceGlobalVariableEnumValue {
  Dynamic Value;             // "value"
  LocalizedTextField Label;  // "label"
  bool operator==(const DeviceGlobalVariableEnumValue&) const = default;
};

struct DeviceGlobalVariable {
  zorian::ValueType ValueType;                     // "valueType"
  Dynamic DefaultValue;                            // "defaultValue"
  List<DeviceGlobalVariableEnumValue> EnumValues;  // "enumValues", left out when empty
  bool operator==(const DeviceGlobalVariable&) const = default;
};

struct DeviceFunction {
  DeviceFunctionType FunctionType;  // "functionType"
  Map<Dynamic> VariableBindings;    // "VariableBindings"
  Map<Dynamic> CommandBindings;     // "CommandBindings"
  bool operator==(const DeviceFunction&) const = default;
};

struct DeviceValidators {
  List<std::string> OutputValues;  // "outputValues"
  bool operator==(const DeviceValidators&) const = default;
};

struct DeviceControllerPanelButton {
  LocalizedTextField Label;  // "label"
  std::string Command;       // "command"
  std::string Icon;          // "icon"
  bool Main = false;         // "main"
  bool Hidden = false;       // "empty"
  bool operator==(const DeviceControllerPanelButton&) const = default;
};

struct DeviceControllerPanelSlider {
  LocalizedTextField Label;         // "label"
  std::string Command;              // "command"
  std::string Icon;                 // "icon"
  std::string ValueToSliderMapper;  // "valueToSliderMapper"
  std::string SliderToValueMapper;  // "sliderToValueMapper"
  std::string Variable;             // "variable"
  bool Main = false;                // "main"
  bool operator==(const DeviceControllerPanelSlider&) const = default;
};

struct DeviceControllerPanelLabel {
  LocalizedTextField Label;  // "label"
  std::string Variable;      // "variable"
  std::string Prefix;        // "prefix"
  std::string Suffix;        // "suffix"
  bool Main = false;         // "main"
  bool operator==(const DeviceControllerPanelLabel&) const = default;
};

struct DeviceControllerPanelNumberInput {
  LocalizedTextField Label;              // "label"
  std::optional<int32_t> MinValue;       // "minValue", null when absent
  std::optional<int32_t> MaxValue;       // "maxValue", null when absent
  bool AllowConversionToSlider = false;  // "allowConversionToSlider"
  bool Main = false;                     // "main"
  bool operator==(const DeviceControllerPanelNumberInput&) const = default;
};

struct DeviceControllerPanelRowProperties {
  List<DeviceControllerPanelButton> Buttons;          // "buttons", left out when empty
  std::optional<DeviceControllerPanelSlider> Slider;  // "slider", left out when absent
  std::optional<DeviceControllerPanelLabel> Label;    // "label", left out when absent
  std::optional<DeviceControllerPanelNumberInput>
      NumberInput;  // "numberInput", left out when absent
  bool operator==(const DeviceControllerPanelRowProperties&) const = default;
};

struct DeviceControllerPanelRow {
  InstancePanelRowType Type;                      // "type"
  std::optional<std::string> Description;         // "description", null when absent
  Dynamic Purpose;                                // "purpose"
  DeviceControllerPanelRowProperties Properties;  // "properties", always written
  bool operator==(const DeviceControllerPanelRow&) const = default;
};

struct DeviceControllerPanel {
  List<DeviceControllerPanelRow> Rows;  // "rows"
  bool operator==(const DeviceControllerPanel&) const = default;
};

struct DeviceControllers {
  DeviceControllerPanel Panel;  // "panel"
  bool operator==(const DeviceControllers&) const = default;
};

// An entry of the template's set of input values; written as {}.
struct DeviceInputValue {
  bool operator==(const DeviceInputValue&) const = default;
};

struct DeviceTemplate {
  std::string SchemaVersion;                      // "schemaVersion"
  std::string TemplateUUID;                       // "templateUUID"
  std::string BaseTemplateUUID;                   // "baseTemplateUUID"
  std::string ParentTemplateUUID;                 // "parentTemplateUUID"
  std::string UpdatedFromTemplateUUID;            // "updatedFromTemplateUUID"
  int32_t CommitNumber = 0;                       // "commitNumber"
  std::string DeviceVersion;                      // "deviceVersion"
  Time ClonedAt;                                  // "clonedAt"
  Time CommittedAt;                               // "committedAt"
  std::string DeviceName;                         // "deviceName"
  List<DeviceCategory> Categories;                // "categories"
  std::string VendorUUID;                         // "vendorUUID"
  List<LocalizedTextField> HardwareRequirements;  // "hardwareRequirements"
  DeviceTestingStatus TestingStatus;              // "testingStatus"
  List<std::string> DeviceModels;                 // "deviceModels"
  std::string DeviceType;                         // "deviceType"
  LocalizedTextField Description;                 // "description"
  LocalizedTextField Comment;                     // "comment"
  std::string Documentation;                      // "documentation"
  std::string Tools;                              // "tools"
  List<DeviceState> States;                       // "states"
  Map<DeviceInputValue> InputValues;              // "inputValues"
  Map<DeviceOutputValue> OutputValues;            // "outputValues"
  Map<DeviceCommand> Commands;                    // "commands"
  Map<DeviceVariable> Variables;                  // "variables"
  Map<DeviceGlobalVariable> GlobalVariables;      // "globalVariables"
  List<DeviceFunction> Functions;                 // "functions"
  DeviceValidators Validators;                    // "validators"
  DeviceConnectors Connectors;                    // "connectors"
  DeviceControllers Controllers;                  // "controllers"

  // The column value: the encoded document, or the encoder's error.
  Result<std::string> Value() const;
  // Decodes a raw column value (bytes only) into this template; on any
  // failure the template is left unchanged.
  Status Scan(const ColumnValue& raw);
  // The encoded document; empty text when it cannot be encoded.
  std::string String() const;

  bool operator==(const DeviceTemplate&) const = default;
};

nlohmann::ordered_json ToJson(const DeviceTemplate& value);
// Fills `out` only when the whole document decodes.
Status FromJson(const nlohmann::ordered_json& json, DeviceTemplate& out);

// Encodes to the document's JSON text.
Result<std::string> EncodeDeviceTemplate(const DeviceTemplate& value);
// Parses and decodes JSON text.
Result<DeviceTemplate> DecodeDeviceTemplate(std::string_view text);

}  // namespace zorian
