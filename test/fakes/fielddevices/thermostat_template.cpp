/*
 * Builds a JSON device template by loading an existing one and overwriting the keys that make it a
 * thermostat. Small helpers produce the repeated shapes (variables, outputs, queries, commands,
 * states), and ThermostatTemplate puts them together. The parts refer to each other by plain
 * strings: commands name queries of the same connector, and outputs and transforms name values
 * with a leading underscore, so a rename has to be made in every place. Float32Registers splits a
 * float in the word order that the Modbus temperature query reads.
 */
#include "test/fakes/fielddevices/thermostat_template.h"

#include <bit>

#include "core/pkg/utils/files.h"

namespace zorian::testing {
namespace {

using nlohmann::json;

json variable(const std::string& name) {
  return {{"name", {{"en", name}}}, {"aggregationType", "single"}, {"outputValue", name},
          {"defaultFrameSize", 1},  {"defaultExpirationTime", 0},  {"minimalInterval", 100},
          {"defaultInterval", 200}};
}

// The inner braces around the name make "components" a one-element array. The code refers to that
// component with an underscore, so "temperature" gives "_temperature".
json output(const std::string& name) {
  return {{"type", "number"},
          {"transform", {{"components", {name}}, {"transformCode", "_" + name}}}};
}

// A scheduled query gets a minimal interval of 100, an unscheduled one 0. The range starts at
// `reg`: 100 with a count of 2 covers registers 100 and 101, which transforms read as _100 and
// _101.
json modbusQuery(bool scheduled, int function, int reg, int count, json inputValues) {
  return {{"scheduled", scheduled},
          {"minimalInterval", scheduled ? 100 : 0},
          {"inputValues", std::move(inputValues)},
          {"function", function},
          {"register", reg},
          {"registersCount", count},
          {"relevantRegisters", nullptr},
          {"dependsOn", nullptr}};
}

// Both Modbus connectors use this one set, so their register map stays the same. Function 3 reads
// holding registers and 6 writes a single one. The write is unscheduled and yields no input
// values; it is there for commands to name.
json modbusQueries() {
  return {
      {"readTemperature",
       modbusQuery(true, 3, 100, 2,
                   json::array({{{"inputValue", "temperature"},
                                 {"transform", R"(MODBUS_CAST("float32", _100, _101))"}}}))},
      {"readSetpoint",
       modbusQuery(true, 3, 200, 1,
                   json::array({{{"inputValue", "setpoint"}, {"transform", "_200"}}}))},
      {"writeSetpoint", modbusQuery(false, 6, 200, 1, json::array())},
  };
}

// The "updateCommand" keys stay present but empty, and "query" carries the name. An "update"
// command does the reverse, as bumpSetpoint below shows.
json normalCommand(const std::string& query) {
  return {{"type", "normal"},
          {"params", nullptr},
          {"updateCommand", {{"readQuery", ""}, {"writeQuery", ""}, {"transform", ""}}},
          {"query", query}};
}

json state(int id, const std::string& text) {
  return {{"stateId", id},
          {"description", {{"en", text}}},
          {"icon", ""},
          {"trigger", {{"variables", nullptr}, {"code", ""}}}};
}

}  // namespace

json ThermostatTemplate(const std::string& meterTemplatePath) {
  // Parsing runs with exceptions off, so an unreadable or malformed file gives a discarded value,
  // and the first keyed assignment below then throws a type error.
  json document = json::parse(utils::ReadFile(meterTemplatePath).value_or(""), nullptr, false);
  document["general"] = json::object();
  document["vendor"] = json::object();
  document["templateUUID"] = "3e1d7c52-8a4b-4f0e-9d21-6b5a0c7e9f13";
  document["baseTemplateUUID"] = "";
  document["updatedFromTemplateUUID"] = "";
  document["deviceName"] = "Room thermostat";
  document["deviceModels"] = json::array({"RT-1"});
  document["states"] = json::array({state(-1, "Offline"), state(0, "Online")});
  // The same two names key the inputs, outputs and variables. Each assignment replaces the whole
  // key, so no entry of the meter template is left in it.
  document["inputValues"] = {{"temperature", json::object()}, {"setpoint", json::object()}};
  document["outputValues"] = {{"temperature", output("temperature")},
                              {"setpoint", output("setpoint")}};
  document["variables"] = {{"temperature", variable("temperature")},
                           {"setpoint", variable("setpoint")}};
  document["globalVariables"] = json::object();
  document["functions"] = json::array();
  document["validators"] = {{"outputValues", json::array()}};
  document["controllers"] = {{"panel", {{"rows", json::array()}}}};

  json readJSON =
      json::array({{{"inputValue", "temperature"}, {"transform", R"(JSON(_response, "$.t"))"}}});
  document["connectors"] = {
      {"rs485ModbusRTU",
       {{"settings", {{"byteOrder", "big"}, {"defaultSlaveId", 1}, {"timeoutMs", 500}}},
        {"queries", modbusQueries()},
        {"errorCodes", json::object()}}},
      {"tcpModbusTCP", {{"settings", {{"unitIdFromSlaveId", true}}}, {"queries", modbusQueries()}}},
      {"tcpRaw",
       {{"settings", {{"port", {{"default", 4001}}}}},
        {"queries",
         {{"readTemperature",
           {{"scheduled", true},
            {"minimalInterval", 100},
            {"inputValues", readJSON},
            {"message", {"READ\r\n"}},
            {"responseRegex", R"("t")"}}},
          {"writeSetpoint",
           {{"scheduled", false},
            {"minimalInterval", 0},
            {"inputValues", nullptr},
            {"message", {"SET ", "${0}", "\r\n"}},
            {"responseRegex", ""}}}}}}},
      {"tcpHTTP",
       {{"settings", json::object()},
        {"queries",
         {{"readTemperature",
           {{"scheduled", true},
            {"minimalInterval", 100},
            {"inputValues", readJSON},
            {"method", "GET"},
            {"url", "/current"},
            {"absoluteUrl", false},
            {"contentType", ""},
            {"searchParams", nullptr},
            {"body", ""},
            {"headers", {{"Accept", "application/json"}}}}}}},
        {"params", nullptr}}},
  };
  // tcpHTTP is absent here because it has no writeSetpoint query to name. For bumpSetpoint, a
  // setpoint read as 21 with a parameter of 2 is written back as 23.
  document["commands"] = {
      {"setSetpoint",
       {{"connectors",
         {{"rs485ModbusRTU", normalCommand("writeSetpoint")},
          {"tcpModbusTCP", normalCommand("writeSetpoint")},
          {"tcpRaw", normalCommand("writeSetpoint")}}}}},
      {"bumpSetpoint",
       {{"connectors",
         {{"rs485ModbusRTU",
           {{"type", "update"},
            {"params", nullptr},
            {"updateCommand",
             {{"readQuery", "readSetpoint"},
              {"writeQuery", "writeSetpoint"},
              {"transform", "[_setpoint + params[0]]"}}},
            {"query", ""}}}}}}},
  };
  return document;
}

// The bit_cast keeps the bit pattern, where a plain conversion would round to an integer. For
// example, 0.1f has the bits 0x3DCCCCCD and gives {0x3DCC, 0xCCCD}.
std::pair<uint16_t, uint16_t> Float32Registers(float value) {
  auto bits = std::bit_cast<uint32_t>(value);
  return {static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits & 0xFFFF)};
}

}  // namespace zorian::testing
