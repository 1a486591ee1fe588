/*
 * One thread polls a loopback listening socket and starts a thread for each accepted connection,
 * which reads once, records the bytes under the mutex and runs the handler. Shutdown rests on
 * stopping_, which the loops check between short waits, so the destructor can join the threads
 * before closing the listening socket. A handler must return by itself or give up when Write or
 * Sleep says false, or that join would not end.
 */
#include "test/fakes/rawtcp/fake_raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zorian::testing {

bool FakeRawConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (peer_->stopping_) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
    // the whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool FakeRawConnection::Sleep(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (peer_->stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !peer_->stopping_;
}

FakeRawPeer::FakeRawPeer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("fake raw peer: cannot listen");
  // The bind asked for port 0, so the kernel's choice is known only by reading the address back.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeRawPeer::~FakeRawPeer() {
  stopping_ = true;
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without mu_, because serve() takes it to record its message and would otherwise
  // deadlock with this join.
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

std::vector<std::string> FakeRawPeer::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void FakeRawPeer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeRawPeer::serve(int fd) {
  std::string message;
  // One read, as a device would take one request; wait for it a while.
  for (int waited = 0; waited < 2000 && !stopping_; waited += 20) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A client that closes or stays silent for 100 polls of 20 ms leaves the message empty; it is
    // still recorded and handed on.
    if (n > 0) message.assign(buf, static_cast<size_t>(n));
    break;
  }
  {
    std::lock_guard lock(mu_);
    messages_.push_back(message);
  }
  FakeRawConnection conn(this, fd);
  handler_(message, conn);
  ::close(fd);
}

}  // namespace zorian::testing
