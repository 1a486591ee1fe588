#pragma once
// One HTTP/1.1 listener serving a Router. Several servers may run in one
// process (the REST API, a controller callback server), each with its own
// router, middleware and limits.
//
// Threads: `ioThreads` threads run the sockets (reading, writing, timers);
// each request's handler runs on a worker thread of its own, so a slow
// handler never holds up another connection. Connections are capped; a
// connection over the cap gets 503 and is closed.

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

  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds headerTimeout{10'000};
  // Reading the body, once the header is in.
  std::chrono::milliseconds bodyTimeout{60'000};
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
  int ioThreads = 2;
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
