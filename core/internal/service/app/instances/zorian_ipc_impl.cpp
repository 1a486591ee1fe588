#include "core/internal/service/app/instances/zorian_ipc_impl.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/pkg/httpclient/http_client.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::service {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

Result<std::string> CommandBody(const std::optional<std::vector<Dynamic>>& parameters) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (parameters) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : *parameters) list.push_back(jsoncodec::Encode(p));
    body["params"] = std::move(list);
  } else {
    body["params"] = nullptr;
  }
  return json::Write(body);
}

// "404 Not Found": the code and the reason phrase, when there is one.
std::string StatusLine(const loopback::Response& response) {
  if (response.reason.empty()) return std::to_string(response.status);
  return fmt::format("{} {}", response.status, response.reason);
}

}  // namespace

ZorianIPCImpl::ZorianIPCImpl(loopback::Client& httpClient, const config::Configuration& cfg,
                             std::chrono::milliseconds timeout)
    : httpClient_(httpClient),
      rs485Port_(cfg.TransceiverRS485Port),
      tcpPort_(cfg.TransceiverTCPPort),
      daliPort_(cfg.TransceiverDALIPort),
      timeout_(timeout) {}

int ZorianIPCImpl::PortForConnector(const ConnectorType& connector) const {
  if (connector == connector_type::RS485ModbusRTU) return rs485Port_;
  if (connector == connector_type::TCPModbusTCP || connector == connector_type::TCPHTTP ||
      connector == connector_type::TCPRaw)
    return tcpPort_;
  if (connector == connector_type::DALI) return daliPort_;
  return 0;
}

int ZorianIPCImpl::PortForBus(const HardwareBusType& busType) const {
  if (busType == hardware_bus_type::RS485) return rs485Port_;
  if (busType == hardware_bus_type::TCP) return tcpPort_;
  if (busType == hardware_bus_type::DALI) return daliPort_;
  return 0;
}

Status ZorianIPCImpl::NotifyTransceiverBusChange(int32_t busId, const HardwareBusType& busType) {
  return reload(PortForBus(busType), "bus type", busType,
                fmt::format("/api/v1/bus/{}/reload", busId));
}

Status ZorianIPCImpl::NotifyTransceiverInstanceChange(int32_t instanceId,
                                                      const ConnectorType& connector) {
  return reload(PortForConnector(connector), "connector type", connector,
                fmt::format("/api/v1/instance/{}/reload", instanceId));
}

Status ZorianIPCImpl::reload(int port, const std::string& kind, const std::string& what,
                             const std::string& path) {
  // No daemon means no address to reach: the same outcome as a refused
  // connection, said plainly instead of aiming at port 0.
  if (port <= 0) return failf("no transceiver daemon for {} \"{}\"", kind, what);
  // Delivered whatever the daemon answers: only the transport counts.
  TRY(send("PUT", port, path, ""));
  return ok();
}

Result<loopback::Response> ZorianIPCImpl::send(const char* method, int port, std::string target,
                                               std::string body) {
  // A port the configuration got wrong must not wrap round to another one.
  if (port > 65535)
    return failf("{} http://{}:{}{}: invalid port", method, kLoopback, port, target);
  loopback::Request req;
  req.method = method;
  req.host = kLoopback;
  req.port = static_cast<uint16_t>(port);
  req.target = std::move(target);
  req.body = std::move(body);
  req.timeout = timeout_;
  req.maxResponseBytes = kMaxAnswerBytes;
  return httpClient_.Do(req);
}

Result<std::vector<Dynamic>> ZorianIPCImpl::SendCommandToTransceiverInstance(
    int32_t instanceId, const ConnectorType& connector, const std::string& commandName,
    const std::optional<std::vector<Dynamic>>& parameters) {
  std::string body = TRY(CommandBody(parameters));
  const int port = PortForConnector(connector);
  if (port <= 0) return failf("no transceiver daemon for connector type \"{}\"", connector);
  // The name is one path segment: characters special in a path are escaped
  // so that a name cannot reach another route of the daemon.
  auto resp = TRY(send("POST", port,
                       fmt::format("/api/v1/instance/{}/command/{}", instanceId,
                                   httpclient::QueryEscape(commandName)),
                       std::move(body)));
  if (resp.status >= 300)
    return failf("transceiver response: {} {}", resp.status, StatusLine(resp));
  return std::vector<Dynamic>{};
}

}  // namespace zorian::service
