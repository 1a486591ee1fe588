#pragma once
// The request and answer values that routes, middleware and the server
// exchange. No Boost here: handlers, middleware and their tests never compile
// Beast; only server.cpp and client.cpp translate to and from the wire.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::http {

// A request body kept on disk: an unlinked temporary file, gone when the
// last holder lets go. Bodies of upload routes whose cap is above the
// server's memory budget arrive so.
class BodyFile {
 public:
  BodyFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  uint64_t Size() const { return size_; }
  // Up to n bytes from offset; fewer only at the end of the file.
  Result<std::string> Read(uint64_t offset, size_t n) const;

 private:
  int fd_;
  uint64_t size_;
};

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the field, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value, or "" when absent.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

struct UpgradeContext;
struct Response;
// Takes over the connection of an upgraded request (websocket streams). Runs
// on a server I/O thread; it must not block.
using UpgradeHandler = std::function<void(std::shared_ptr<UpgradeContext>)>;

struct Request {
  std::string method;    // "GET"
  std::string target;    // request-target as received: path and query
  std::string path;      // target before '?', as received (not decoded)
  std::string query;     // target after '?', without it
  std::string protocol;  // "HTTP/1.1"
  Headers headers;
  // The body in memory, or empty when it went to `bodyFile`.
  std::string body;
  std::shared_ptr<const BodyFile> bodyFile;

  // Socket peer, never a forwarded-for header.
  std::string peerAddress;
  uint16_t peerPort = 0;

  // The path the router matches; middleware may rewrite it (trailing
  // slash), the forwarded path stays `path`.
  std::string routePath;
  // Filled by the router from the matched route's pattern.
  std::map<std::string, std::string> params;
  // The user an access token named, set by the token check.
  std::string userName;

  // "" when the route declares no such parameter.
  std::string PathParam(const std::string& name) const;
  // "host:port" of the peer, brackets around IPv6 addresses.
  std::string PeerEndpoint() const;
};

// A read-only run of bytes of an answer body, kept alive by its owner and
// shared with whoever else holds it: large answers assembled from texts kept
// elsewhere are sent piece by piece, never joined into one buffer.
struct BodyPiece {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// A piece that is all of `text`.
BodyPiece Piece(std::shared_ptr<const std::string> text);

// The later answer of a route whose handler runs on a server I/O thread
// (RouteGroup::Deferred). Such a handler must not block: it takes the
// responder with Response::Defer, starts what it waits for and returns; the
// answer goes out when Answer is called. The connection reads its next
// request only after that answer was sent, so pipelined requests keep their
// order. Any thread may hold and call the responder, also after the server
// stopped (the call then does nothing).
class Responder {
 public:
  virtual ~Responder() = default;
  // The first call answers; later calls, and calls after the server gave up
  // waiting (see ServerOptions::writeTimeout), are ignored. `fill` completes
  // the response the chain began (the headers the middleware set are in
  // it); it runs on the connection's I/O thread, so it must not block.
  virtual void Answer(std::function<void(Response&)> fill) = 0;
  // Runs `task` on a handler thread of the server, for work that may block;
  // the task answers through this responder. A task no thread can take is
  // dropped and the request answered 503.
  virtual void OnWorker(std::function<void()> task) = 0;
  // Runs `hook` with the finished response just before it is sent, on the
  // I/O thread (what the middleware does after the chain, such as the
  // request log, sees the real answer there). Only during the chain.
  virtual void WhenAnswered(std::function<void(const Response&)> hook) = 0;
};

struct Response {
  // 0 until a status was written; the server sends 200 then.
  int status = 0;
  Headers headers;
  // The body is `body` followed by `pieces`.
  std::string body;
  std::vector<BodyPiece> pieces;
  // Set by an upgrade route: the server hands the connection over after the
  // chain returns instead of writing this answer.
  UpgradeHandler upgrade;
  // Set by the server while the chain of a deferred route runs; null on
  // every other route.
  std::shared_ptr<Responder> responder;
  // Set by Defer: the answer comes later, through the responder.
  bool deferred = false;

  // The responder, and the answer is left to it; null (and nothing changes)
  // outside a deferred route.
  std::shared_ptr<Responder> Defer() {
    if (responder) deferred = true;
    return responder;
  }

  void WriteStatus(int code) {
    if (status == 0) status = code;
  }
  void Write(std::string_view bytes) {
    if (status == 0) status = 200;
    body.append(bytes);
  }
  bool StatusWritten() const { return status != 0; }
  size_t BodySize() const;
  // The whole body as one text (for tests and logs, not for sending).
  std::string BodyText() const;
};

using Handler = std::function<void(Request&, Response&)>;
// Wraps the next handler; chains are built once, before serving.
using Middleware = std::function<Handler(Handler next)>;

// Standard reason phrase of a status code, "" for a code without one.
std::string_view ReasonPhrase(int status);

// Loopback peers: 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8. Anything
// that does not parse as an address is not loopback.
bool IsLoopbackAddress(std::string_view address);

// Percent-decodes one path segment; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace zorian::http
