#pragma once
// ZorianIPCService: the core's only client of the transceiver daemons' local
// APIs. Commands go to the daemon that serves the instance's active
// connector; reload notices announce instance and bus changes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/sharedtypes/enums.h"

namespace zorian::service {

class ZorianIPCService {
 public:
  virtual ~ZorianIPCService() = default;

  // PUT .../bus/{id}/reload to the daemon of the bus type. Only a transport
  // error fails; the answer's status is not examined.
  virtual Status NotifyTransceiverBusChange(int32_t busId, const HardwareBusType& busType) = 0;
  // PUT .../instance/{id}/reload to the daemon of the connector type; as above.
  virtual Status NotifyTransceiverInstanceChange(int32_t instanceId,
                                                 const ConnectorType& connector) = 0;
  // POST .../instance/{id}/command/{name} with {"params": parameters}
  // (null when there is no list). Fails on a transport error or a status of
  // 300 or more; the answer is not read, so the result list is empty.
  virtual Result<std::vector<Dynamic>> SendCommandToTransceiverInstance(
      int32_t instanceId, const ConnectorType& connector, const std::string& commandName,
      const std::optional<std::vector<Dynamic>>& parameters) = 0;
};

}  // namespace zorian::service
