#pragma once
// The pieces the transceiver daemons' REST APIs share:
// - the server: loopback only (127.0.0.1), request bodies capped at 64 KiB;
// - the middleware chain, outermost first: recovery from handler faults
//   (500 {"error":"Internal Server Error"}), trailing-slash stripping, the
//   JSON headers and one debug line per request with the daemon's prefix
//   ("API router: " for RS485, "router: " for TCP and DALI);
// - path ids: an optional sign and decimal digits that fit an int, nothing
//   else;
// - the command body {"params": [...]}.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/server.h"

namespace zorian::transceiver {

inline constexpr size_t kMaxRequestBody = 64 * 1024;

http::ServerOptions APIServerOptions(uint16_t port);

// The body the recovery layer answers with after a handler fault.
inline constexpr std::string_view kPanicBody = "{\"error\":\"Internal Server Error\"}\n";

// Installs the chain on the router, before any route is served.
void UseTransceiverMiddleware(http::Router& router, std::string logPrefix);

// A path parameter as an instance or bus id; the error names the text.
Result<int> ParseID(std::string_view text);

// The parameters of a command body: the "params" list, an empty list when
// the key is missing or null. A body that is not a JSON object, or whose
// "params" is not a list, is an error.
Result<Dynamic> DecodeCommandParams(std::string_view body);

}  // namespace zorian::transceiver
