/*
 * Builds the layers that wrap a server's request handlers. Each factory returns a function that
 * takes the next handler and gives back a new one; a layer either passes the request on or answers
 * it itself and ends the chain there. Layers share data through the Request and Response: the
 * slash stripper rewrites routePath, which the path guard reads, and the token check stores
 * userName, without which the admin check refuses, so the token check must sit outside it. The
 * recovery layer belongs outside the request logger, which logs a fault as 500 and lets the
 * exception travel on.
 */
#include "core/pkg/httpserver/middleware.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/strings.h"

namespace zorian::http {
namespace {

// N separators give N + 1 parts, empty ones included: "a,,b" gives "a", "", "b", and an empty text
// gives one empty part. The token check relies on this to notice doubled or trailing spaces. The
// parts are views into `text`, which has to outlive them.
std::vector<std::string_view> SplitEvery(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view Trim(std::string_view s) { return utils::Trim(s, utils::kHttpSpace); }

bool OneOf(std::string_view value, const std::vector<std::string_view>& allowed) {
  for (auto a : allowed)
    if (EqualsIgnoreCase(value, a)) return true;
  return false;
}

const std::vector<std::string_view> kCorsMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
// Origin is always allowed as a request header.
const std::vector<std::string_view> kCorsHeaders = {"Accept",       "Authorization", "Content-Type",
                                                    "X-CSRF-Token", "Cache-Control", "Origin"};

// The status is set before the body is built, so a failed serialisation still answers 401, only
// without the JSON text.
void WriteInvalidAuthHeader(Response& response) {
  response.WriteStatus(401);
  nlohmann::ordered_json body;
  body["error"] = "invalid auth header";
  auto text = json::Write(body);
  if (!text) {
    log::Debugf("error while generating auth response: {}", text.error().message());
    return;
  }
  if (text->empty() || text->back() != '\n') text->push_back('\n');
  response.Write(*text);
}

// The unit follows the size: 999 ns stays "999ns", 1500 ns becomes "1.5µs" and 1234567 ns becomes
// "1.235ms", rounded to four significant digits.
std::string FormatDuration(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3g}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.4g}ms", ns / 1e6);
  return fmt::format("{:.4g}s", ns / 1e9);
}

}  // namespace

Middleware Recoverer(std::string body) {
  return [body](Handler next) -> Handler {
    return [body, next](Request& request, Response& response) {
      std::string fault;
      try {
        next(request, response);
        return;
      } catch (const std::exception& e) {
        fault = e.what();
      } catch (...) {
        fault = "unknown exception";
      }
      log::Errorf("panic: {} [recovered] {} {}", fault, request.method, request.target);
      // The answer is still in memory, so a half-written one is replaced
      // whole: the client never sees a partial body under a success status.
      response.status = 500;
      response.body = body;
      response.pieces.clear();
      // A fault after the handler asked for an upgrade or a deferred answer has to end as a plain,
      // immediate 500, so both are withdrawn.
      response.upgrade = nullptr;
      response.deferred = false;
      response.headers.Del("Content-Disposition");
    };
  };
}

Middleware StripSlashes() {
  return [](Handler next) -> Handler {
    return [next](Request& request, Response& response) {
      std::string& path = request.routePath;
      // An unset routePath starts as a copy of path, and only that copy is shortened. "/a/"
      // becomes "/a", "/a//" becomes "/a/", and the size test keeps "/" from becoming empty.
      if (path.empty()) path = request.path;
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      next(request, response);
    };
  };
}

Middleware SetJSONHeaders() {
  return [](Handler next) -> Handler {
    return [next](Request& request, Response& response) {
      // Set before the next layer runs, so a handler can still replace the type.
      if (!response.headers.Has("Content-Type"))
        response.headers.Set("Content-Type", "application/json");
      response.headers.Set("Accept", "application/json");
      next(request, response);
    };
  };
}

RequestLogSink RouterLogSink() {
  return [](std::string_view line) { log::Debug(line, {{"module", "router"}}); };
}

Middleware RequestLogger(RequestLogSink sink) {
  return [sink](Handler next) -> Handler {
    return [sink, next](Request& request, Response& response) {
      auto start = std::chrono::steady_clock::now();
      // Logged also when a later layer throws; the recovery layer outside
      // this one turns that into 500.
      struct Finish {
        // The references hold only until the enclosing handler returns. The sink must not throw:
        // destructors are noexcept by default, so an escaping exception would call std::terminate.
        const RequestLogSink& sink;
        Request& request;
        Response& response;
        std::chrono::steady_clock::time_point start;
        ~Finish() {
          // While `next` is unwinding, the recovery layer has not replaced the answer yet, so 500
          // is logged without reading response.status.
          const bool failed = std::uncaught_exceptions() > 0;
          // The callback outlives this object, hence its own copies of the sink, the finished head
          // text and the start time. The logged duration then runs until the answer is complete.
          if (!failed && response.deferred && response.responder) {
            // Logged when the answer is complete; the request is copied, as
            // the chain's copy is gone by then.
            response.responder->WhenAnswered(
                [sink = sink, line = Head(request), start = start](const Response& answered) {
                  sink(Line(line, answered.status, answered.BodySize(), start));
                });
            return;
          }
          sink(Line(Head(request), failed ? 500 : response.status, response.BodySize(), start));
        }
        static std::string Head(const Request& r) {
          return fmt::format("\"{} http://{}{} {}\" from {}", r.method, r.headers.Value("Host"),
                             r.target, r.protocol, r.PeerEndpoint());
        }
        static std::string Line(const std::string& head, int status, size_t bytes,
                                std::chrono::steady_clock::time_point start) {
          // A status still at 0 is logged as 200.
          return fmt::format("{} - {} {}B in {}", head, status == 0 ? 200 : status, bytes,
                             FormatDuration(std::chrono::steady_clock::now() - start));
        }
      } finish{sink, request, response, start};
      next(request, response);
    };
  };
}

Middleware Cors() {
  return [](Handler next) -> Handler {
    return [next](Request& request, Response& response) {
      auto origin = request.headers.Get("Origin");
      bool preflight =
          request.method == "OPTIONS" && request.headers.Has("Access-Control-Request-Method");
      if (preflight) {
        response.headers.Add("Vary", "Origin");
        response.headers.Add("Vary", "Access-Control-Request-Method");
        response.headers.Add("Vary", "Access-Control-Request-Headers");
        std::string method = request.headers.Value("Access-Control-Request-Method");
        // Kept in a named string because the header names split from it below are views into it.
        std::string requested = request.headers.Value("Access-Control-Request-Headers");
        // A refused preflight still gets 200; the absent Access-Control-Allow-Origin is what makes
        // the browser block the call.
        bool allowed = origin && !origin->empty() && OneOf(method, kCorsMethods);
        std::string allowHeaders;
        if (allowed && !Trim(requested).empty()) {
          // One unknown name refuses the whole preflight, and the list collected so far is
          // dropped. Accepted names keep the caller's spelling, and empty items are skipped:
          // "authorization,,content-type" is answered as "authorization, content-type".
          for (auto h : SplitEvery(requested, ',')) {
            h = Trim(h);
            if (h.empty()) continue;
            if (!OneOf(h, kCorsHeaders)) {
              allowed = false;
              break;
            }
            if (!allowHeaders.empty()) allowHeaders += ", ";
            allowHeaders += h;
          }
        }
        if (allowed) {
          response.headers.Set("Access-Control-Allow-Origin", "*");
          response.headers.Set("Access-Control-Allow-Methods", utils::Upper(method));
          if (!allowHeaders.empty())
            response.headers.Set("Access-Control-Allow-Headers", allowHeaders);
          response.headers.Set("Access-Control-Max-Age", "300");
        }
        response.WriteStatus(200);
        return;
      }
      response.headers.Add("Vary", "Origin");
      // A request with another method is still routed; it only goes without these headers.
      if (origin && !origin->empty() && OneOf(request.method, kCorsMethods)) {
        response.headers.Set("Access-Control-Allow-Origin", "*");
        response.headers.Set("Access-Control-Expose-Headers", "Link, Content-Disposition");
      }
      next(request, response);
    };
  };
}

Middleware LoopbackOnly() {
  return [](Handler next) -> Handler {
    return [next](Request& request, Response& response) {
      if (!IsLoopbackAddress(request.peerAddress)) {
        response.WriteStatus(403);
        return;
      }
      next(request, response);
    };
  };
}

namespace {

// Splits before decoding, so an escaped slash stays inside its segment. "/%63om/v1" gives {"com",
// "v1"}, "/com/v1/" gives {"com", "v1", ""}, and "/" gives nothing. A segment that cannot be
// decoded is kept as it came.
std::vector<std::string> DecodedSegments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  for (auto segment : SplitEvery(path, '/'))
    out.push_back(PercentDecode(segment).value_or(std::string(segment)));
  return out;
}

}  // namespace

Middleware LoopbackOnlyUnder(std::string prefix) {
  // Decoded once for all requests. The prefix should have no trailing slash: "/com/v1/" would add
  // an empty third segment, which "/com/v1/health" does not match.
  auto guarded = DecodedSegments(prefix);
  return [guarded](Handler next) -> Handler {
    return [guarded, next](Request& request, Response& response) {
      auto segments = DecodedSegments(request.routePath.empty() ? request.path : request.routePath);
      // Whole segments are compared, so "/com/v10" is not under "/com/v1". The size test must come
      // first, as std::equal would otherwise read past a shorter path.
      bool under = segments.size() >= guarded.size() &&
                   std::equal(guarded.begin(), guarded.end(), segments.begin());
      if (under && !IsLoopbackAddress(request.peerAddress)) {
        response.WriteStatus(403);
        return;
      }
      next(request, response);
    };
  };
}

Middleware VerifyJWTTokenFactory(std::shared_ptr<TokenVerifier> verifier) {
  return [verifier](Handler next) -> Handler {
    return [verifier, next](Request& request, Response& response) {
      std::string header = request.headers.Value("Authorization");
      if (header.empty()) return WriteInvalidAuthHeader(response);
      auto parts = SplitEvery(header, ' ');
      // "Bearer  x" and "Bearer x " split into three parts and fail here. "Bearer " splits into
      // two, the second empty, and is left to the verifier.
      if (parts.size() != 2 || parts[0] != "Bearer") return WriteInvalidAuthHeader(response);
      TokenCheck check = verifier->VerifyToken(parts[1]);
      if (!check.valid) return WriteInvalidAuthHeader(response);
      request.userName = check.userName;
      next(request, response);
    };
  };
}

Middleware RequireAdmin(std::shared_ptr<AdminChecker> checker) {
  return [checker](Handler next) -> Handler {
    return [checker, next](Request& request, Response& response) {
      if (request.userName.empty()) return WriteError(response, 403, Error("admin role required"));
      auto admin = checker->IsAdmin(request.userName);
      // A lookup that fails is refused like a missing role, but with the lookup's own error text.
      if (!admin) return WriteError(response, 403, admin.error());
      if (!*admin) return WriteError(response, 403, Error("admin role required"));
      next(request, response);
    };
  };
}

}  // namespace zorian::http
