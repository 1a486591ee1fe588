#pragma once
// The middleware layers shared by every server of the daemons. Each is built
// once with its texts and holds no per-request state.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/httpserver/http_types.h"
#include "core/pkg/httpserver/token_verifier.h"

namespace zorian::http {

// Catches any exception of the later layers: prints it to standard error
// and answers 500 with `body` (the core: empty) unless a status was already
// written. The connection stays usable.
Middleware Recoverer(std::string body = "");

// Routing ignores one trailing "/" (the request's own path is kept).
Middleware StripSlashes();

// Content-Type application/json unless a type is set, Accept always.
Middleware SetJSONHeaders();

using RequestLogSink = std::function<void(std::string_view line)>;
// One line per finished request:
//   "GET http://host/path?q HTTP/1.1" from 10.0.0.5:51234 - 200 17B in 1.2ms
Middleware RequestLogger(RequestLogSink sink);
// The sink of the daemons' request logs: debug level, module=router.
RequestLogSink RouterLogSink();

// Any origin; preflights answered here with 200 and never routed.
Middleware Cors();

// Answers 403 with an empty body unless the socket peer is a loopback
// address (a forwarded-for header plays no part).
Middleware LoopbackOnly();
// The same for every path under `prefix` ("/com/v1"), judged before routing
// on the path as the router sees it (escapes decoded, one trailing slash
// ignored), so no route declared elsewhere can open the tree.
Middleware LoopbackOnlyUnder(std::string prefix);

// The bearer-token check: "Bearer <token>" exactly, then VerifyToken. On
// success the user name is stored in Request::userName. Otherwise 401
// {"error":"invalid auth header"}.
Middleware VerifyJWTTokenFactory(std::shared_ptr<TokenVerifier> verifier);

// Route middleware: the caller named by the token must have the admin role,
// otherwise 403 through WriteError.
Middleware RequireAdmin(std::shared_ptr<AdminChecker> checker);

}  // namespace zorian::http
