/*
 * Feeds log entries to WebSocket clients: a short history is written to each new connection, and
 * every later entry is encoded once and broadcast. Both paths use the same message type and differ
 * only in who receives it.
 */
#include "core/internal/webserver/stream/logs_websocket.h"

#include "core/internal/webserver/stream/stream_messages.h"
#include "core/pkg/logger/logger.h"

namespace zorian::webserver::stream {

std::shared_ptr<LogsWebsocket> LogsWebsocket::New(service::LogService& logService,
                                                  HubOptions options) {
  auto self = std::shared_ptr<LogsWebsocket>(new LogsWebsocket(logService));
  // Weak, so that neither the log service nor the hub keeps this object alive; once it is gone the
  // callbacks do nothing.
  std::weak_ptr<LogsWebsocket> weak = self;
  // Set before the callback is registered, because onNewLog() broadcasts through ws_.
  self->ws_ = WebsocketHub::New(std::move(options), [weak](Connection& connection) {
    if (auto hub = weak.lock()) hub->handleWSConnect(connection);
  });
  std::string key = self->logService_.RegisterNewLogCallback([weak](const model::Log& entry) {
    if (auto hub = weak.lock()) hub->onNewLog(entry);
  });
  log::Debugf("new log callback ID: {}", key);
  return self;
}

LogsWebsocket::LogsWebsocket(service::LogService& logService) : logService_(logService) {}

http::Handler LogsWebsocket::Handler() {
  return [self = shared_from_this()](http::Request& request, http::Response& response) {
    self->ws_->HandleRequest(request, response);
  };
}

void LogsWebsocket::handleWSConnect(Connection& connection) {
  auto entries = logService_.GetRecentLogs(kRecentLogs);
  if (!entries) {
    log::Errorf("cannot get recent logs: {}", entries.error().message());
    return;
  }
  // Entries go out in the order the service returns them. One that cannot be encoded is skipped,
  // and a failed write is logged before the loop moves on.
  for (const auto& entry : *entries) {
    auto text = Encode(NewLogMessage(entry));
    if (!text) {
      log::Errorf("cannot marshal log message: {}", text.error().message());
      continue;
    }
    if (auto sent = connection.Write(std::move(*text)); !sent)
      log::Errorf("cannot write log message: {}", sent.error().message());
  }
}

void LogsWebsocket::onNewLog(const model::Log& entry) {
  auto text = Encode(NewLogMessage(entry));
  if (!text) {
    log::Errorf("cannot marshal log message: {}", text.error().message());
    return;
  }
  // Reached only with a complete text; an entry that fails to encode is logged and goes to no
  // client.
  ws_->Broadcast(std::move(*text));
}

}  // namespace zorian::webserver::stream
