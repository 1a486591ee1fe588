/*
 * Sends line-protocol text to an InfluxDB server as asynchronous HTTP POSTs over plain TCP and
 * keeps connections for reuse. Write builds an Exchange on the caller's thread and posts it to the
 * strand, where Impl::start gives it an idle connection or lets it resolve and connect. From there
 * send, receive and answered follow one another as completion handlers, and a failure leads
 * through finish to the same complete call that delivers the result. Handlers hold shared pointers
 * to their Exchange, which in turn holds Impl, so both outlive the writer while a request is under
 * way. The idle list and the closed flag are shared between requests and rely on the strand
 * instead of a lock.
 */
#include "core/internal/storage/influx_async_writer.h"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/internal/storage/influx_accessor.h"
#include "core/pkg/crypto/base64.h"
#include "core/pkg/httpclient/http_client.h"

namespace zorian::storage {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// An answer to a write is a status line and at most an error document.
constexpr uint64_t kAnswerLimit = 1 << 20;

// The parts of the configured URL. While usable is false the other fields may be empty or half
// filled, so start checks it before connecting.
struct Endpoint {
  bool usable = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string pathPrefix;
};

// "http://host[:port][/prefix]"; anything else cannot be reached by this
// writer.
Endpoint parseUrl(const std::string& url) {
  Endpoint out;
  constexpr std::string_view scheme = "http://";
  // The bare scheme with nothing after it is rejected here too.
  if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) return out;
  std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    // Trailing slashes go because the write path is appended directly: "/influx/" becomes
    // "/influx", and a lone "/" becomes empty.
    out.pathPrefix = rest.substr(slash);
    while (!out.pathPrefix.empty() && out.pathPrefix.back() == '/') out.pathPrefix.pop_back();
    rest.resize(slash);
  }
  if (rest.empty() || rest.find('@') != std::string::npos) return out;
  // The Host header keeps the brackets and the port as written, while host and port below are
  // split for the resolver.
  out.hostHeader = rest;
  out.port = "80";
  // An IPv6 literal contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:8086" gives host "::1" and port "8086".
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return out;
    out.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return out;
      out.port = rest.substr(close + 2);
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
    out.host = rest.substr(0, colon);
    out.port = rest.substr(colon + 1);
  } else {
    out.host = rest;
  }
  // Catches input such as "db:" or ":8086", where a colon is present but one side of it is empty.
  out.usable = !out.host.empty() && !out.port.empty();
  return out;
}

}  // namespace

class InfluxAsyncWriter::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& io, InfluxAsyncWriterOptions options)
      : options_(std::move(options)), strand_(asio::make_strand(io)) {
    endpoint_ = parseUrl(options_.url);
    target_ = endpoint_.pathPrefix + influx::WritePath(options_.database, options_.retention);
    redactedUrl_ = httpclient::RedactURL(options_.url + target_);
    if (!options_.user.empty())
      authorization_ = "Basic " + crypto::Base64Encode(options_.user + ":" + options_.password);
  }

  using Strand = asio::strand<asio::io_context::executor_type>;

  struct Exchange;

  void start(std::shared_ptr<Exchange> ex);
  void close() {
    // Requests still under way see this flag in answered and drop their connection instead of
    // adding it to the list emptied here.
    closed_ = true;
    for (auto& stream : idle_) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->close();
    }
    idle_.clear();
  }

  // The options and the endpoint, target and authorization derived from them stay unchanged after
  // construction, which lets Write read them outside the strand.
  const InfluxAsyncWriterOptions options_;
  Strand strand_;
  Endpoint endpoint_;
  std::string target_;
  std::string redactedUrl_;
  std::string authorization_;
  // Touched on the strand only.
  std::vector<std::unique_ptr<beast::tcp_stream>> idle_;
  bool closed_ = false;
  // Atomic because it is incremented on the strand but read by ConnectionsOpened from the caller's
  // thread.
  std::atomic<size_t> opened_{0};
};

// One write: its request, the connection it uses, and what is left of its
// time. Lives as long as an operation of it is under way.
struct InfluxAsyncWriter::Impl::Exchange : std::enable_shared_from_this<Exchange> {
  std::shared_ptr<Impl> impl;
  Done done;
  http::request<http::string_body> request;
  // An absolute time set once in Write, so lookup, connect, send, receive and a possible second
  // attempt share one budget.
  std::chrono::steady_clock::time_point deadline;
  std::unique_ptr<beast::tcp_stream> stream;
  bool reused = false;
  bool retried = false;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  std::optional<tcp::resolver> resolver;
  std::optional<asio::steady_timer> resolveLimit;

  void connect() {
    reused = false;
    stream = std::make_unique<beast::tcp_stream>(impl->strand_);
    resolver.emplace(impl->strand_);
    // A name lookup has no time limit of its own.
    resolveLimit.emplace(impl->strand_);
    resolveLimit->expires_at(deadline);
    resolveLimit->async_wait([self = shared_from_this()](beast::error_code ec) {
      // An error here means the timer was cancelled because the lookup ended first; without one
      // the deadline passed and the lookup is cancelled.
      if (!ec) self->resolver->cancel();
    });
    resolver->async_resolve(
        impl->endpoint_.host, impl->endpoint_.port,
        asio::bind_executor(
            impl->strand_,
            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
              self->resolveLimit->cancel();
              // A lookup cancelled by the timer reports an abort, not a timeout, so the clock
              // decides which error the caller gets.
              if (ec && std::chrono::steady_clock::now() >= self->deadline)
                return self->finish(beast::error::timeout);
              if (ec) return self->finish(ec);
              if (std::chrono::steady_clock::now() >= self->deadline)
                return self->finish(beast::error::timeout);
              self->stream->expires_at(self->deadline);
              self->stream->async_connect(
                  found, asio::bind_executor(self->impl->strand_,
                                             [self](beast::error_code ec, const tcp::endpoint&) {
                                               if (ec) return self->finish(ec);
                                               ++self->impl->opened_;
                                               self->send();
                                             }));
            }));
  }

  void send() {
    // Set again for each send because a connection taken from the idle list was parked without an
    // expiry.
    stream->expires_at(deadline);
    http::async_write(*stream, request,
                      asio::bind_executor(
                          impl->strand_, [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->againOrFinish(ec);
                            self->receive();
                          }));
  }

  void receive() {
    buffer.clear();
    // A parser handles a single message, so each attempt gets a new one.
    parser.emplace();
    parser->body_limit(kAnswerLimit);
    http::async_read(*stream, buffer, *parser,
                     asio::bind_executor(impl->strand_,
                                         [self = shared_from_this()](beast::error_code ec, size_t) {
                                           if (ec) return self->againOrFinish(ec);
                                           self->answered();
                                         }));
  }

  // A kept connection the server closed meanwhile fails before any answer:
  // the request goes once more on a fresh connection.
  void againOrFinish(beast::error_code ec) {
    // No parser means the write itself failed; a parser that got nothing means the connection
    // ended before the answer began.
    const bool nothingBack = !parser || !parser->got_some();
    // A timeout is excluded since the shared deadline leaves no time for another attempt.
    if (reused && !retried && nothingBack && ec != beast::error::timeout) {
      retried = true;
      stream.reset();
      return connect();
    }
    finish(ec);
  }

  void answered() {
    auto answer = parser->release();
    httpclient::Response res;
    res.statusCode = static_cast<int>(answer.result_int());
    const beast::string_view reason = answer.reason();
    // Servers may omit the reason phrase; the standard one is then filled in, so a bare 204 still
    // reads "204 No Content".
    res.status = std::to_string(res.statusCode) + " " +
                 std::string(reason.empty() ? http::obsolete_reason(answer.result()) : reason);
    res.body = std::move(answer.body());
    // A connection is parked only if the answer allows keep-alive, the writer still exists and the
    // list has room; otherwise the reset below closes it.
    if (answer.keep_alive() && !impl->closed_ &&
        impl->idle_.size() < impl->options_.keptConnections) {
      stream->expires_never();
      impl->idle_.push_back(std::move(stream));
    }
    stream.reset();
    complete(influx::WriteAnswer(res));
  }

  void finish(beast::error_code ec) {
    // After an error the state of the connection is unknown, so it is closed and never returns to
    // the idle list.
    stream.reset();
    std::string message;
    if (ec == beast::error::timeout) {
      message = fmt::format("POST {}: timed out after {} ms", impl->redactedUrl_,
                            impl->options_.requestTimeout.count());
      return complete({WriteOutcome::Unavailable,
                       Error::withCauses(std::move(message), {httpclient::ErrTimeout})});
    }
    message = fmt::format("POST {}: {}", impl->redactedUrl_, ec.message());
    complete({WriteOutcome::Unavailable, Error(std::move(message))});
  }

  void complete(WriteAttempt attempt) {
    // Moved to a local so that the callback and whatever it captured are released when this call
    // ends, not when the last handler lets go of the exchange.
    Done call = std::move(done);
    if (call) call(std::move(attempt));
  }
};

void InfluxAsyncWriter::Impl::start(std::shared_ptr<Exchange> ex) {
  if (!endpoint_.usable) {
    return ex->complete({WriteOutcome::Unavailable,
                         errorf("POST {}: not an http:// address of a server", redactedUrl_)});
  }
  // The deadline runs from the call to Write, so time spent waiting for the strand can already
  // have used it up.
  if (std::chrono::steady_clock::now() >= ex->deadline) return ex->finish(beast::error::timeout);
  if (!idle_.empty()) {
    // Takes the connection parked last, the one that has been idle for the shortest time.
    ex->stream = std::move(idle_.back());
    idle_.pop_back();
    ex->reused = true;
    return ex->send();
  }
  ex->connect();
}

InfluxAsyncWriter::InfluxAsyncWriter(asio::io_context& io, InfluxAsyncWriterOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {}

InfluxAsyncWriter::~InfluxAsyncWriter() {
  // The idle list may be touched only on the strand, so closing is posted there; the captured
  // pointer keeps Impl alive until it has run.
  asio::post(impl_->strand_, [impl = impl_] { impl->close(); });
}

void InfluxAsyncWriter::Write(std::string lines, Done done) {
  auto ex = std::make_shared<Impl::Exchange>();
  ex->impl = impl_;
  ex->done = std::move(done);
  ex->deadline = std::chrono::steady_clock::now() + impl_->options_.requestTimeout;
  auto& req = ex->request;
  req.method(http::verb::post);
  req.target(impl_->target_);
  req.version(11);
  req.set(http::field::host, impl_->endpoint_.hostHeader);
  req.set(http::field::content_type, "text/plain; charset=utf-8");
  if (!impl_->authorization_.empty()) req.set(http::field::authorization, impl_->authorization_);
  req.keep_alive(true);
  req.body() = std::move(lines);
  // Derives Content-Length from the body, so it has to follow the assignment of the lines.
  req.prepare_payload();
  // Posting never runs the handler inside this call, so even an immediate failure such as an
  // unusable URL reaches done later, from the io_context.
  asio::post(impl_->strand_, [ex] { ex->impl->start(ex); });
}

size_t InfluxAsyncWriter::ConnectionsOpened() const { return impl_->opened_.load(); }

}  // namespace zorian::storage
