/*
 * Runs an HTTP server for the given router: the constructor replaces the address and port in the
 * given limits with its own, and Listen starts the server, logging a failure before returning it.
 */
#include "core/internal/webserver/api_server.h"

#include "core/pkg/logger/logger.h"

namespace zorian::webserver {

APIServer::APIServer(uint16_t comPort, std::shared_ptr<http::Router> router,
                     http::ServerOptions limits)
    : address_(":" + std::to_string(comPort)) {
  limits.address = "";
  limits.port = comPort;
  server_ = http::NewHttpServer(limits, std::move(router));
}

Status APIServer::Listen() {
  if (auto started = server_->Start(); !started) {
    log::Error("server: listen: " + started.error().message());
    return started;
  }
  log::Infof("started API server at {}", address_);
  return ok();
}

Status APIServer::Terminate() { return server_->Terminate(); }

}  // namespace zorian::webserver
