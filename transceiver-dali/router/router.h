#pragma once
// The DALI daemon's REST API under /api/v1, on 127.0.0.1 only: the core's
// instance commands and reload notices, and the web interface's bus scans,
// module probes and direct DALI frames. Each handler parses its path numbers
// and body, calls one operation of the dispatcher and answers with the
// shared response writer. Numbers that reach the bus as one byte (device,
// group, scene and module numbers, `value`, `command`) are refused outside
// 0-255 with 400: cut to a byte they would drive another lamp.
//
// Threads: requests are served on the server's workers; the handlers keep
// no state.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/server.h"
#include "transceiver-common/shell/api_listener.h"
#include "transceiver-dali/dispatcher/dispatcher.h"

namespace zorian::dali::router {

// The name of a DALI device type number.
std::string daliTypesToString(uint8_t type);

// The routes and the middleware chain (request log prefix "router: ").
std::shared_ptr<http::Router> NewRouter(DispatcherService& dispatcher);

class Service : public transceiver::APIListener {
 public:
  // The dispatcher must outlive the server.
  Service(uint16_t port, DispatcherService& dispatcher);
  ~Service() override;

  // Binds 127.0.0.1:port; "webhookservice: started server at <address>" at
  // debug level. A port that cannot be bound is logged as
  // "webhookservice: listen: <error>" and returned.
  Status Listen() override;
  uint16_t Port() const;

 private:
  uint16_t port_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::HttpServer> server_;
  bool listening_ = false;
};

}  // namespace zorian::dali::router
