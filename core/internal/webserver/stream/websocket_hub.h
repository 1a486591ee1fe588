#pragma once
// WebsocketHub: the set of open websocket connections of one stream, each
// with its own bounded outgoing queue. Writing to a connection or
// broadcasting to all of them only queues the message; a connection whose
// queue is full loses the message, so a slow or stuck client never slows
// down the caller (the output-value pipeline, the log service's notifier).
//
// Threads: Broadcast, Write and Len may be called from any thread. The
// connect handler runs on the HTTP server's worker thread of the upgrading
// request, after the connection joined the hub and before it starts sending.
// Sending, reading, pings and time limits run on the HTTP server's I/O
// threads (websocket_hub.cpp, the one file that speaks Beast websocket).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/http_types.h"

namespace zorian::webserver::stream {

struct HubOptions {
  std::chrono::milliseconds pingInterval{54'000};
  // A connection from which nothing (no pong) arrives this long is closed.
  std::chrono::milliseconds pongWait{60'000};
  // Limit of one frame's write; a client that does not read is closed.
  std::chrono::milliseconds writeWait{10'000};
  // Largest message a client may send; a larger one closes the connection.
  size_t maxMessageSize = 512;
  // Outgoing messages waiting per connection; more are dropped.
  size_t messageBufferSize = 256;
  size_t readBufferSize = 1024;
  size_t writeBufferSize = 1024;
};

// Returned by Connection::Write once the connection has closed.
extern const Error ErrConnectionClosed;

// One client of a hub.
class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one text frame. A full queue drops the message without an error.
  virtual Status Write(std::string message) = 0;
  virtual bool Closed() const = 0;
};

class WebsocketHub : public std::enable_shared_from_this<WebsocketHub> {
 public:
  using ConnectHandler = std::function<void(Connection&)>;

  static std::shared_ptr<WebsocketHub> New(HubOptions options, ConnectHandler onConnect);
  ~WebsocketHub();
  WebsocketHub(const WebsocketHub&) = delete;
  WebsocketHub& operator=(const WebsocketHub&) = delete;

  // Queues the message on every open connection and returns.
  void Broadcast(std::string message);
  // Open connections.
  size_t Len() const;

  // The route handler: a websocket handshake joins the hub; anything else
  // is answered 400.
  void HandleRequest(http::Request& request, http::Response& response);

  const HubOptions& Options() const { return options_; }

  // Internal to the hub and its sessions.
  class Client;

 private:
  WebsocketHub(HubOptions options, ConnectHandler onConnect);
  void Add(const std::shared_ptr<Client>& client);
  void Remove(const std::shared_ptr<Client>& client);

  HubOptions options_;
  ConnectHandler onConnect_;
  mutable std::mutex mutex_;  // guards clients_
  std::unordered_set<std::shared_ptr<Client>> clients_;
};

// True when the request carries a websocket handshake that can be accepted.
bool IsWebsocketHandshake(const http::Request& request);

}  // namespace zorian::webserver::stream
