// The websocket side of the hubs: the handshake, one session per connection
// with its writing (queue, pings) and reading (client frames, keep-alive),
// and the time limits. The only file of the streams that includes Beast.

#include "core/internal/webserver/stream/websocket_hub.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <string_view>
#include <utility>

#include "core/pkg/httpserver/upgrade_context.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/strings.h"

namespace zorian::webserver::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

const Error ErrConnectionClosed("websocket: write to a closed connection");

// The hub's view of one connection: its outgoing queue. The session that
// sends the queue attaches a wake function once the handshake is done.
class WebsocketHub::Client final : public Connection {
 public:
  using Message = std::shared_ptr<const std::string>;

  explicit Client(size_t capacity) : capacity_(capacity) {}

  Status Write(std::string message) override {
    return Push(std::make_shared<const std::string>(std::move(message)));
  }

  Status Push(Message message) {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(ErrConnectionClosed);
    if (queue_.size() >= capacity_) return ok();
    queue_.push_back(std::move(message));
    if (wake_ && !wakePending_) {
      wakePending_ = true;
      wake_();
    }
    return ok();
  }

  bool Closed() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // `wake` is called (under the queue lock, so it must only post) when a
  // message arrives in an empty queue that the sender has drained.
  void Attach(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    wakePending_ = true;  // the sender pumps right after attaching
  }

  // The next message, or null when the queue is empty (the next Push wakes
  // the sender again).
  Message Pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      wakePending_ = false;
      return nullptr;
    }
    Message message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_ = nullptr;
    queue_.clear();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;  // guards everything below
  std::deque<Message> queue_;
  bool closed_ = false;
  std::function<void()> wake_;
  bool wakePending_ = false;
};

namespace {

// One upgraded connection. Everything runs on the stream's strand; the
// session lives as long as one of its operations or timers is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<http::UpgradeContext> context, std::shared_ptr<WebsocketHub> hub,
          std::shared_ptr<WebsocketHub::Client> client, std::function<void()> onClose)
      : ws_(std::move(context->stream)),
        request_(std::move(context->request)),
        peer_(context->routed.PeerEndpoint()),
        hub_(std::move(hub)),
        client_(std::move(client)),
        onClose_(std::move(onClose)),
        pingTimer_(ws_.get_executor()),
        readTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()) {
    // Bytes a client sent past its handshake before seeing our answer are
    // not frames it may send yet (a client waits for the 101); they are
    // dropped with the context.
  }

  ~Session() { Finish(); }

  void Start() {
    const auto& o = hub_->Options();
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(o.maxMessageSize);
    ws_.write_buffer_bytes(o.writeBufferSize);
    ws_.auto_fragment(false);
    ws_.text(true);
    readBuffer_.reserve(o.readBufferSize);
    // Any frame from the client, a pong above all, shows it is alive.
    ws_.control_callback(
        [this](websocket::frame_type, beast::string_view) { RenewReadDeadline(); });

    writing_ = true;
    ArmWriteLimit();
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      self->EndWrite();
      if (ec) {
        log::Debug("websocket handshake failed", {{"peer", self->peer_}, {"error", ec.message()}});
        return self->Close();
      }
      self->Run();
    });
  }

 private:
  void Run() {
    if (closed_) return;
    std::weak_ptr<Session> weak = shared_from_this();
    auto executor = ws_.get_executor();
    client_->Attach([weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->Pump();
      });
    });
    RenewReadDeadline();
    Read();
    SchedulePing();
    Pump();
  }

  void Read() {
    ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        if (ec != websocket::error::closed && ec != asio::error::operation_aborted)
          log::Debug("websocket read ended", {{"peer", self->peer_}, {"error", ec.message()}});
        return self->Close();
      }
      // Messages from clients carry nothing for the streams.
      self->readBuffer_.consume(n);
      self->RenewReadDeadline();
      self->Read();
    });
  }

  void RenewReadDeadline() {
    if (closed_) return;
    uint64_t generation = ++readGeneration_;
    readTimer_.expires_after(hub_->Options().pongWait);
    readTimer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->readGeneration_) return;
      log::Debug("websocket keep-alive time ran out", {{"peer", self->peer_}});
      self->Close();
    });
  }

  void SchedulePing() {
    pingTimer_.expires_after(hub_->Options().pingInterval);
    pingTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->pingDue_ = true;
      self->Pump();
      self->SchedulePing();
    });
  }

  // Sends the next ping or queued message unless a write is under way.
  void Pump() {
    if (closed_ || writing_) return;
    if (pingDue_) {
      pingDue_ = false;
      writing_ = true;
      ArmWriteLimit();
      return ws_.async_ping(
          {}, [self = shared_from_this()](beast::error_code ec) { self->OnWritten(ec); });
    }
    auto message = client_->Pop();
    if (!message) return;
    writing_ = true;
    ArmWriteLimit();
    ws_.async_write(asio::buffer(*message),
                    [self = shared_from_this(), message](beast::error_code ec, size_t) {
                      self->OnWritten(ec);
                    });
  }

  void OnWritten(beast::error_code ec) {
    EndWrite();
    if (ec) {
      if (ec != asio::error::operation_aborted)
        log::Debug("websocket write failed", {{"peer", peer_}, {"error", ec.message()}});
      return Close();
    }
    Pump();
  }

  void ArmWriteLimit() {
    uint64_t generation = ++writeGeneration_;
    writeTimer_.expires_after(hub_->Options().writeWait);
    writeTimer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->writeGeneration_ || !self->writing_) return;
      log::Debug("websocket write time limit reached", {{"peer", self->peer_}});
      self->Close();
    });
  }

  void EndWrite() {
    writing_ = false;
    ++writeGeneration_;
    writeTimer_.cancel();
  }

  void Close() {
    if (closed_) return;
    Finish();
    pingTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Leaves the hub; also when the I/O threads stop with the session pending.
  void Finish() {
    if (closed_) return;
    closed_ = true;
    if (onClose_) onClose_();
  }

  websocket::stream<beast::tcp_stream> ws_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  std::string peer_;
  std::shared_ptr<WebsocketHub> hub_;
  std::shared_ptr<WebsocketHub::Client> client_;
  std::function<void()> onClose_;
  beast::flat_buffer readBuffer_;
  asio::steady_timer pingTimer_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  uint64_t readGeneration_ = 0;
  uint64_t writeGeneration_ = 0;
  bool writing_ = false;
  bool pingDue_ = false;
  bool closed_ = false;
};

bool HasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = utils::Trim(list.substr(start, end - start), utils::kHttpSpace);
    if (http::EqualsIgnoreCase(item, token)) return true;
    start = end + 1;
  }
  return false;
}

// A key is 16 bytes in standard base64: 22 characters and "==".
bool ValidKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    char c = key[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!alphabet) return false;
  }
  return true;
}

}  // namespace

bool IsWebsocketHandshake(const http::Request& request) {
  if (request.method != "GET" || request.protocol != "HTTP/1.1") return false;
  if (!HasToken(request.headers.Value("Connection"), "upgrade")) return false;
  if (!HasToken(request.headers.Value("Upgrade"), "websocket")) return false;
  if (!HasToken(request.headers.Value("Sec-WebSocket-Version"), "13")) return false;
  return ValidKey(request.headers.Value("Sec-WebSocket-Key"));
}

std::shared_ptr<WebsocketHub> WebsocketHub::New(HubOptions options, ConnectHandler onConnect) {
  return std::shared_ptr<WebsocketHub>(new WebsocketHub(std::move(options), std::move(onConnect)));
}

WebsocketHub::WebsocketHub(HubOptions options, ConnectHandler onConnect)
    : options_(std::move(options)), onConnect_(std::move(onConnect)) {}

WebsocketHub::~WebsocketHub() = default;

void WebsocketHub::Add(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mutex_);
  clients_.insert(client);
}

void WebsocketHub::Remove(const std::shared_ptr<Client>& client) {
  client->Close();
  std::lock_guard lock(mutex_);
  clients_.erase(client);
}

size_t WebsocketHub::Len() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

void WebsocketHub::Broadcast(std::string message) {
  auto shared = std::make_shared<const std::string>(std::move(message));
  std::lock_guard lock(mutex_);
  for (const auto& client : clients_) (void)client->Push(shared);
}

namespace {

// Keeps a joined client in the hub until the server hands its connection
// over; a connection that is never handed over (the server stopping) leaves
// the hub with this guard.
class PendingUpgrade {
 public:
  PendingUpgrade(std::function<void()> leave) : leave_(std::move(leave)) {}
  ~PendingUpgrade() {
    if (leave_) leave_();
  }
  std::function<void()> Take() { return std::exchange(leave_, nullptr); }

 private:
  std::function<void()> leave_;
};

}  // namespace

void WebsocketHub::HandleRequest(http::Request& request, http::Response& response) {
  if (!IsWebsocketHandshake(request)) {
    response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    response.headers.Set("X-Content-Type-Options", "nosniff");
    response.headers.Set("Sec-WebSocket-Version", "13");
    response.WriteStatus(400);
    response.Write("Bad Request\n");
    return;
  }
  auto client = std::make_shared<Client>(options_.messageBufferSize);
  std::weak_ptr<WebsocketHub> weakHub = weak_from_this();
  auto leave = [weakHub, client] {
    if (auto hub = weakHub.lock())
      hub->Remove(client);
    else
      client->Close();
  };
  auto pending = std::make_shared<PendingUpgrade>(leave);
  Add(client);
  // The snapshot goes into the queue before the connection sends anything;
  // live broadcasts already share that queue.
  if (onConnect_) onConnect_(*client);
  response.upgrade = [pending, weakHub, client](std::shared_ptr<http::UpgradeContext> context) {
    auto leave = pending->Take();
    auto hub = weakHub.lock();
    if (!leave || !hub) return;
    std::make_shared<Session>(std::move(context), std::move(hub), client, std::move(leave))
        ->Start();
  };
}

}  // namespace zorian::webserver::stream
