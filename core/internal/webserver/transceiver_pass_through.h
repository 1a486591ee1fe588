#pragma once
// The pass-through of the user API to the transceiver daemons' own APIs:
// /api/v1/transceiver/{rs485,tcp,dali}/... is forwarded to that daemon on
// the gateway, at the configured port, and its answer returned unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/pkg/httpserver/http_types.h"
#include "core/pkg/loopbackclient/client.h"

namespace zorian::webserver {

struct TransceiverPorts {
  uint16_t rs485 = 9100;
  uint16_t tcp = 9101;
  uint16_t dali = 9102;
};

struct PassThroughOptions {
  // The daemons bind the loopback address only.
  std::string daemonAddress = "127.0.0.1";
  std::chrono::milliseconds timeout{120'000};
  size_t maxAnswerBytes = 32 * 1024 * 1024;
};

// One reverse proxy: rewrites, forwards and copies the answer back; 502 with
// an empty body when the daemon cannot be reached.
class ReverseProxy {
 public:
  ReverseProxy(std::string name, std::string prefix, uint16_t port,
               std::shared_ptr<loopback::Client> client, PassThroughOptions options);
  void Serve(http::Request& request, http::Response& response) const;

 private:
  std::string name_;    // "RS485", for the log line
  std::string prefix_;  // removed from the path: "/api/v1/transceiver/rs485"
  uint16_t port_;
  std::shared_ptr<loopback::Client> client_;
  PassThroughOptions options_;
};

// The dispatcher of the route /api/v1/transceiver/{interfaceType}/*.
http::Handler TransceiverPassThrough(TransceiverPorts ports,
                                     std::shared_ptr<loopback::Client> client,
                                     PassThroughOptions options = {});

// "/api/v1" joined to the rest of the path with exactly one "/" between.
std::string SingleJoiningSlash(std::string_view a, std::string_view b);

}  // namespace zorian::webserver
