#pragma once
// Translation between Beast's wire messages and the server's Request and
// Response values: what the server does with a parsed request before the
// router sees it, and with the router's answer before it is written.
// Includes Beast: only server.cpp and the request fuzzer include this.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/httpserver/http_types.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/server.h"

namespace zorian::http {

using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;
using WireAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// The body cap of a request whose head has arrived: the route's own, or the
// server's default when the route declares none.
size_t BodyLimitOf(const Router& router, const ServerOptions& options, std::string_view method,
                   std::string_view target);

// The request the router serves. The body moves out of `message` (the head
// stays, for an upgrade); `bodyFile` holds it instead when it was spilled.
Request ToRequest(WireRequest& message, std::shared_ptr<const BodyFile> bodyFile,
                  std::string peerAddress, uint16_t peerPort);

// The answer to write for the router's `response` to a request of HTTP
// `version`: a status outside 100..999 becomes 500, framing fields and
// fields that would split the header block are dropped, statuses without a
// body carry none, a HEAD answer keeps its length but not its bytes.
WireAnswer ToAnswer(Response& response, unsigned version, bool head, bool keepAlive);

}  // namespace zorian::http
