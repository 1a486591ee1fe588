#include "core/pkg/httpserver/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pkg/httpserver/connection_admission.h"
#include "core/pkg/httpserver/upgrade_context.h"
#include "core/pkg/httpserver/wire_messages.h"
#include "core/pkg/httpserver/worker_pool.h"
#include "core/pkg/logger/logger.h"

namespace zorian::http {

const Error ErrShutdownDeadline("context deadline exceeded");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using BeastRequest = WireRequest;

using Clock = std::chrono::steady_clock;

// How long a connection answered before its request body was read keeps
// reading (and dropping) what the peer still sends.
constexpr std::chrono::seconds kLinger{2};

struct Peer {
  std::string address;
  uint16_t port = 0;
};

// IPv4 peers of a dual-stack listener are named in their IPv4 form, so that
// one host has one name whichever way it connects.
Peer PeerOf(const tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return {address.to_string(), endpoint.port()};
}

// What the connections share with the server; outlives the server object
// while abandoned requests still run.
struct State {
  State(ServerOptions o, std::shared_ptr<Router> r)
      : options(std::move(o)),
        router(std::move(r)),
        workers(std::chrono::seconds(30), options.maxWorkers),
        admission({options.maxConnections, options.maxConnectionsPerPeer, options.loopbackExempt}) {
  }

  const ServerOptions options;
  const std::shared_ptr<Router> router;
  WorkerPool workers;
  ConnectionAdmission admission;

  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  bool stopping = false;
  size_t busy = 0;
  // Closers of connections waiting for their next request.
  std::list<std::function<void()>> idleClosers;
};

// A deferred request while its answer is awaited: shared by the connection
// and the request's responder. `request` and `response` are touched on the
// connection's strand only; whoever claims first answers.
struct PendingAnswer {
  Request request;
  Response response;
  std::vector<std::function<void(const Response&)>> hooks;
  std::atomic<bool> claimed{false};

  bool Claim() { return !claimed.exchange(true); }
};

// Runs `serve`, which fills `response`; an exception it lets through (a
// server without a recovery layer) becomes 500, and the connection keeps
// serving.
template <typename Serve>
void Guarded(const Request& request, Response& response, Serve&& serve) {
  try {
    serve();
    return;
  } catch (const std::exception& e) {
    log::Errorf("panic: {} [recovered] {} {}", e.what(), request.method, request.target);
  } catch (...) {
    log::Errorf("panic: unknown exception [recovered] {} {}", request.method, request.target);
  }
  response = Response{};
  response.status = 500;
}

// Runs the router's chain, guarded.
void ServeGuarded(const Router& router, Request& request, Response& response) {
  Guarded(request, response, [&] { router.Serve(request, response); });
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `admitted`: the connection holds a slot of the admission, given back
  // when it ends.
  Connection(tcp::socket socket, Peer peer, bool admitted, std::shared_ptr<State> state,
             std::weak_ptr<asio::io_context> io)
      : stream_(std::move(socket)),
        answerDue_(stream_.get_executor()),
        state_(std::move(state)),
        io_(std::move(io)),
        peerAddress_(std::move(peer.address)),
        peerPort_(peer.port),
        admitted_(admitted) {}

  ~Connection() {
    if (admitted_) state_->admission.Release(peerAddress_);
  }

  // The first request's head is due within the header limit of the accept.
  void Start() { AwaitRequest(Clock::now() + state_->options.headerTimeout); }
  void Refuse() { WriteSimple(503, ""); }
  asio::any_io_executor Executor() { return stream_.get_executor(); }
  State& Shared() { return *state_; }

  // The answer of a deferred request, on the strand: `fill` completes it.
  void FinishDeferred(const std::shared_ptr<PendingAnswer>& pending,
                      const std::function<void(Response&)>& fill) {
    answerDue_.cancel();
    Guarded(pending->request, pending->response, [&] { fill(pending->response); });
    SendPending(pending);
  }

 private:
  // After an answer: a kept-alive connection waits for the first byte of its
  // next request under the idle limit; the header limit starts with it.
  void AwaitNextRequest() {
    if (buffer_.size() > 0) return ReadHeader(Clock::now() + state_->options.headerTimeout);
    AwaitRequest(std::nullopt);
  }

  // Waits for a request's first byte, listed as idle meanwhile (a graceful
  // stop closes idle connections at once). `headDue`: the head's deadline
  // when it is already running, otherwise the idle limit applies.
  void AwaitRequest(std::optional<Clock::time_point> headDue) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return Close();
      auto weak = weak_from_this();
      idleEntry_ = state_->idleClosers.insert(state_->idleClosers.end(), [weak] {
        if (auto self = weak.lock())
          asio::post(self->stream_.get_executor(), [self] { self->Close(); });
      });
      idleListed_ = true;
    }
    if (headDue)
      stream_.expires_at(*headDue);
    else
      stream_.expires_after(state_->options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this(), headDue](
                                                       beast::error_code ec, size_t n) {
      self->Unlist();
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadHeader(headDue.value_or(Clock::now() + self->state_->options.headerTimeout));
    });
  }

  void Unlist() {
    std::lock_guard lock(state_->mutex);
    if (idleListed_) state_->idleClosers.erase(idleEntry_);
    idleListed_ = false;
  }

  // The whole head by `due`, however it trickles in.
  void ReadHeader(Clock::time_point due) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_->options.headerLimit));
    parser_->body_limit(state_->options.defaultBodyLimit);
    stream_.expires_at(due);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return RefuseRead(ec);
    auto& header = parser_->get();
    size_t limit = BodyLimitOf(*state_->router, state_->options, header.method_string(),
                               std::string_view(header.target().data(), header.target().size()));
    parser_->body_limit(limit);
    if (auto length = parser_->content_length(); length && *length > limit) {
      return WriteSimple(413, "http: request body too large\n", false, true);
    }
    if (limit > state_->options.memoryBudget && !parser_->is_done()) {
      auto length = parser_->content_length();
      if (!length || *length > state_->options.memoryBudget) {
        if (!SpillBody(limit)) return WriteSimple(500, "");
      }
    }
    if (bhttp::token_list(header[bhttp::field::expect]).exists("100-continue") &&
        !parser_->is_done()) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                       header.version());
      stream_.expires_after(state_->options.writeTimeout);
      return bhttp::async_write(stream_, *cont,
                                [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                                  if (ec) return self->Close();
                                  self->ReadBody();
                                });
    }
    ReadBody();
  }

  // Moves the body of this request to an unlinked temporary file.
  bool SpillBody(size_t limit) {
    std::error_code fsError;
    std::string dir = state_->options.spillDirectory;
    if (dir.empty()) dir = std::filesystem::temp_directory_path(fsError).string();
    std::string path = dir + "/zorian-body-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) {
      log::Error("error creating a request body file", {{"error", std::strerror(errno)}});
      return false;
    }
    ::close(fd);
    fileParser_.emplace(std::move(*parser_));
    parser_.reset();
    fileParser_->body_limit(limit);
    beast::error_code ec;
    fileParser_->get().body().open(path.c_str(), beast::file_mode::write, ec);
    ::unlink(path.c_str());
    if (ec) {
      log::Error("error opening a request body file", {{"error", ec.message()}});
      fileParser_.reset();
      return false;
    }
    return true;
  }

  // The body arrives piece by piece, each piece under the idle limit: a
  // body may take as long as it needs while it keeps coming; the size caps
  // of the parser bound it.
  void ReadBody() {
    bool done = fileParser_ ? fileParser_->is_done() : parser_->is_done();
    if (done) return OnRequest();
    stream_.expires_after(state_->options.bodyIdleTimeout);
    auto next = [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->fileParser_.reset();
        return self->RefuseRead(ec);
      }
      self->ReadBody();
    };
    if (fileParser_) {
      fileParser_->eager(true);
      return bhttp::async_read_some(stream_, buffer_, *fileParser_, std::move(next));
    }
    parser_->eager(true);
    bhttp::async_read_some(stream_, buffer_, *parser_, std::move(next));
  }

  // A request that could not be read whole: answer what can be answered,
  // then close (the rest of the stream cannot be trusted).
  void RefuseRead(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset)
      return Close();
    if (ec == bhttp::error::body_limit)
      return WriteSimple(413, "http: request body too large\n", false, true);
    if (ec == bhttp::error::header_limit)
      return WriteSimple(431, "431 Request Header Fields Too Large");
    return WriteSimple(400, "400 Bad Request");
  }

  void OnRequest() {
    std::shared_ptr<const BodyFile> bodyFile;
    if (fileParser_) {
      auto& spilled = fileParser_->get();
      beastRequest_ = BeastRequest(spilled.base());
      beast::error_code sizeError;
      uint64_t size = spilled.body().file().size(sizeError);
      int fd = sizeError ? -1 : ::dup(spilled.body().file().native_handle());
      fileParser_.reset();
      if (fd < 0) return WriteSimple(500, "");
      bodyFile = std::make_shared<BodyFile>(fd, size);
    } else {
      beastRequest_ = parser_->release();
      parser_.reset();
    }
    {
      std::lock_guard lock(state_->mutex);
      ++state_->busy;
    }
    stream_.expires_never();

    auto request = std::make_shared<Request>(
        ToRequest(beastRequest_, std::move(bodyFile), peerAddress_, peerPort_));
    if (state_->router->IsDeferred(request->method, request->path))
      return ServeHere(std::move(*request));

    auto self = shared_from_this();
    // The task holds the io_context so that a handler still running after
    // the server was torn down ends safely; the connection it holds must be
    // released before that context, whose timer service its stream uses.
    bool submitted = state_->workers.Submit([self, request, io = io_.lock()]() mutable {
      auto response = std::make_shared<Response>();
      ServeGuarded(*self->state_->router, *request, *response);
      asio::post(self->stream_.get_executor(), [self, request, response] {
        self->OnAnswer(std::move(*request), std::move(*response));
      });
      self.reset();
      request.reset();
    });
    if (!submitted) WriteSimple(503, "", true);
  }

  // A deferred route's chain runs here, on the strand; its answer goes out
  // now unless the handler deferred it. A deferred answer is awaited for the
  // write time limit at most, then the request gets 503 and the connection
  // closes (its handler may still be busy with it).
  void ServeHere(Request request);

  void SendPending(const std::shared_ptr<PendingAnswer>& pending) {
    for (auto& hook : pending->hooks) hook(pending->response);
    pending->hooks.clear();
    OnAnswer(std::move(pending->request), std::move(pending->response));
  }

  void Done() {
    std::lock_guard lock(state_->mutex);
    --state_->busy;
    state_->changed.notify_all();
  }

  void OnAnswer(Request request, Response response) {
    if (response.upgrade) {
      auto context = std::shared_ptr<UpgradeContext>(
          new UpgradeContext{std::move(stream_), std::move(beastRequest_), std::move(buffer_),
                             peerAddress_, peerPort_, std::move(request)});
      auto upgrade = std::move(response.upgrade);
      Done();
      try {
        upgrade(std::move(context));
      } catch (const std::exception& e) {
        log::Errorf("panic: {} [recovered] websocket upgrade", e.what());
      }
      return;
    }
    bool keepAlive = beastRequest_.keep_alive();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) keepAlive = false;
    }
    auto answer = std::make_shared<WireAnswer>(ToAnswer(
        response, beastRequest_.version(), beastRequest_.method() == bhttp::verb::head, keepAlive));
    Send(answer, keepAlive, true);
  }

  // `finishesRequest`: the request counts as running until its answer is
  // written, so that a graceful stop does not cut the answer off.
  // `linger`: the answer goes out before the request's body was read (see
  // LingerAndClose).
  template <class Body>
  void Send(std::shared_ptr<bhttp::response<Body>> answer, bool keepAlive,
            bool finishesRequest = false, bool linger = false) {
    stream_.expires_after(state_->options.writeTimeout);
    bhttp::async_write(stream_, *answer,
                       [self = shared_from_this(), answer, keepAlive, finishesRequest, linger](
                           beast::error_code ec, size_t) {
                         if (finishesRequest) self->Done();
                         if (!ec && linger) return self->LingerAndClose();
                         if (ec || !keepAlive) return self->Close();
                         self->AwaitNextRequest();
                       });
  }

  // The peer may still be sending the body of a request that was answered
  // without reading it. Closing a socket with unread bytes makes the kernel
  // reset the connection, and the peer can lose the answer it was sent; so
  // stop sending, read and drop what still comes for a bounded moment, then
  // close.
  void LingerAndClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(kLinger);
    Drain();
  }

  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void WriteSimple(int status, std::string body, bool finishesRequest = false,
                   bool linger = false) {
    auto answer = std::make_shared<bhttp::response<bhttp::string_body>>();
    answer->result(static_cast<unsigned>(status));
    answer->reason(std::string(ReasonPhrase(status)));
    answer->version(11);
    if (!body.empty()) answer->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    answer->keep_alive(false);
    answer->content_length(body.size());
    answer->body() = std::move(body);
    Send(answer, false, finishesRequest, linger);
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  // The limit of a deferred answer.
  asio::steady_timer answerDue_;
  std::shared_ptr<State> state_;
  // Weak: the context's pending handlers own the connections. A running
  // request holds it strongly so that its answer can still be posted.
  std::weak_ptr<asio::io_context> io_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::request_parser<bhttp::file_body>> fileParser_;
  BeastRequest beastRequest_;
  std::string peerAddress_;
  uint16_t peerPort_ = 0;
  const bool admitted_;
  std::list<std::function<void()>>::iterator idleEntry_;
  bool idleListed_ = false;
};

// The responder of one deferred request. It holds the io_context, so that
// an answer given after the server was torn down is posted safely (and never
// runs); the connection is released before that context.
class ConnectionResponder final : public Responder {
 public:
  ConnectionResponder(std::shared_ptr<asio::io_context> io, std::shared_ptr<Connection> connection,
                      std::shared_ptr<PendingAnswer> pending)
      : io_(std::move(io)), connection_(std::move(connection)), pending_(std::move(pending)) {}

  void Answer(std::function<void(Response&)> fill) override {
    if (!io_ || !pending_->Claim()) return;
    // Posted also from the strand itself: the chain that deferred may still
    // be looking at the response.
    asio::post(connection_->Executor(),
               [connection = connection_, pending = pending_, fill = std::move(fill)] {
                 connection->FinishDeferred(pending, fill);
               });
  }

  void OnWorker(std::function<void()> task) override {
    if (connection_->Shared().workers.Submit(std::move(task))) return;
    Answer([](Response& response) {
      response = Response{};
      response.status = 503;
    });
  }

  void WhenAnswered(std::function<void(const Response&)> hook) override {
    pending_->hooks.push_back(std::move(hook));
  }

 private:
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<PendingAnswer> pending_;
};

void Connection::ServeHere(Request request) {
  auto pending = std::make_shared<PendingAnswer>();
  pending->request = std::move(request);
  pending->response.responder =
      std::make_shared<ConnectionResponder>(io_.lock(), shared_from_this(), pending);
  ServeGuarded(*state_->router, pending->request, pending->response);
  // The responder holds `pending`: no cycle once the chain is done.
  pending->response.responder.reset();
  if (!pending->response.deferred) {
    // An answer the handler gave before a later layer took the deferral
    // back (a recovered exception) is already on its way.
    if (pending->Claim()) SendPending(pending);
    return;
  }
  answerDue_.expires_after(state_->options.writeTimeout);
  answerDue_.async_wait([self = shared_from_this(), pending](beast::error_code ec) {
    if (ec || !pending->Claim()) return;
    log::Errorf("no answer within {} ms, answering 503: {} {}",
                self->state_->options.writeTimeout.count(), pending->request.method,
                pending->request.target);
    self->WriteSimple(503, "", true);
  });
}

class HttpServerImpl : public HttpServer {
 public:
  HttpServerImpl(ServerOptions options, std::shared_ptr<Router> router)
      : io_(std::make_shared<asio::io_context>()),
        acceptor_(asio::make_strand(*io_)),
        state_(std::make_shared<State>(std::move(options), std::move(router))) {}

  ~HttpServerImpl() override {
    if (started_ && !terminated_) (void)Terminate();
    Join();
  }

  Status Start() override {
    TRY_WRAP(state_->router->Finish(), "error building routes");
    const auto& o = state_->options;
    beast::error_code ec;
    tcp::endpoint endpoint;
    if (o.address.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), o.port);
    } else {
      auto address = asio::ip::make_address(o.address, ec);
      if (ec) return failf("listen {}: {}", o.address, ec.message());
      endpoint = tcp::endpoint(address, o.port);
    }
    acceptor_.open(endpoint.protocol(), ec);
    if (ec && o.address.empty()) {
      endpoint = tcp::endpoint(tcp::v4(), o.port);
      acceptor_.open(endpoint.protocol(), ec);
    }
    if (ec) return failf("listen tcp {}: {}", Describe(endpoint), ec.message());
    if (endpoint.protocol() == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return failf("listen tcp {}: bind: {}", Describe(endpoint), ec.message());
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failf("listen tcp {}: {}", Describe(endpoint), ec.message());
    port_ = acceptor_.local_endpoint().port();

    Accept();
    started_ = true;
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        io_->get_executor());
    guard_ = guard;
    for (int i = 0; i < std::max(1, o.ioThreads); ++i)
      threads_.emplace_back([io = io_] { io->run(); });
    return ok();
  }

  Status Terminate() override {
    if (!started_ || terminated_) return ok();
    terminated_ = true;
    // Copies: the connections unlist themselves from the original.
    std::vector<std::function<void()>> idle;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      idle.assign(state_->idleClosers.begin(), state_->idleClosers.end());
    }
    asio::dispatch(acceptor_.get_executor(), [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    for (auto& close : idle) close();

    Status result = ok();
    {
      std::unique_lock lock(state_->mutex);
      bool drained = state_->changed.wait_for(lock, state_->options.shutdownGrace,
                                              [&] { return state_->busy == 0; });
      if (!drained) result = fail(ErrShutdownDeadline);
    }
    guard_.reset();
    io_->stop();
    Join();
    return result;
  }

  uint16_t Port() const override { return port_; }

 private:
  static std::string Describe(const tcp::endpoint& endpoint) {
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(endpoint.port());
  }

  void Accept() {
    acceptor_.async_accept(asio::make_strand(*io_),
                           [this](beast::error_code ec, tcp::socket socket) {
                             if (ec == asio::error::operation_aborted || !acceptor_.is_open())
                               return;
                             if (!ec) Admit(std::move(socket));
                             Accept();
                           });
  }

  void Admit(tcp::socket socket) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return;
    }
    Peer peer = PeerOf(socket);
    auto verdict = state_->admission.Admit(peer.address);
    if (verdict == ConnectionAdmission::Verdict::kServerFull) {
      log::Warning("connection limit reached, refusing a connection",
                   {{"limit", static_cast<int64_t>(state_->options.maxConnections)}});
    } else if (verdict == ConnectionAdmission::Verdict::kPeerFull) {
      log::Warning("connection limit of one address reached, refusing a connection",
                   {{"peer", peer.address},
                    {"limit", static_cast<int64_t>(state_->options.maxConnectionsPerPeer)}});
    }
    bool admitted = verdict == ConnectionAdmission::Verdict::kAdmitted;
    auto connection =
        std::make_shared<Connection>(std::move(socket), std::move(peer), admitted, state_, io_);
    if (!admitted)
      return asio::dispatch(connection->Executor(), [connection] { connection->Refuse(); });
    asio::dispatch(connection->Executor(), [connection] { connection->Start(); });
  }

  void Join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  std::shared_ptr<asio::io_context> io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<State> state_;
  std::shared_ptr<void> guard_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
  bool started_ = false;
  bool terminated_ = false;
};

}  // namespace

std::unique_ptr<HttpServer> NewHttpServer(ServerOptions options, std::shared_ptr<Router> router) {
  return std::make_unique<HttpServerImpl>(std::move(options), std::move(router));
}

}  // namespace zorian::http
