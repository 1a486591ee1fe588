#pragma once
// A websocket client on loopback with its own I/O context, for tests of the
// live streams. Every operation has a time limit, so a server that never
// answers cannot hang a test; after a time-out the client is unusable. One
// test thread drives it; nothing runs in the background.

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zorian::testing {

class WebsocketClient {
 public:
  explicit WebsocketClient(uint16_t port);
  ~WebsocketClient();
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  // Connects to 127.0.0.1 and opens the websocket at `path`.
  boost::system::error_code Connect(const std::string& path,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next message; nullopt on failure or when none came in time, with the
  // reason in lastError.
  std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  boost::system::error_code Send(const std::string& text);
  // Sends a close frame and waits for the server's.
  void CloseGracefully();
  // Drops the connection without a close frame.
  void Abort();
  // The close code the server sent; 0 when it sent none.
  uint16_t CloseCode() const;

  boost::system::error_code lastError;
  // Pings received from the server.
  int pings = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorian::testing
