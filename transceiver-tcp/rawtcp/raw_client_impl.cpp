/*
 * Sends one message over a new TCP connection and returns what a single successful receive brings.
 * SendMessage resolves the address, tries the results in turn, writes the whole message and waits
 * for the answer. The sockets are non-blocking, so the waiting is done in waitFor, which polls
 * against a fixed deadline; connecting, writing and reading each have their own. Failures return
 * early, and the owning objects release the socket and the address list on the way out.
 */
#include "transceiver-tcp/rawtcp/raw_client_impl.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/pkg/logger/logger.h"

namespace zorian::tcp {
namespace {

// The list comes from getaddrinfo and must go back through freeaddrinfo, which frees all its
// entries, not by delete.
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// A socket closed on every path; a failed close is logged.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0 && ::close(fd_) != 0)
      log::Errorf("raw client: error closing socket: {}", std::strerror(errno));
  }
  // A copy would close the same descriptor twice, and by then the number might belong to another
  // connection.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Gives a positive number when fd has an event, 0 at the deadline, and a negative number with
// errno set on an error. The time left is computed again on each pass, so interrupting signals do
// not stretch the wait. Less than one millisecond left counts as the deadline.
int waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

RawClientImpl::RawClientImpl(std::string ipAddress, int port, RawClientOptions options)
    : ipAddress_(std::move(ipAddress)), port_(port), options_(options) {}

Result<std::string> RawClientImpl::SendMessage(const std::string& message) {
  const std::string target = fmt::format("{}:{}", ipAddress_, port_);
  if (port_ < 1 || port_ > 65535) return failf("dial tcp {}: invalid port", target);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(ipAddress_.c_str(), std::to_string(port_).c_str(), &hints, &found);
  if (rc != 0) return failf("dial tcp {}: lookup {}: {}", target, ipAddress_, gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);

  // The first address that accepts the connection, as a dialer does.
  std::unique_ptr<Socket> sock;
  std::string lastError = "no address";
  // One deadline covers all addresses, so several that never answer cost the limit once, not once
  // each.
  const auto connectDeadline = std::chrono::steady_clock::now() + options_.connectTimeout;
  for (addrinfo* a = addresses.get(); a && !sock; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    auto candidate = std::make_unique<Socket>(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // A non-blocking connect normally reports EINPROGRESS; other errors rule this address out at
      // once.
      if (errno != EINPROGRESS) {
        lastError = std::strerror(errno);
        continue;
      }
      if (waitFor(fd, POLLOUT, connectDeadline) <= 0) {
        lastError = "i/o timeout";
        continue;
      }
      // Becoming writable only means that the attempt has ended. SO_ERROR tells how, for example
      // with a refused connection.
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError != 0) {
        lastError = std::strerror(soError);
        continue;
      }
    }
    sock = std::move(candidate);
  }
  if (!sock) return failf("dial tcp {}: connect: {}", target, lastError);

  log::Debugf("sending message to {}: {}", ipAddress_, message);
  const auto writeDeadline = std::chrono::steady_clock::now() + options_.writeTimeout;
  size_t sent = 0;
  while (sent < message.size()) {
    // One send may take only part of the message, hence the offset. MSG_NOSIGNAL makes a broken
    // connection an error here instead of a SIGPIPE, which by default ends the process.
    ssize_t n = ::send(sock->fd(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(sock->fd(), POLLOUT, writeDeadline) > 0) continue;
      return failf("write tcp {}: i/o timeout", target);
    }
    return failf("write tcp {}: {}", target, std::strerror(errno));
  }

  const auto readDeadline = std::chrono::steady_clock::now() + options_.readDeadline;
  char buf[kAnswerBytes];
  for (;;) {
    int ready = waitFor(sock->fd(), POLLIN, readDeadline);
    if (ready < 0) return failf("read tcp {}: {}", target, std::strerror(errno));
    if (ready == 0) return failf("read tcp {}: i/o timeout", target);
    ssize_t n = ::recv(sock->fd(), buf, sizeof buf, 0);
    // The data reported by poll may not be there for recv; the loop then waits again under the
    // same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return failf("read tcp {}: {}", target, std::strerror(errno));
    // The peer closed without a byte.
    if (n == 0) return failf("read tcp {}: EOF", target);
    // Built with its length, since buf has no terminator and the answer may contain zero bytes.
    std::string answer(buf, static_cast<size_t>(n));
    log::Debugf("raw client: received {} bytes {}", n, answer);
    return answer;
  }
}

}  // namespace zorian::tcp
