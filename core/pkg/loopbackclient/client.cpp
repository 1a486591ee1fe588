/*
 * Performs one blocking HTTP/1.1 exchange per Do call, and splits http addresses into host, port
 * and target. Do sets up a private io_context and a chain of callbacks (resolve, connect, write,
 * read) in which a step starts the next only on success; io.run() drives them on the calling
 * thread and returns when nothing is pending. The callbacks share failure, stage and cancelled,
 * which Do then turns into a result. A CancelToken lets another thread break in by posting work
 * onto that io_context.
 */
#include "core/pkg/loopbackclient/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>

#include "core/pkg/httpstatus/status_text.h"

namespace zorian::loopback {

const Error ErrCancelled("context canceled");
const Error ErrTimeout("context deadline exceeded");

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
}  // namespace

void CancelToken::Cancel() {
  // Called under the lock so that the request cannot end (Unregister) and
  // free what the callback touches while it runs; the callback only posts.
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (onCancel_) onCancel_();
  onCancel_ = nullptr;
}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// The test and the store share one lock, so a Cancel is either seen here or finds the callback;
// none is lost in between. The token has one slot: a second registration replaces the first.
bool CancelToken::Register(std::function<void()> onCancel) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  onCancel_ = std::move(onCancel);
  return true;
}

// Waits for a Cancel in progress, so once this returns the callback is neither running nor able to
// start.
void CancelToken::Unregister() {
  std::lock_guard lock(mutex_);
  onCancel_ = nullptr;
}

class ClientImpl : public Client {
 public:
  Result<Response> Do(const Request& request, CancelToken* cancel) override {
    const std::string where = fmt::format("{} http://{}:{}{}", request.method,
                                          HostText(request.host), request.port, request.target);
    asio::io_context io;
    beast::tcp_stream stream(io);
    tcp::resolver resolver(io);
    bool cancelled = false;
    // The posted part runs inside io.run() on the request's own thread, so it touches resolver and
    // stream without a lock. A token cancelled beforehand ends the request before any network
    // work.
    if (cancel && !cancel->Register([&io, &stream, &resolver, &cancelled] {
          asio::post(io, [&] {
            cancelled = true;
            resolver.cancel();
            beast::error_code ignored;
            stream.socket().cancel(ignored);
            stream.close();
          });
        }))
      return fail(wrap(ErrCancelled, where));
    // Declared after io, stream and resolver, so it is destroyed before them on every return path
    // and Cancel can no longer reach them.
    struct Unregister {
      CancelToken* token;
      ~Unregister() {
        if (token) token->Unregister();
      }
    } unregister{cancel};

    auto verb = bhttp::string_to_verb(request.method);
    bhttp::request<bhttp::string_body> out;
    if (verb == bhttp::verb::unknown)
      out.method_string(request.method);
    else
      out.method(verb);
    out.target(request.target);
    out.version(11);
    for (const auto& [name, value] : request.headers.Entries()) out.insert(name, value);
    if (!request.headers.Has("Host"))
      out.set(bhttp::field::host, fmt::format("{}:{}", HostText(request.host), request.port));
    out.body() = request.body;
    // An empty POST, PUT or PATCH still announces Content-Length: 0; an empty GET sends no length.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH")
      out.content_length(request.body.size());

    beast::error_code failure;
    // Moved on by the callbacks, so that an error can name the step it came from.
    const char* stage = "dial";
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(request.maxResponseBytes);
    parser.header_limit(64 * 1024);
    // The answer to HEAD announces a body length but carries no body.
    if (request.method == "HEAD") parser.skip(true);
    beast::flat_buffer buffer;

    // The whole exchange runs under one deadline on this thread.
    stream.expires_after(request.timeout);
    // The stream's deadline does not cover name resolution, so a timer of the same length cancels
    // the resolver.
    asio::steady_timer resolveTimer(io);
    resolveTimer.expires_after(request.timeout);
    resolveTimer.async_wait([&](beast::error_code ec) {
      if (!ec) resolver.cancel();
    });
    resolver.async_resolve(
        request.host, std::to_string(request.port),
        [&](beast::error_code ec, tcp::resolver::results_type results) {
          // Without this, io.run() would wait out the rest of the timeout.
          resolveTimer.cancel();
          if (ec) {
            // The timer and a Cancel both abort the resolver with the same code; cancelled tells
            // them apart, so only the timer's abort becomes a timeout.
            failure =
                ec == asio::error::operation_aborted && !cancelled ? beast::error::timeout : ec;
            return;
          }
          stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
            if (ec) {
              failure = ec;
              return;
            }
            stage = "write";
            bhttp::async_write(stream, out, [&](beast::error_code ec, size_t) {
              if (ec) {
                failure = ec;
                return;
              }
              stage = "read";
              bhttp::async_read(stream, buffer, parser, [&](beast::error_code ec, size_t) {
                if (ec) failure = ec;
              });
            });
          });
        });
    io.run();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

    // Checked first because a cancellation may also leave an abort error in failure.
    if (cancelled) return fail(wrap(ErrCancelled, where));
    if (failure == beast::error::timeout) return fail(wrap(ErrTimeout, where));
    if (failure) {
      if (std::string_view(stage) == "dial")
        return failf("{}: dial tcp {}:{}: {}", where, HostText(request.host), request.port,
                     failure.message());
      return failf("{}: {}: {}", where, stage, failure.message());
    }
    auto& in = parser.get();
    Response response;
    response.status = static_cast<int>(in.result_int());
    // Beast reads a missing reason phrase as a text of its own ("<unknown-status>"
    // for a code it does not know); the answer gets the standard phrase, or none.
    std::string_view reason(in.reason().data(), in.reason().size());
    if (reason == bhttp::obsolete_reason(in.result())) reason = StatusText(response.status);
    response.reason = std::string(reason);
    for (const auto& field : in)
      response.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                           std::string_view(field.value().data(), field.value().size()));
    response.body = std::move(in.body());
    return response;
  }

 private:
  // Brackets an IPv6 literal so that its colons are not read as the port separator: "::1" becomes
  // "[::1]".
  static std::string HostText(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }
};

std::unique_ptr<Client> NewClient() { return std::make_unique<ClientImpl>(); }

Result<ParsedUrl> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme)
    return failf("unsupported protocol scheme in {}", url);
  url.remove_prefix(scheme.size());
  size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  ParsedUrl parsed;
  parsed.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!parsed.target.empty() && parsed.target.front() == '?') parsed.target.insert(0, "/");
  // Only the part before the first slash or question mark is searched, so an '@' in the path or
  // query is allowed.
  if (authority.find('@') != std::string_view::npos)
    return fail("credentials in the address are not accepted");
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return failf("invalid address {}", authority);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return failf("invalid address {}", authority);
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return failf("no host in {}", authority);
  parsed.host = std::string(host);
  // With no port, or a bare trailing colon, parsed.port keeps its default.
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // "80x" stops short of the end, and "70000" parses but fails the range check, which also makes
    // the narrowing to 16 bits lossless.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return failf("invalid port {}", port);
    parsed.port = static_cast<uint16_t>(value);
  }
  return parsed;
}

}  // namespace zorian::loopback
