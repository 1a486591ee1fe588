#pragma once
// Our router: route groups with their own middleware, path parameters
// ("{instanceId}", "{hwInterfaceId:\d+}"), a trailing wildcard ("*").
//
// Matching order at each path segment: literal, then patterned parameters,
// then plain parameters, then the wildcard; a branch that fails further down
// falls back to the next kind (so /instance/states beats /instance/{id}).
// A path without any route gets 404 "404 page not found"; a path with routes
// but none for the method gets 405 with an empty body.
//
// Middleware runs in three rings: the router's own (`Router::Use`) around
// routing itself, so it sees every request including 404s; a mounted group's
// (`Route`) around everything under its prefix, so a token check there also
// comes before 404/405 under that prefix; and a route's own (RouteOptions).
// Everything is built once (`Finish`) before serving and only read afterwards.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/http_types.h"

namespace zorian::http {

struct RouteOptions {
  // Largest request body this route accepts; 0 = the server's default.
  size_t bodyLimit = 0;
  // Innermost middleware of this route only (an admin-role check, ...).
  std::vector<Middleware> middlewares;
};

class Router;

class RouteGroup {
 public:
  // Middleware of this group's routes; for a mounted group also of every
  // unmatched path under its prefix.
  void Use(Middleware middleware);

  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              RouteOptions options = {});
  void Get(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("GET", p, std::move(h), std::move(o));
  }
  void Post(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("POST", p, std::move(h), std::move(o));
  }
  void Put(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("PUT", p, std::move(h), std::move(o));
  }
  void Delete(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("DELETE", p, std::move(h), std::move(o));
  }
  // Every method.
  void Any(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("*", p, std::move(h), std::move(o));
  }
  // A route whose chain and handler run on the server's I/O thread instead
  // of a handler thread, saving the hand-over for requests served from
  // memory. Neither the handler nor the middleware around it may block: the
  // handler answers at once or defers (Response::Defer) and hands work that
  // may block to a handler thread (Responder::OnWorker).
  void Deferred(std::string_view method, std::string_view pattern, Handler handler,
                RouteOptions options = {});
  // A GET route whose connection is handed to `handler` after the
  // middleware let it through (websocket streams).
  void Upgrade(std::string_view pattern, UpgradeHandler handler, RouteOptions options = {});

  // A group mounted at prefix (literal segments), relative to this group.
  RouteGroup& Route(std::string_view prefix);
  // A group at the same prefix with middleware of its own.
  RouteGroup& Group();

 private:
  friend class Router;
  RouteGroup(Router* router, RouteGroup* parent, std::string prefix, bool mounted)
      : router_(router), parent_(parent), prefix_(std::move(prefix)), mounted_(mounted) {}

  Router* router_;
  RouteGroup* parent_;
  std::string prefix_;  // full prefix from the root, "" for the root
  bool mounted_;
  std::vector<Middleware> middlewares_;
  std::vector<std::unique_ptr<RouteGroup>> children_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware around routing itself (recovery, trailing slash, CORS, ...).
  void Use(Middleware middleware);
  RouteGroup& Root() { return *root_; }
  RouteGroup& Route(std::string_view prefix) { return root_->Route(prefix); }
  RouteGroup& Group() { return root_->Group(); }

  // Composes every chain. Returns the first malformed route pattern (a bad
  // regular expression, a route declared twice). Idempotent.
  Status Finish();

  // Runs the whole chain for one request. Requires Finish().
  void Serve(Request& request, Response& response) const;

  // The body cap of the route that would take this request (0 = none
  // declared); the server asks before it reads the body.
  size_t BodyLimitFor(std::string_view method, std::string_view path) const;
  // Whether the route that would take this request is a deferred one, whose
  // chain runs on the I/O thread.
  bool IsDeferred(std::string_view method, std::string_view path) const;

 private:
  friend class RouteGroup;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<RouteGroup> root_;
};

// The built-in answers of the router.
void WriteNotFound(Request& request, Response& response);
void WriteMethodNotAllowed(Request& request, Response& response);

}  // namespace zorian::http
