/*
 * Turns route declarations into a segment tree and serves requests by walking it. Groups only
 * record declarations and middleware; Finish then inserts each route with its composed chain,
 * builds the 404 and 405 answers per mounted prefix, and wraps dispatch in the router's own
 * middleware. A request passes through that outer chain, is matched depth-first, and ends in a
 * route's handler or in the answer of the deepest mount covering its path. Serving and the lookup
 * queries read the tree without changing it, so Finish has to succeed before them.
 */
#include "core/pkg/httpserver/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>

namespace zorian::http {
namespace {

// Returns views into the given path, so the underlying string must outlive them. "" and "/" give
// no segments, but empty segments elsewhere are kept: "/a/" gives "a" and "", which is why a
// trailing slash matters to matching.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path == "/") return segments;
  if (path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      break;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// Adds a missing slash between the parts and trims trailing ones, so "/api" with "instance/" gives
// "/api/instance". Declaring "/a" and "/a/" therefore names the same route.
std::string JoinPrefix(std::string_view base, std::string_view more) {
  std::string out(base);
  if (!more.empty() && more.front() != '/') out.push_back('/');
  out.append(more);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Rings are listed outermost first, and wrapping runs backwards so the first middleware ends up
// outside: rings {m1, m2} and {m3} give m1(m2(m3(inner))). The ring pointers are needed only
// during this call.
Handler Compose(const std::vector<const std::vector<Middleware>*>& rings, Handler inner) {
  for (auto ring = rings.rbegin(); ring != rings.rend(); ++ring)
    for (auto m = (*ring)->rbegin(); m != (*ring)->rend(); ++m) inner = (*m)(std::move(inner));
  return inner;
}

}  // namespace

void WriteNotFound(Request&, Response& response) {
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.WriteStatus(404);
  response.Write("404 page not found\n");
}

void WriteMethodNotAllowed(Request&, Response& response) { response.WriteStatus(405); }

struct Router::Impl {
  // A route as declared, kept until Finish. Because its chain is composed only then, middleware
  // added to the group after the route was declared still applies to it.
  struct Declaration {
    std::string method;
    std::string pattern;
    Handler handler;
    RouteOptions options;
    RouteGroup* group;
    bool deferred = false;
  };
  // paramNames lists the parameters in path order and is paired by index with the values captured
  // during matching.
  struct Endpoint {
    Handler handler;
    size_t bodyLimit = 0;
    bool deferred = false;
    std::vector<std::string> paramNames;
  };
  // One position in the path. Parameter children are kept apart by name, and patterned ones by
  // expression too; within a kind they are tried in declaration order.
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    struct Patterned {
      std::string name;
      std::string expression;
      // Held by pointer because RE2 objects can be neither copied nor moved, while the vector has
      // to move its elements when it grows.
      std::unique_ptr<RE2> re;
      std::unique_ptr<Node> node;
    };
    std::vector<Patterned> patterned;
    struct Plain {
      std::string name;
      std::unique_ptr<Node> node;
    };
    std::vector<Plain> plain;
    // The rest of the path, any number of segments.
    std::map<std::string, Endpoint> wildcard;
    std::map<std::string, Endpoint> endpoints;  // by method, "*" = any
  };
  // The 404 and 405 answers for one prefix, already wrapped in the middleware of the groups
  // leading to it.
  struct Mount {
    std::vector<std::string> segments;
    Handler notFound;
    Handler methodNotAllowed;
  };

  std::vector<Declaration> declarations;
  bool finished = false;
  Node tree;
  std::vector<Mount> mounts;  // deepest last among equals is fine: longest wins
  Handler entry;

  // An exact method beats "*". Both kinds of miss return null, but only a path that has endpoints
  // for other methods sets pathMatched, which later turns 404 into 405. The flag is never cleared
  // here, so a mismatch on one branch survives the search of the others.
  static const Endpoint* Pick(const std::map<std::string, Endpoint>& endpoints,
                              std::string_view method, bool& pathMatched) {
    if (endpoints.empty()) return nullptr;
    auto it = endpoints.find(std::string(method));
    if (it == endpoints.end()) it = endpoints.find("*");
    if (it == endpoints.end()) {
      pathMatched = true;
      return nullptr;
    }
    return &it->second;
  }

  // Depth-first in priority order; `captured` holds the values of the
  // parameters on the current branch.
  const Endpoint* Match(const Node& node, const std::vector<std::string>& segments, size_t i,
                        std::string_view method, std::vector<std::string>& captured,
                        bool& pathMatched) const {
    // With the path used up, this node's own endpoints come first. If none fits the method,
    // control still reaches the wildcard below, which also accepts zero remaining segments.
    if (i == segments.size()) {
      if (const Endpoint* e = Pick(node.endpoints, method, pathMatched)) return e;
    } else {
      const std::string& segment = segments[i];
      // A literal hit does not settle the search. With routes /instance/states and
      // /instance/{id}/command/{name}, the path /instance/states/command/on fails below "states"
      // and is then matched with id=states.
      if (auto it = node.literals.find(segment); it != node.literals.end()) {
        if (auto* e = Match(*it->second, segments, i + 1, method, captured, pathMatched)) return e;
      }
      // An empty segment never fills a parameter, so "/instance//" cannot reach /instance/{id}
      // with an empty id.
      if (!segment.empty()) {
        for (const auto& p : node.patterned) {
          // The expression has to cover the whole segment: \d+ accepts "12" and refuses "x12".
          if (!RE2::FullMatch(segment, *p.re)) continue;
          captured.push_back(segment);
          if (auto* e = Match(*p.node, segments, i + 1, method, captured, pathMatched)) return e;
          // Undoes the push of a failed branch. On success the value stays, which keeps the
          // captured values in step with the endpoint's paramNames.
          captured.pop_back();
        }
        for (const auto& p : node.plain) {
          captured.push_back(segment);
          if (auto* e = Match(*p.node, segments, i + 1, method, captured, pathMatched)) return e;
          captured.pop_back();
        }
      }
    }
    if (!node.wildcard.empty()) {
      std::string rest;
      for (size_t k = i; k < segments.size(); ++k) {
        if (k > i) rest.push_back('/');
        rest.append(segments[k]);
      }
      captured.push_back(rest);
      if (auto* e = Pick(node.wildcard, method, pathMatched)) return e;
      captured.pop_back();
    }
    return nullptr;
  }

  struct Lookup {
    const Endpoint* endpoint = nullptr;
    bool pathMatched = false;
    std::vector<std::string> values;
    std::vector<std::string> segments;
  };

  // Splits before decoding, so "a%2Fb" remains one segment with the value "a/b".
  Lookup Find(std::string_view method, std::string_view path) const {
    Lookup lookup;
    for (std::string_view raw : SplitPath(path)) {
      // A malformed escape is matched as written and so finds no literal.
      lookup.segments.push_back(PercentDecode(raw).value_or(std::string(raw)));
    }
    lookup.endpoint = Match(tree, lookup.segments, 0, method, lookup.values, lookup.pathMatched);
    return lookup;
  }

  // The route a request would take before any middleware ran: one
  // trailing slash ignored, as routing does.
  Lookup FindRoute(std::string_view method, std::string_view path) const {
    // The path is tried as written first, so a route that accepts the trailing slash itself, such
    // as a wildcard, takes precedence over the shortened path.
    Lookup lookup = Find(method, path);
    if (!lookup.endpoint && path.size() > 1 && path.back() == '/')
      lookup = Find(method, path.substr(0, path.size() - 1));
    return lookup;
  }

  // Starts from the first mount, which is the root: it has no segments and so covers any path.
  // Whole segments are compared, so /api/v1 does not cover /api/v10.
  const Mount& DeepestMount(const std::vector<std::string>& segments) const {
    const Mount* best = &mounts.front();
    for (const auto& m : mounts) {
      if (m.segments.size() > segments.size() || m.segments.size() <= best->segments.size())
        continue;
      bool covers = true;
      for (size_t k = 0; k < m.segments.size() && covers; ++k)
        covers = m.segments[k] == segments[k];
      if (covers) best = &m;
    }
    return *best;
  }

  // Matches on routePath, not path, so outer middleware can change what is routed without touching
  // the original path.
  void Dispatch(Request& request, Response& response) const {
    Lookup lookup = Find(request.method, request.routePath);
    if (lookup.endpoint) {
      request.params.clear();
      for (size_t k = 0; k < lookup.endpoint->paramNames.size() && k < lookup.values.size(); ++k)
        request.params[lookup.endpoint->paramNames[k]] = lookup.values[k];
      lookup.endpoint->handler(request, response);
      return;
    }
    const Mount& mount = DeepestMount(lookup.segments);
    if (lookup.pathMatched)
      mount.methodNotAllowed(request, response);
    else
      mount.notFound(request, response);
  }

  // Collects middleware from the group up to, but not including, the root, inserting at the front
  // to get outermost first. The root's ring is left out because Finish wraps it around dispatch;
  // including it would run it twice.
  static std::vector<const std::vector<Middleware>*> Rings(const RouteGroup* group,
                                                           const RouteGroup* root) {
    std::vector<const std::vector<Middleware>*> rings;
    for (const RouteGroup* g = group; g && g != root; g = g->parent_)
      rings.insert(rings.begin(), &g->middlewares_);
    return rings;
  }

  Status Insert(const Declaration& d, const RouteGroup* root) {
    Node* node = &tree;
    Node* wildcardParent = nullptr;
    Endpoint endpoint;
    auto segments = SplitPath(d.pattern);
    for (size_t k = 0; k < segments.size(); ++k) {
      std::string_view s = segments[k];
      // The wildcard creates no child node. Its endpoint goes into the wildcard map of the node
      // reached so far, and the rest of the path is captured under the name "*".
      if (s == "*") {
        if (k + 1 != segments.size()) return failf("route {}: wildcard must be last", d.pattern);
        endpoint.paramNames.push_back("*");
        wildcardParent = node;
        break;
      }
      // Splits "{id:\d+}" at the first colon into name and expression; without a colon the whole
      // inner text is the name. The pattern was already cut at slashes, so an expression cannot
      // contain one.
      if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        std::string_view inner = s.substr(1, s.size() - 2);
        size_t colon = inner.find(':');
        std::string name(inner.substr(0, colon));
        if (name.empty()) return failf("route {}: empty parameter name", d.pattern);
        endpoint.paramNames.push_back(name);
        if (colon == std::string_view::npos) {
          auto it = std::find_if(node->plain.begin(), node->plain.end(),
                                 [&](const Node::Plain& p) { return p.name == name; });
          if (it == node->plain.end()) {
            node->plain.push_back({name, std::make_unique<Node>()});
            // push_back may have moved the elements, so the iterator is taken again.
            it = node->plain.end() - 1;
          }
          node = it->node.get();
        } else {
          std::string expression(inner.substr(colon + 1));
          auto it = std::find_if(node->patterned.begin(), node->patterned.end(),
                                 [&](const Node::Patterned& p) {
                                   return p.name == name && p.expression == expression;
                                 });
          if (it == node->patterned.end()) {
            // Quiet keeps RE2 from logging a bad expression; the error is returned with the
            // route's pattern instead.
            auto re = std::make_unique<RE2>(expression, RE2::Quiet);
            if (!re->ok()) return failf("route {}: bad pattern: {}", d.pattern, re->error());
            node->patterned.push_back({name, expression, std::move(re), std::make_unique<Node>()});
            it = node->patterned.end() - 1;
          }
          node = it->node.get();
        }
        continue;
      }
      auto& child = node->literals[std::string(s)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }

    std::vector<const std::vector<Middleware>*> rings = Rings(d.group, root);
    // Added last, so the route's own middleware runs closest to the handler.
    rings.push_back(&d.options.middlewares);
    endpoint.handler = Compose(rings, d.handler);
    endpoint.bodyLimit = d.options.bodyLimit;
    endpoint.deferred = d.deferred;

    std::map<std::string, Endpoint>* target =
        wildcardParent ? &wildcardParent->wildcard : &node->endpoints;
    // Only the same method on the same node is a duplicate. "GET" and "*" may share a path, and
    // Pick then prefers "GET".
    if (target->count(d.method)) return failf("route {} {} declared twice", d.method, d.pattern);
    (*target)[d.method] = std::move(endpoint);
    return ok();
  }

  // Visits parents before children, which puts the root first as DeepestMount needs. A group made
  // by Group() gets no entry, but its middleware still wraps mounts created inside it.
  void AddMounts(const RouteGroup* group, const RouteGroup* root) {
    if (group == root || group->mounted_) {
      Mount m;
      for (auto s : SplitPath(group->prefix_)) m.segments.emplace_back(s);
      auto rings = Rings(group, root);
      m.notFound = Compose(rings, WriteNotFound);
      m.methodNotAllowed = Compose(rings, WriteMethodNotAllowed);
      mounts.push_back(std::move(m));
    }
    for (const auto& child : group->children_) AddMounts(child.get(), root);
  }
};

Router::Router()
    : impl_(std::make_unique<Impl>()), root_(new RouteGroup(this, nullptr, "", true)) {}
Router::~Router() = default;

void Router::Use(Middleware middleware) { root_->middlewares_.push_back(std::move(middleware)); }

Status Router::Finish() {
  if (impl_->finished) return ok();
  for (const auto& d : impl_->declarations) TRY(impl_->Insert(d, root_.get()));
  impl_->AddMounts(root_.get(), root_.get());
  // The handler keeps a raw pointer to Impl. It stays valid because Impl lives on the heap for the
  // router's lifetime and the router cannot be copied.
  const Impl* impl = impl_.get();
  Handler dispatch = [impl](Request& req, Response& res) { impl->Dispatch(req, res); };
  impl_->entry = Compose({&root_->middlewares_}, std::move(dispatch));
  impl_->finished = true;
  return ok();
}

void Router::Serve(Request& request, Response& response) const {
  if (request.routePath.empty()) request.routePath = request.path;
  impl_->entry(request, response);
}

// 0 covers both a route without its own limit and no matching route.
size_t Router::BodyLimitFor(std::string_view method, std::string_view path) const {
  Impl::Lookup lookup = impl_->FindRoute(method, path);
  return lookup.endpoint ? lookup.endpoint->bodyLimit : 0;
}

bool Router::IsDeferred(std::string_view method, std::string_view path) const {
  Impl::Lookup lookup = impl_->FindRoute(method, path);
  return lookup.endpoint && lookup.endpoint->deferred;
}

void RouteGroup::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler handler,
                        RouteOptions options) {
  router_->impl_->declarations.push_back({std::string(method), JoinPrefix(prefix_, pattern),
                                          std::move(handler), std::move(options), this});
}

void RouteGroup::Deferred(std::string_view method, std::string_view pattern, Handler handler,
                          RouteOptions options) {
  router_->impl_->declarations.push_back({std::string(method), JoinPrefix(prefix_, pattern),
                                          std::move(handler), std::move(options), this, true});
}

void RouteGroup::Upgrade(std::string_view pattern, UpgradeHandler handler, RouteOptions options) {
  // The innermost handler just stores the upgrade handler in the response, so a request refused by
  // middleware never gets one.
  Handle(
      "GET", pattern,
      [handler = std::move(handler)](Request&, Response& response) { response.upgrade = handler; },
      std::move(options));
}

RouteGroup& RouteGroup::Route(std::string_view prefix) {
  // Each group has its own heap allocation, so the returned reference and the children's parent
  // pointers stay valid while children_ grows.
  children_.push_back(std::unique_ptr<RouteGroup>(
      new RouteGroup(router_, this, JoinPrefix(prefix_, prefix), true)));
  return *children_.back();
}

RouteGroup& RouteGroup::Group() {
  children_.push_back(std::unique_ptr<RouteGroup>(new RouteGroup(router_, this, prefix_, false)));
  return *children_.back();
}

}  // namespace zorian::http
