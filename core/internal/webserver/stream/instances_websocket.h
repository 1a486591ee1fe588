#pragma once
// The instance-values stream: a new client gets a snapshot of every
// instance's state, last variable values and panel values, then every
// state, variable and panel value the output-value pipeline computes.
//
// The callbacks run on the pipeline's delivering thread; they encode and
// queue, never wait for a client.

#include <cstdint>
#include <memory>

#include "core/internal/service/instance_service.h"
#include "core/internal/webserver/stream/websocket_hub.h"
#include "core/pkg/httpserver/http_types.h"

namespace zorian::webserver::stream {

class InstancesWebsocket : public std::enable_shared_from_this<InstancesWebsocket> {
 public:
  // Registers the three callbacks with the instance service; they stay for
  // the life of the process.
  static std::shared_ptr<InstancesWebsocket> New(service::InstanceService& instanceService,
                                                 HubOptions options = {});

  // The route handler of GET /api/v1/stream/instance-values.
  http::Handler Handler();
  WebsocketHub& Hub() { return *ws_; }

  void onNewState(int32_t instanceId, int32_t stateId);
  void onNewVariable(int32_t instanceId, const model::Variable& variable);
  void onNewPanelValue(int32_t instanceId, int32_t rowId, const GenericValue& value);

 private:
  explicit InstancesWebsocket(service::InstanceService& instanceService);
  void handleWSConnect(Connection& connection);

  service::InstanceService& instanceService_;
  std::shared_ptr<WebsocketHub> ws_;
};

}  // namespace zorian::webserver::stream
