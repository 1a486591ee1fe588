#pragma once
// The core daemon's REST listener: every interface at `comPort`, serving
// the router of route_map.h. Built once by start-up, listening as its last
// step, terminated first at shutdown.

#include <cstdint>
#include <memory>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/server.h"

namespace zorian::webserver {

class APIServer {
 public:
  // `limits` carries the time and size limits; its address and port are
  // replaced by every interface and comPort.
  APIServer(uint16_t comPort, std::shared_ptr<http::Router> router,
            http::ServerOptions limits = {});

  // Binds and serves. A listener that cannot be opened is an error: the
  // daemon must not run on without its API.
  Status Listen();
  // Graceful stop with the configured grace (5 s); ErrShutdownDeadline when
  // requests were still running then.
  Status Terminate();
  uint16_t Port() const { return server_->Port(); }

 private:
  std::string address_;  // ":9999", for the log lines
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace zorian::webserver
