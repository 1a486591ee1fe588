#pragma once
// APIServer: the TCP daemon's REST API under /api/v1, on 127.0.0.1 only:
//   GET  /status                                  {"status":"ok"}
//   PUT  /instance/{instanceId}/reload            {"status":"ok"} after ReloadInstance
//   POST /instance/{instanceId}/command/{command} {"inputValues":[...]}
// The command body's "params" may be any JSON value and reaches the
// dispatcher as decoded (null when absent). Failures answer {"error": text}:
// 400 for a malformed id or body, 500 for a failure of the dispatcher.
// There are no bus routes: the core's bus notices get 404. Requests are
// served on the server's worker threads; the handlers keep no state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/server.h"
#include "transceiver-common/shell/api_listener.h"
#include "transceiver-common/shell/tcp_assembly.h"

namespace zorian::tcp {

// What a handler hands the answer writer: a body (none: nothing written),
// a status and an error.
struct Answer {
  std::optional<nlohmann::ordered_json> body;
  int status = 200;
  std::optional<Error> error;
};

// The TCP daemon's answer writer: an error is logged and becomes the body
// {"error": text}, with 500 unless the status is 300 or more; a body is
// written as JSON and a line break; no body writes nothing.
http::Handler ResponseHandler(std::function<Answer(http::Request&)> handler);

// The "params" value of a command body, as decoded; null when absent. A
// body that is not a JSON object is an error.
Result<Dynamic> DecodeParams(std::string_view body);

// The routes and the middleware chain (request log prefix "router: ").
std::shared_ptr<http::Router> NewRouter(transceiver::DispatcherService& dispatcher);

class APIServer : public transceiver::APIListener {
 public:
  // The dispatcher must outlive the server.
  APIServer(uint16_t port, transceiver::DispatcherService& dispatcher);
  ~APIServer() override;

  // Binds 127.0.0.1:port and serves. A port that cannot be bound is logged
  // as "API Server listen: <error>" and returned.
  Status Listen() override;
  // The bound port (after Listen).
  uint16_t Port() const;

 private:
  uint16_t port_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::HttpServer> server_;
  bool listening_ = false;
};

}  // namespace zorian::tcp
