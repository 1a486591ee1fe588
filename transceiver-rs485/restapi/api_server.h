#pragma once
// APIServer: the RS485 daemon's REST API under /api/v1, on 127.0.0.1 only:
//   GET  /status                                  {"status":"WIP"}
//   GET  /usbPorts                                the USB serial adapters
//   PUT  /bus/{busId}/reload                      204 after ReloadBus
//   PUT  /instance/{instanceId}/reload            204 after ReloadInstance
//   POST /instance/{instanceId}/command/{name}    the input values read
// Failures answer with an ErrorDTO: 400 for a malformed id or body, 500 for
// a failure of the dispatcher or the port listing. Requests are served on
// the server's worker threads; the handlers keep no state.

#include <cstdint>
#include <memory>

#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/server.h"
#include "transceiver-common/shell/api_listener.h"
#include "transceiver-rs485/dispatcher/dispatcher.h"
#include "transceiver-rs485/usbserial/usb_serial_service.h"

namespace zorian::rs485 {

// The routes and the middleware chain (request log prefix "API router: ").
std::shared_ptr<http::Router> NewRouter(Dispatcher& dispatcher, USBSerialService& usbSerial);

class APIServer : public transceiver::APIListener {
 public:
  // The dispatcher and the USB service must outlive the server.
  APIServer(uint16_t port, Dispatcher& dispatcher, USBSerialService& usbSerial);
  ~APIServer() override;

  // Binds 127.0.0.1:port and serves; "started API server at <address>" at
  // debug level. A port that cannot be bound is logged as "API Server
  // listen: <error>" and returned.
  Status Listen() override;
  // Graceful stop, at most 5 s for running requests.
  Status Terminate();
  // The bound port (after Listen).
  uint16_t Port() const;

 private:
  uint16_t port_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::HttpServer> server_;
  bool listening_ = false;
};

}  // namespace zorian::rs485
