#pragma once
// The stored words of the enumerations that the core and the transceiver
// daemons share. Each type is text, so an unknown word read from a document
// is kept as it is; the constants are the words this system itself knows.

#include <string>

namespace zorian {

using ConnectorType = std::string;
namespace connector_type {
inline const ConnectorType RS485ModbusRTU = "rs485ModbusRTU";
inline const ConnectorType RS485Raw = "rs485Raw";
inline const ConnectorType DALI = "dali";
inline const ConnectorType TCPModbusTCP = "tcpModbusTCP";
inline const ConnectorType TCPHTTP = "tcpHTTP";
inline const ConnectorType TCPRaw = "tcpRaw";
}  // namespace connector_type

using HardwareBusType = std::string;
namespace hardware_bus_type {
inline const HardwareBusType RS485 = "rs485";
inline const HardwareBusType DALI = "dali";
inline const HardwareBusType TCP = "tcp";
}  // namespace hardware_bus_type

using ProtocolType = std::string;
namespace protocol_type {
inline const ProtocolType ModbusRTU = "modbusRTU";
inline const ProtocolType RS485Raw = "RS485Raw";
inline const ProtocolType DALI = "dali";
}  // namespace protocol_type

using DeviceCommandType = std::string;
namespace device_command_type {
inline const DeviceCommandType Normal = "normal";
inline const DeviceCommandType Update = "update";
}  // namespace device_command_type

using DALIDeviceType = std::string;
namespace dali_device_type {
inline const DALIDeviceType Device = "device";
inline const DALIDeviceType Group = "group";
inline const DALIDeviceType SceneController = "sceneController";
}  // namespace dali_device_type

using QueryDALIType = std::string;
namespace query_dali_type {
inline const QueryDALIType Command = "command";
inline const QueryDALIType DAPC = "dapc";
inline const QueryDALIType Scene = "scene";
inline const QueryDALIType Special = "special";
}  // namespace query_dali_type

using AggregationType = std::string;
namespace aggregation_type {
inline const AggregationType Single = "single";
inline const AggregationType Min = "min";
inline const AggregationType Max = "max";
inline const AggregationType Average = "average";
}  // namespace aggregation_type

using InstancePanelRowType = std::string;
namespace instance_panel_row_type {
inline const InstancePanelRowType Buttons = "buttons";
inline const InstancePanelRowType Slider = "slider";
inline const InstancePanelRowType Label = "label";
}  // namespace instance_panel_row_type

// The words of GenericValueType that an output value may have.
using ValueType = std::string;
namespace value_type {
inline const ValueType Number = "number";
inline const ValueType String = "string";
}  // namespace value_type

// Free words, carried only.
using DeviceTestingStatus = std::string;
using DeviceFunctionType = std::string;

}  // namespace zorian
