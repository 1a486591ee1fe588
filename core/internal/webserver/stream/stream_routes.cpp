/*
 * Creates both websocket hubs with the same options, declares a GET route for each on the given
 * group, and returns shared ownership of them to the caller.
 */
#include "core/internal/webserver/stream/stream_routes.h"

namespace zorian::webserver::stream {

Streams MountStreams(http::RouteGroup& group, service::InstanceService& instanceService,
                     service::LogService& logService, HubOptions options) {
  Streams streams;
  streams.instances = InstancesWebsocket::New(instanceService, options);
  streams.logs = LogsWebsocket::New(logService, options);
  group.Get("/instance-values", streams.instances->Handler());
  group.Get("/logs", streams.logs->Handler());
  return streams;
}

}  // namespace zorian::webserver::stream
