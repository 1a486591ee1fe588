#pragma once
// The connection an upgrade route takes over (websocket streams). Includes
// Beast: only the few .cpp files that speak websocket include this.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

#include "core/pkg/httpserver/http_types.h"

namespace zorian::http {

struct UpgradeContext {
  // The socket, with no time limit set; the taker sets its own.
  boost::beast::tcp_stream stream;
  // The request as received (header and body).
  boost::beast::http::request<boost::beast::http::string_body> request;
  // Bytes already read past the request.
  boost::beast::flat_buffer buffer;
  std::string peerAddress;
  uint16_t peerPort = 0;
  // What the middleware left for the taker: the user name, path parameters.
  Request routed;
};

}  // namespace zorian::http
