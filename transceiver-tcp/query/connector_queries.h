#pragma once
// The runs of one query per connector: Modbus TCP, raw TCP and HTTP. Each
// has a scheduled form (no command parameters; failures are outcomes) and a
// command form (a failed exchange also fails the command, so the caller
// learns of it, while its failure outcome still reaches the instance).

#include <string>

#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "transceiver-tcp/httppoll/http_client.h"
#include "transceiver-tcp/modbustcp/modbus_client.h"
#include "transceiver-tcp/query/query_run.h"
#include "transceiver-tcp/rawtcp/raw_client.h"

namespace zorian::tcp {

// Modbus TCP. A read function (1-4) reads `registersCount` words from
// `register` and evaluates the input values over "_<address>" parameters; a
// failed read is one failure outcome, state -2 for an exception answer and
// -1 otherwise. A scheduled write query (5 and above) is never performed:
// each cycle logs "scheduled write query" and reports nothing.
QueryRun RunModbusQuery(ModbusClient& client, const DeviceQueryTCPModbusTCP& query);
// A command: reads as above (its parameters unused); writes take the
// parameters (see WriteParameters) and evaluate the input values over the
// values written.
QueryRun RunModbusCommand(ModbusClient& client, const DeviceQueryTCPModbusTCP& query,
                          const Dynamic& params);

// Raw TCP. The message is built from the query's parts with the parameters
// (none on a schedule: a message that needs them is logged and not sent),
// sent, and the answer searched for `responseRegex` (RE2, compiled per run;
// one that does not compile is an error, never a crash). State -2 when
// nothing matches, -1 when sending failed (and the expression also matches
// an empty answer), else the input values over "_response".
QueryRun RunRawQuery(RawClient& client, const std::string& name, const DeviceQueryTCPRaw& query,
                     const Dynamic& params);

// HTTP. GET only; the search parameters are built from the instance
// parameters (a failure is logged and the request goes without them); a
// failure or a status other than 200 is one failure outcome with state -2,
// else the input values over "_response", the body.
QueryRun RunHTTPQuery(HTTPClient& client, const DeviceQueryTCPHTTP& query,
                      const HTTPParameters& instanceParameters);

}  // namespace zorian::tcp
