#pragma once
// The event-log stream: a new client gets the 10 most recent entries, then
// every new entry. The callback runs on the log service's notification
// thread; it encodes and queues, never waits for a client.

#include <memory>

#include "core/internal/service/log_service.h"
#include "core/internal/webserver/stream/websocket_hub.h"
#include "core/pkg/httpserver/http_types.h"

namespace zorian::webserver::stream {

class LogsWebsocket : public std::enable_shared_from_this<LogsWebsocket> {
 public:
  static constexpr int64_t kRecentLogs = 10;

  // Registers the new-entry callback with the log service for the life of
  // the process.
  static std::shared_ptr<LogsWebsocket> New(service::LogService& logService,
                                            HubOptions options = {});

  // The route handler of GET /api/v1/stream/logs.
  http::Handler Handler();
  WebsocketHub& Hub() { return *ws_; }

  void onNewLog(const model::Log& entry);

 private:
  explicit LogsWebsocket(service::LogService& logService);
  void handleWSConnect(Connection& connection);

  service::LogService& logService_;
  std::shared_ptr<WebsocketHub> ws_;
};

}  // namespace zorian::webserver::stream
