#pragma once
// Declares the two websocket streams on the user API's open /stream group.

#include <memory>

#include "core/internal/service/instance_service.h"
#include "core/internal/service/log_service.h"
#include "core/internal/webserver/stream/instances_websocket.h"
#include "core/internal/webserver/stream/logs_websocket.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::webserver::stream {

struct Streams {
  std::shared_ptr<InstancesWebsocket> instances;
  std::shared_ptr<LogsWebsocket> logs;
};

// Builds both hubs (they register their callbacks with the services) and
// declares GET <group>/instance-values and GET <group>/logs.
Streams MountStreams(http::RouteGroup& group, service::InstanceService& instanceService,
                     service::LogService& logService, HubOptions options = {});

}  // namespace zorian::webserver::stream
