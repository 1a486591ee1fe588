#pragma once
// One HTTP/1.1 listener serving a Router. Several servers may run in one
// process (the REST API, a controller callback server), each with its own
// router, middleware and limits.
//
// Threads: `ioThreads` threads run the sockets (reading, writing, timers);
// each request's handler runs on a worker thread of its own, up to
// `maxWorkers` at once, so a slow handler holds up no other connection until
// that many are busy; further requests then wait for the first free one. Connections are capped, in
// all and per peer address (connection_admission.h); a connection over a
// cap gets 503 and is closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::http {

struct ServerOptions {
  // "" listens on every interface (IPv6 and IPv4); "127.0.0.1" loopback only.
  std::string address;
  // 0: an ephemeral port (tests), see Port().
  uint16_t port = 0;

  // The head of a request must be in within this: for a connection's first
  // request counted from the accept, so a connection that sends nothing
  // holds its slot no longer; for later requests from their first byte.
  std::chrono::milliseconds headerTimeout{10'000};
  // Reading the body: the longest wait for its next bytes. A limit per read,
  // not per body, so a large upload on a slow link still arrives.
  std::chrono::milliseconds bodyIdleTimeout{60'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{120'000};
  std::chrono::milliseconds writeTimeout{60'000};
  // Terminate waits this long for running requests.
  std::chrono::milliseconds shutdownGrace{5'000};

  size_t headerLimit = 64 * 1024;
  // Body cap of routes that declare none.
  size_t defaultBodyLimit = 2 * 1024 * 1024;
  // Largest body held in memory. A route whose cap is higher gets a larger
  // body in an unlinked file under spillDirectory (Request::bodyFile).
  size_t memoryBudget = 2 * 1024 * 1024;
  // "": the system's directory for temporary files.
  std::string spillDirectory;
  size_t maxConnections = 256;
  // One peer address's share of maxConnections, so that one host of the LAN
  // cannot take every slot.
  size_t maxConnectionsPerPeer = 64;
  // Loopback peers (the gateway's own daemons) are held to maxConnections
  // only. Tests turn this off to let 127.0.0.x addresses stand for LAN hosts.
  bool loopbackExempt = true;
  int ioThreads = 2;
  // Handler threads at most; 0: no cap.
  size_t maxWorkers = 16;
};

// Returned by Terminate when requests were still running at the deadline.
extern const Error ErrShutdownDeadline;

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Binds and starts serving; an address that cannot be bound is an error.
  virtual Status Start() = 0;
  // Graceful stop: the listener closes at once, idle connections close,
  // running requests get until the grace period ends (ErrShutdownDeadline
  // after that). Upgraded connections are not waited for.
  virtual Status Terminate() = 0;
  // The bound port (after Start).
  virtual uint16_t Port() const = 0;
};

// The router is finished (Router::Finish) by Start and only read afterwards.
std::unique_ptr<HttpServer> NewHttpServer(ServerOptions options, std::shared_ptr<Router> router);

}  // namespace zorian::http
