/*
 * Accepts TCP connections that each carry one text message and turns a message that passes the
 * checks into an instance command. The service loop opens the listener, an accept thread passes
 * sockets back to the loop through a bounded queue, and the loop gives each socket a thread that
 * reads, answers, checks and runs. One mutex and one condition variable carry every signal between
 * them: stop requested, stop taken, queue filled or drained, and thread count changed. The worker
 * threads are detached and use the server object, so it may only go away once the count is back at
 * zero.
 */
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/internal/model/enums.h"
#include "core/internal/service/app/controllers/fibaro/fibaro_request.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/files.h"

namespace zorian::service::hc2 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Members are destroyed in reverse order, so the socket closes before owner lets go of the
// listener. Swapping the two fields would break that.
class FibaroHC2Server::Connection {
 public:
  Connection(std::shared_ptr<Listener> owner, tcp::socket socket)
      : owner(std::move(owner)), socket(std::move(socket)) {}
  std::shared_ptr<Listener> owner;  // its io_context outlives the socket
  tcp::socket socket;
};

// The listening socket, and an event that wakes the accept thread when the
// server stops (closing a socket does not wake a thread blocked on it).
struct FibaroHC2Server::Listener {
  // Declared before the acceptor, which is built from it and must be destroyed first. The sockets
  // are used with synchronous calls, so nothing runs this context.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  utils::UniqueFd wake;
  std::deque<std::unique_ptr<Connection>> queue;  // guarded by the server's mu_
};

namespace {

// The message text read until the peer ends its sending side.
enum class ReadEnd { Done, TooLarge, TimedOut, Failed };

// Reads until end of stream under one deadline for the whole message, so a peer that sends a byte
// now and then gains no time. With a limit of 10 s, data arriving after 9 s leaves 1 s for the
// rest.
ReadEnd readMessage(tcp::socket& socket, const FibaroHC2ServerLimits& limits, std::string& text,
                    std::string& error) {
  boost::system::error_code ec;
  // A socket that poll reports as ready can still have nothing to read; in blocking mode read_some
  // would then wait past the deadline.
  socket.non_blocking(true, ec);
  if (ec) {
    error = ec.message();
    return ReadEnd::Failed;
  }
  const auto deadline = std::chrono::steady_clock::now() + limits.readLimit;
  char buf[1024];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast cuts fractions, so less than a millisecond left counts as timed out. The check also
    // keeps a negative timeout from poll, which would take it as no limit.
    if (left.count() <= 0) return ReadEnd::TimedOut;
    pollfd p{socket.native_handle(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return ReadEnd::Failed;
    }
    if (n == 0) continue;
    size_t got = socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) break;
    if (ec) {
      error = ec.message();
      return ReadEnd::Failed;
    }
    // Tested before appending, so text never grows past the limit. With a limit of 4096, 4000
    // bytes held and 200 more read end the message, while exactly 4096 pass.
    if (text.size() + got > limits.maxMessageBytes) return ReadEnd::TooLarge;
    text.append(buf, got);
  }
  // The answer is written in blocking mode. The early returns skip this because the caller then
  // drops the connection.
  socket.non_blocking(false, ec);
  return ReadEnd::Done;
}

// The panel row index a slider's element name carries ("Element3" -> 3).
Result<int32_t> rowIndex(const std::string& element, std::string& read) {
  std::string_view text = element;
  if (text.size() > 6 && text.starts_with("Element")) text.remove_prefix(7);
  read = std::string(text);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t value = 0;
  // std::from_chars takes a minus sign but no plus, so one plus is removed by hand. Without this
  // test "+-3" would pass as -3.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) {
    return failf("invalid number \"{}\"", text);
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return failf("number \"{}\" out of range", text);
  // Parsing stops at the first character that is no digit, so "3x" yields 3 with end short of the
  // text; comparing end refuses it.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return failf("invalid number \"{}\"", text);
  }
  return value;
}

// Whether `stored` (an IPv4 literal or a host name) names the address `ip`.
bool sameHost(const std::string& stored, const std::string& ip) {
  if (stored == ip) return true;
  if (!fibaro::IsControllerAddress(stored)) return false;
  // Digits and dots alone count as an address literal that has already failed the comparison
  // above. The resolver would also expand short forms, such as 127.1 to 127.0.0.1.
  if (stored.find_first_not_of("0123456789.") == std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(stored.c_str(), nullptr, &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  // A name can resolve to several addresses, and one match is enough. The lookup may block, but it
  // runs on the connection's own thread without mu_.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr && ip == text) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Starts no thread and opens no socket. The references are not owned and must outlive the server,
// including connection threads still finishing a command.
FibaroHC2Server::FibaroHC2Server(int port, storage::Accessor& dbAccessor,
                                 InstanceService& instanceService, FibaroHC2Client& fibaroClient,
                                 const controllers::ControllerPasswords& passwords,
                                 FibaroHC2ServerLimits limits)
    : port_(port),
      dbAccessor_(dbAccessor),
      instanceService_(instanceService),
      fibaroClient_(fibaroClient),
      passwords_(passwords),
      limits_(limits),
      address_(fmt::format(":{}", port)) {}

FibaroHC2Server::~FibaroHC2Server() {
  (void)Terminate();
  // Terminate has joined the loop, the only place that starts threads, so from here the count can
  // only fall.
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return threads_ == 0; });
}

Status FibaroHC2Server::Listen() {
  std::lock_guard lock(mu_);
  if (running_) return ok();
  // The flags are reset under the lock before the thread starts, or a stop from the previous run
  // would end the new loop at once. Terminate must have joined the old loop_, since assigning over
  // a joinable std::thread calls std::terminate.
  running_ = true;
  stopRequested_ = false;
  stopTaken_ = false;
  loop_ = std::thread([this] { serviceLoop(); });
  return ok();
}

Status FibaroHC2Server::Terminate() {
  {
    std::unique_lock lock(mu_);
    if (!running_) return ok();
    stopRequested_ = true;
    changed_.notify_all();
    // The loop keeps mu_ from setting stopTaken_ until it returns, so when this wait ends the
    // accept thread has already been signalled. It may still need a moment to close the port.
    changed_.wait(lock, [this] { return stopTaken_; });
    running_ = false;
  }
  if (loop_.joinable()) loop_.join();
  return ok();
}

void FibaroHC2Server::threadStarted() {
  std::lock_guard lock(mu_);
  ++threads_;
}

void FibaroHC2Server::threadEnded() {
  // Notified under the lock: the destructor may go on as soon as it sees
  // the count at zero, and this thread touches nothing after unlocking.
  std::lock_guard lock(mu_);
  --threads_;
  changed_.notify_all();
}

void FibaroHC2Server::serviceLoop() {
  log::Infof("started FibaroHC2 server at {}", address_);
  auto listener = std::make_shared<Listener>();
  Status listening = [&]() -> Status {
    boost::system::error_code ec;
    // The cast below would wrap an out-of-range port: 65536 would become 0, which asks the system
    // for any free port.
    if (port_ < 0 || port_ > 65535) return failf("listen tcp4 {}: invalid port", address_);
    tcp::endpoint endpoint(tcp::v4(), static_cast<uint16_t>(port_));
    listener->acceptor.open(endpoint.protocol(), ec);
    if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->acceptor.bind(endpoint, ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // A connection seen by poll can be gone before accept; a blocking accept would then hang and
    // miss the wake-up.
    if (!ec) listener->acceptor.non_blocking(true, ec);
    if (ec) return failf("listen tcp4 {}: {}", address_, ec.message());
    listener->wake = utils::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (listener->wake.get() < 0) return failf("eventfd: {}", std::strerror(errno));
    return ok();
  }();

  std::unique_lock lock(mu_);
  if (!listening) {
    log::Errorf("listenerService: {}", listening.error());
    // The loop stays to take the stop request even without a listener, because Terminate waits for
    // stopTaken_ and would otherwise never return.
    changed_.wait(lock, [this] { return stopRequested_; });
    stopTaken_ = true;
    changed_.notify_all();
    return;
  }
  // Counted before the thread exists and under the lock, so the destructor cannot see zero while a
  // thread is about to start.
  ++threads_;
  std::thread([this, listener] {
    acceptLoop(listener);
    threadEnded();
  }).detach();

  while (true) {
    changed_.wait(lock, [&] { return stopRequested_ || !listener->queue.empty(); });
    if (stopRequested_) break;
    auto connection = std::move(listener->queue.front());
    listener->queue.pop_front();
    changed_.notify_all();  // room in the queue for the accept thread
    ++threads_;
    std::thread([this, c = std::move(connection)]() mutable {
      // serve takes ownership, so the socket is closed before threadEnded lowers the count.
      serve(std::move(c));
      threadEnded();
    }).detach();
  }
  stopTaken_ = true;
  // Connections still waiting for a thread are dropped.
  listener->queue.clear();
  changed_.notify_all();
  log::Infof("listenerService: stopped listening at {}", address_);
  // An eventfd takes writes of eight bytes. The accept thread does not read the value back, so the
  // descriptor stays readable and every later poll returns at once.
  uint64_t one = 1;
  if (::write(listener->wake.get(), &one, sizeof one) != sizeof one) {
    log::Errorf("listenerService: {}", std::strerror(errno));
  }
}

void FibaroHC2Server::acceptLoop(const std::shared_ptr<Listener>& listener) {
  Listener& l = *listener;
  while (true) {
    pollfd fds[2] = {{l.acceptor.native_handle(), POLLIN, 0}, {l.wake.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::Errorf("listenerService: {}", std::strerror(errno));
      break;
    }
    // Looked at before accepting, so a stop wins over connections that are still arriving.
    if (fds[1].revents != 0) {
      log::Errorf("listenerService: accept tcp4 {}: use of closed network connection", address_);
      break;
    }
    boost::system::error_code ec;
    tcp::socket socket(l.io);
    l.acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      log::Errorf("listenerService: accept tcp4 {}: {}", address_, ec.message());
      break;
    }
    std::unique_lock lock(mu_);
    // With 16 connections queued this thread holds one more and stops accepting; further ones wait
    // in the system's backlog. A stop also ends the wait.
    changed_.wait(lock, [&] { return stopTaken_ || l.queue.size() < kQueueCapacity; });
    if (stopTaken_) continue;  // dropped; the wake-up ends the loop next
    l.queue.push_back(std::make_unique<Connection>(listener, std::move(socket)));
    changed_.notify_all();
  }
  boost::system::error_code ec;
  l.acceptor.close(ec);
  if (ec) log::Errorf("listenerService: {}", ec.message());
}

void FibaroHC2Server::serve(std::unique_ptr<Connection> connection) {
  auto& socket = connection->socket;
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) {
    log::Errorf("listenerService: {}", ec.message());
    return;
  }
  const std::string peer = fmt::format("{}:{}", remote.address().to_string(), remote.port());
  log::Debugf("listenerService: new connection from {}", peer);

  std::string text;
  std::string error;
  switch (readMessage(socket, limits_, text, error)) {
    case ReadEnd::Done: break;
    case ReadEnd::TooLarge:
      log::Errorf("listenerService: connection {}: message over {} bytes, dropped", peer,
                  limits_.maxMessageBytes);
      return;
    case ReadEnd::TimedOut:
      log::Errorf("listenerService: connection {}: message not ended within {} ms, dropped", peer,
                  limits_.readLimit.count());
      return;
    case ReadEnd::Failed: log::Errorf("listenerService: connection {}: {}", peer, error); return;
  }
  // The line feed goes out before the message is parsed, so it confirms receipt and not success.
  // The peer sees the end of the stream only after handle returns.
  asio::write(socket, asio::buffer("\n", 1), ec);
  if (ec) {
    log::Errorf("listenerService: connection {}: {}", peer, ec.message());
    return;
  }
  handle(peer, text);
  socket.close(ec);
  if (ec) log::Errorf("listenerService: connection {}: {}", peer, ec.message());
}

void FibaroHC2Server::handle(const std::string& peer, const std::string& text) {
  FibaroHC2CommandMessage message;
  if (auto st = message.FromString(text); !st) {
    log::Errorf("listenerService: connection {}: invalid message {}, err: {}", peer, text,
                st.error());
    return;
  }
  const std::string ip = peer.substr(0, peer.find(':'));
  const std::string described = message.String();
  log::Infof("listenerService: connection {}: command: {} {}", peer, described, ip);

  model::ControllerFibaroHC2Settings settings;
  Result<std::vector<Dynamic>> result;
  // Every other element type takes the button path, which reads no position from the controller.
  if (message.ElementType == kElementSlider) {
    std::string read;
    auto row = rowIndex(message.Element, read);
    if (!row) {
      log::Errorf("listenerService: connection {}: invalid slider label {}, err: {}", peer, read,
                  row.error());
      return;
    }
    // Must come before the slider read: it refuses foreign senders and fills settings with the
    // opened password that the read needs.
    if (!checkSender(peer, ip, message, settings)) return;
    auto position = fibaroClient_.GetSliderValue(settings, message.FibaroDeviceID, message.Element);
    if (!position) {
      log::Errorf(
          "listenerService: connection {}: cannot get slider {} value for message {}, err: {}",
          peer, *row, described, position.error());
      return;
    }
    log::Debugf("listenerService: slider {} value for message {}: {}", *row, described, *position);
    result = instanceService_.PerformCommandWithSlider(message.InstanceID, message.Command, *row,
                                                       *position);
  } else {
    if (!checkSender(peer, ip, message, settings)) return;
    result = instanceService_.PerformCommand(message.InstanceID, message.Command, std::nullopt);
  }
  if (!result) {
    log::Errorf("listenerService: connection {}: error while performing command {}, err: {}", peer,
                described, result.error());
    return;
  }
  log::Debugf("listenerService: command result for message {}: {}", described,
              FormatV(Dynamic(*result)));
}

// Goes from the stored type to the address, then the link, and opens the password only when all of
// them hold. out is written on success alone, so callers must not use it after false.
bool FibaroHC2Server::checkSender(const std::string& peer, const std::string& ip,
                                  const FibaroHC2CommandMessage& message,
                                  model::ControllerFibaroHC2Settings& out) {
  auto controller = dbAccessor_.GetController(message.ControllerID);
  if (!controller) {
    log::Errorf("listenerService: connection {}: cannot get controller {}", peer,
                controller.error());
    return false;
  }
  if (controller->Type != model::controller_type::FibaroHC2) {
    log::Errorf("listenerService: connection {}: invalid controller type: {}", peer,
                controller->Type);
    return false;
  }
  const auto& settings = controller->Settings.FibaroHC2;
  if (!sameHost(settings.IPAddress, ip)) {
    log::Errorf("listenerService: connection {}: sender {} is not controller {} at {}", peer, ip,
                message.ControllerID, settings.IPAddress);
    return false;
  }
  auto link = dbAccessor_.GetControllerInstanceXref(message.ControllerID, message.InstanceID);
  if (!link) {
    log::Errorf("listenerService: connection {}: instance {} is not linked to controller {}: {}",
                peer, message.InstanceID, message.ControllerID, link.error());
    return false;
  }
  auto opened = passwords_.Open(controller->ID, controller->Settings);
  if (!opened) {
    log::Errorf("listenerService: connection {}: {}", peer, opened.error());
    return false;
  }
  out = opened->FibaroHC2;
  return true;
}

}  // namespace zorian::service::hc2
