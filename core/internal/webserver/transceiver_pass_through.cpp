/*
 * Forwards requests for the transceiver daemons to the daemon's own HTTP API and copies the answer
 * back. TransceiverPassThrough builds one ReverseProxy per daemon, all sharing one loopback
 * client, and returns a handler that picks the proxy by a path parameter. Serve then rewrites the
 * path, filters the headers, makes the call and filters the answer's headers in turn. It is const
 * and keeps all state of a request in locals, so a proxy carries nothing over from one request to
 * the next.
 */
#include "core/internal/webserver/transceiver_pass_through.h"

#include <fmt/format.h>

#include <vector>

#include "core/pkg/httpserver/router.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/strings.h"

namespace zorian::webserver {
namespace {

// Headers that belong to one connection and never cross a proxy.
const std::vector<std::string_view> kHopByHop = {"Connection",
                                                 "Proxy-Connection",
                                                 "Keep-Alive",
                                                 "Proxy-Authenticate",
                                                 "Proxy-Authorization",
                                                 "Te",
                                                 "Trailer",
                                                 "Transfer-Encoding",
                                                 "Upgrade"};

// The second list must come from the same message as the name: the request and the answer each
// have their own Connection header.
bool IsHopByHop(std::string_view name, const std::vector<std::string>& named) {
  for (auto h : kHopByHop)
    if (http::EqualsIgnoreCase(name, h)) return true;
  for (const auto& h : named)
    if (http::EqualsIgnoreCase(name, h)) return true;
  return false;
}

// Field names listed in a Connection header are hop-by-hop too.
std::vector<std::string> ConnectionNamed(const http::Headers& headers) {
  std::vector<std::string> named;
  for (const auto& [name, value] : headers.Entries()) {
    if (!http::EqualsIgnoreCase(name, "Connection")) continue;
    size_t start = 0;
    // Runs while start equals the size too, so an empty value or a trailing comma gives one empty
    // token, which is skipped. "close, X-Foo," yields "close" and "X-Foo"; then start is 13, the
    // size, no comma is found and the loop ends.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string token(
          utils::Trim(std::string_view(value).substr(
                          start, comma == std::string::npos ? std::string::npos : comma - start),
                      " "));
      if (!token.empty()) named.push_back(token);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return named;
}

}  // namespace

// An empty second part still gets a slash: "/api/v1" and "" give "/api/v1/". With "/lines" the two
// are joined as they are, and "/api/v1/" with "/lines" loses one slash.
std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

ReverseProxy::ReverseProxy(std::string name, std::string prefix, uint16_t port,
                           std::shared_ptr<loopback::Client> client, PassThroughOptions options)
    : name_(std::move(name)),
      prefix_(std::move(prefix)),
      port_(port),
      client_(std::move(client)),
      options_(std::move(options)) {}

void ReverseProxy::Serve(http::Request& request, http::Response& response) const {
  std::string_view rest = request.path;
  // "/api/v1/transceiver/rs485/lines" becomes "/lines" here and "/api/v1/lines" below. A path
  // without the prefix is kept whole. rest is a view into request.path, which must stay unchanged
  // until the target is built.
  if (rest.substr(0, prefix_.size()) == prefix_) rest.remove_prefix(prefix_.size());

  loopback::Request out;
  out.method = request.method;
  out.host = options_.daemonAddress;
  out.port = port_;
  out.target = SingleJoiningSlash("/api/v1", rest);
  if (!request.query.empty()) out.target += "?" + request.query;
  out.timeout = options_.timeout;
  out.maxResponseBytes = options_.maxAnswerBytes;
  const std::string host = fmt::format("localhost:{}", port_);

  // Collected before the loop, because a Connection header may come after the fields it names.
  auto named = ConnectionNamed(request.headers);
  std::string forwardedFor;
  for (const auto& [name, value] : request.headers.Entries()) {
    if (IsHopByHop(name, named)) continue;
    // The token is the core's business; the daemons' APIs never see it.
    if (http::EqualsIgnoreCase(name, "Authorization")) continue;
    // Host is set after the loop to the daemon's name and port, and the body travels in out.body
    // without the caller's length field.
    if (http::EqualsIgnoreCase(name, "Host") || http::EqualsIgnoreCase(name, "Content-Length"))
      continue;
    if (http::EqualsIgnoreCase(name, "X-Forwarded-For")) {
      // Several fields are folded into one list and the peer is added last: "a" and "b" from peer
      // "c" give "a, b, c".
      forwardedFor += (forwardedFor.empty() ? "" : ", ") + value;
      continue;
    }
    out.headers.Add(name, value);
  }
  out.headers.Set("Host", host);
  forwardedFor += (forwardedFor.empty() ? "" : ", ") + request.peerAddress;
  out.headers.Set("X-Forwarded-For", forwardedFor);
  out.body = request.body;

  log::Debugf("reverse proxy {}: {}", name_, fmt::format("http://{}{}", host, out.target));

  auto answer = client_->Do(out);
  if (!answer) {
    log::Errorf("http: proxy error: {}", answer.error().message());
    response.status = 502;
    // Only the status and the body change here; headers already set on the response stay.
    response.body.clear();
    return;
  }
  auto answerNamed = ConnectionNamed(answer->headers);
  // The daemon's headers replace ours (the JSON content type set for every
  // answer, for one); cross-origin headers of ours stay.
  std::vector<std::string> replaced;
  for (const auto& [name, value] : answer->headers.Entries()) {
    if (IsHopByHop(name, answerNamed) || http::EqualsIgnoreCase(name, "Content-Length")) continue;
    // Our field is deleted only at the first occurrence of a name. If the daemon sends Set-Cookie
    // twice, the first removes ours and both are added; a second delete would lose the first.
    bool seen = false;
    for (const auto& r : replaced) seen = seen || http::EqualsIgnoreCase(r, name);
    if (!seen) {
      response.headers.Del(name);
      replaced.push_back(name);
    }
    response.headers.Add(name, value);
  }
  response.status = answer->status;
  response.body = std::move(answer->body);
}

http::Handler TransceiverPassThrough(TransceiverPorts ports,
                                     std::shared_ptr<loopback::Client> client,
                                     PassThroughOptions options) {
  auto rs485 = std::make_shared<ReverseProxy>("RS485", "/api/v1/transceiver/rs485", ports.rs485,
                                              client, options);
  auto tcp =
      std::make_shared<ReverseProxy>("TCP", "/api/v1/transceiver/tcp", ports.tcp, client, options);
  auto dali = std::make_shared<ReverseProxy>("DALI", "/api/v1/transceiver/dali", ports.dali, client,
                                             options);
  // The handler's captured pointers keep the proxies alive for as long as the handler or a copy of
  // it exists. The type is compared exactly, in lower case.
  return [rs485, tcp, dali](http::Request& request, http::Response& response) {
    const std::string type = request.PathParam("interfaceType");
    if (type == "rs485") return rs485->Serve(request, response);
    if (type == "tcp") return tcp->Serve(request, response);
    if (type == "dali") return dali->Serve(request, response);
    // No daemon of that name: say so rather than an empty success.
    http::WriteNotFound(request, response);
  };
}

}  // namespace zorian::webserver
