#pragma once
// A device template for the field devices of ours: a room thermostat with
// one connector of each kind that those devices speak, polled every 200 ms.
//   rs485ModbusRTU, tcpModbusTCP: "temperature" = float32 in holding
//     registers 100-101 (high word first), "setpoint" = holding register
//     200; command "setSetpoint" writes register 200 with its parameter,
//     "bumpSetpoint" (RTU) reads it and writes it plus the parameter;
//   tcpRaw: "READ\r\n" answered with {"t": <temperature>}; "setSetpoint"
//     sends "SET <parameter>\r\n";
//   tcpHTTP: GET /current answered with {"t": <temperature>}.
// Its states: -1 "Offline", 0 "Online".

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace zorian::testing {

// The template, ready for POST /api/v1/device/from-json. It is built on the
// meter template of test/fixtures/templates (`meterTemplatePath`), whose
// descriptive keys it keeps.
nlohmann::json ThermostatTemplate(const std::string& meterTemplatePath);

// The two holding registers of a float32, high word first.
std::pair<uint16_t, uint16_t> Float32Registers(float value);

}  // namespace zorian::testing
