#pragma once
// ZorianIPCImpl: the transceiver link over HTTP on the loopback interface,
// with the loopback client that the REST API's pass-through uses too.
// The daemon is chosen by connector or bus type (RS485, TCP, DALI ports of
// the configuration); "rs485Raw" and unknown types have no daemon. Every call
// has a time limit, so a daemon that accepts and never answers cannot hold
// the calling request task, and the daemon's answer is capped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/service/zorian_ipc_service.h"
#include "core/pkg/config/configuration.h"
#include "core/pkg/loopbackclient/client.h"

namespace zorian::service {

class ZorianIPCImpl final : public ZorianIPCService {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{30};
  // The daemons' answers are never read; this only bounds what one may
  // make the core hold.
  static constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;

  // `httpClient` is shared (it is safe for concurrent use) and must outlive
  // the link.
  ZorianIPCImpl(loopback::Client& httpClient, const config::Configuration& cfg,
                std::chrono::milliseconds timeout = kDefaultTimeout);

  Status NotifyTransceiverBusChange(int32_t busId, const HardwareBusType& busType) override;
  Status NotifyTransceiverInstanceChange(int32_t instanceId,
                                         const ConnectorType& connector) override;
  Result<std::vector<Dynamic>> SendCommandToTransceiverInstance(
      int32_t instanceId, const ConnectorType& connector, const std::string& commandName,
      const std::optional<std::vector<Dynamic>>& parameters) override;

  // The daemon's port; 0 when no daemon serves the type.
  int PortForConnector(const ConnectorType& connector) const;
  int PortForBus(const HardwareBusType& busType) const;

 private:
  Status reload(int port, const std::string& kind, const std::string& what,
                const std::string& path);
  Result<loopback::Response> send(const char* method, int port, std::string target,
                                  std::string body);

  loopback::Client& httpClient_;
  int rs485Port_;
  int tcpPort_;
  int daliPort_;
  std::chrono::milliseconds timeout_;
};

}  // namespace zorian::service
