#pragma once
// The three connector services of the TCP daemon, each a PollingService
// with its own client per instance:
// - Modbus TCP ("tcpModbusTCP"): every query is scheduled by the plan,
//   whatever its `scheduled` flag; a command answers every input value, one
//   whose transform failed without a value.
// - raw TCP ("tcpRaw"): only queries flagged `scheduled` run on a schedule.
// - HTTP ("tcpHTTP"): every query is scheduled by the plan; the instance's
//   `parameters` fill the search parameters.
// An instance whose configuration lacks its connector's settings, or whose
// template lacks that connector, is not scheduled.

#include <memory>

#include "transceiver-tcp/httppoll/http_client_impl.h"
#include "transceiver-tcp/modbustcp/modbus_client_impl.h"
#include "transceiver-tcp/rawtcp/raw_client_impl.h"
#include "transceiver-tcp/services/polling_service.h"

namespace zorian::tcp {

std::unique_ptr<ConnectorService> NewModbusService(ModbusClientOptions options = {});
std::unique_ptr<ConnectorService> NewRAWService(RawClientOptions options = {});
std::unique_ptr<ConnectorService> NewHTTPService(HTTPClientOptions options = {});

}  // namespace zorian::tcp
