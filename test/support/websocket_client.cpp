#include "test/support/websocket_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace zorian::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

struct WebsocketClient::Impl {
  explicit Impl(uint16_t p) : port(p) {}

  // Runs one asynchronous operation to its end or until `limit` is over,
  // when it is cancelled and reported as a time-out. A cancel reaches only
  // the socket operation under way: when the time ran out between two of
  // them (a read that had just taken a ping) the operation goes on with a
  // new one, answering the server's pings for ever, so the cancel is
  // repeated until it ends. The connection stays open.
  template <typename Start>
  beast::error_code Run(Start start, std::chrono::milliseconds limit) {
    bool finished = false;
    beast::error_code result;
    start([&](beast::error_code ec) {
      finished = true;
      result = ec;
    });
    ioc.restart();
    ioc.run_for(limit);
    if (!finished) {
      while (!finished) {
        beast::get_lowest_layer(ws).cancel();
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(50));
      }
      return asio::error::timed_out;
    }
    return result;
  }

  uint16_t port;
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
};

WebsocketClient::WebsocketClient(uint16_t port) : impl_(std::make_unique<Impl>(port)) {}

WebsocketClient::~WebsocketClient() = default;

boost::system::error_code WebsocketClient::Connect(const std::string& path,
                                                   std::chrono::milliseconds limit) {
  auto& ws = impl_->ws;
  beast::error_code ec;
  beast::get_lowest_layer(ws).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  if (ec) return ec;
  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  ws.read_message_max(64 * 1024 * 1024);
  return impl_->Run([&](auto done) { ws.async_handshake("127.0.0.1", path, done); }, limit);
}

std::optional<std::string> WebsocketClient::Read(std::chrono::milliseconds limit) {
  beast::flat_buffer buffer;
  lastError = impl_->Run(
      [&](auto done) {
        impl_->ws.async_read(buffer, [done](beast::error_code ec, size_t) { done(ec); });
      },
      limit);
  if (lastError) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

boost::system::error_code WebsocketClient::Send(const std::string& text) {
  return impl_->Run(
      [&](auto done) {
        impl_->ws.async_write(asio::buffer(text),
                              [done](beast::error_code ec, size_t) { done(ec); });
      },
      std::chrono::seconds(5));
}

void WebsocketClient::CloseGracefully() {
  (void)impl_->Run([&](auto done) { impl_->ws.async_close(websocket::close_code::normal, done); },
                   std::chrono::seconds(2));
}

void WebsocketClient::Abort() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

uint16_t WebsocketClient::CloseCode() const { return impl_->ws.reason().code; }

}  // namespace zorian::testing
