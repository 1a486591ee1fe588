#include "core/internal/webserver/stream/stream_routes.h"

namespace zorian::webserver::stream {

Streams MountStreams(http::RouteGroup& group,
                     std::shared_ptr<service::InstanceService> instanceService,
                     std::shared_ptr<service::LogService> logService, HubOptions options) {
  Streams streams;
  streams.instances = InstancesWebsocket::New(std::move(instanceService), options);
  streams.logs = LogsWebsocket::New(std::move(logService), options);
  group.Get("/instance-values", streams.instances->Handler());
  group.Get("/logs", streams.logs->Handler());
  return streams;
}

}  // namespace zorian::webserver::stream
