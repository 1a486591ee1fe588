/*
 * Runs a small HTTP/1.1 server on a loopback port for tests. One thread accepts connections and
 * starts a thread for each, which reads a single request, records it, passes it to the handler and
 * closes the socket. mu_ guards the open descriptors, the thread list and the recorded requests,
 * while stopping_ is also read without it. The destructor wakes blocked threads and joins them, so
 * a handler has to return once its Write or Sleep gives false.
 */
#include "core/pkg/httpclient/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "core/pkg/utils/strings.h"

namespace zorian::httpclient::testing {
namespace {

// Reads until `buffer` holds `want` bytes; false on end, error or 10 s of silence.
bool readMore(int fd, std::string& buffer) {
  // Each call does one poll and one recv of up to 16384 bytes, so callers loop until they have
  // what they need.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

bool readRequest(int fd, TestHttpRequest& req) {
  std::string buffer;
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buffer)) return false;
  }
  std::string head = buffer.substr(0, end);
  // Reads don't stop at the blank line, so the start of the body may already be in the buffer.
  std::string rest = buffer.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = requestLine.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
  // "/a".
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For a value of spaces only, find_first_not_of returns npos and the erase empties it.
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  if (utils::EqualFold(req.Header("Transfer-Encoding"), "chunked")) {
    std::string body;
    for (;;) {
      size_t crlf;
      while ((crlf = rest.find("\r\n")) == std::string::npos)
        if (!readMore(fd, rest)) return false;
      // strtoul stops at the first character that isn't a hex digit, so a chunk extension after
      // the size is ignored. For "5\r\nhello\r\n", crlf is 1 and the chunk is complete at 1 + 2 +
      // 5 + 2 = 10 bytes; the body part starts at 3.
      size_t size = std::strtoul(rest.substr(0, crlf).c_str(), nullptr, 16);
      while (rest.size() < crlf + 2 + size + 2)
        if (!readMore(fd, rest)) return false;
      body += rest.substr(crlf + 2, size);
      rest.erase(0, crlf + 2 + size + 2);
      if (size == 0) break;
    }
    req.body = std::move(body);
    return true;
  }
  // Without the header strtoul gets an empty string and returns 0, so the body is empty.
  size_t length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
  while (rest.size() < length)
    if (!readMore(fd, rest)) return false;
  req.body = rest.substr(0, length);
  return true;
}

}  // namespace

// The first match in arrival order wins; an absent header gives an empty string, the same as an
// empty value.
std::string TestHttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (utils::EqualFold(k, name)) return v;
  return {};
}

// send may take only part of the data, so the loop continues with the rest. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the test process.
bool TestHttpConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_->stopping_) return false;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool TestHttpConnection::Respond(std::string_view statusLine, std::string_view body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::string(statusLine) + "\r\n";
  // A handler may pass its own Content-Length, even one that differs from the body size; it is
  // then sent as given and none is added.
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    hasLength = hasLength || utils::EqualFold(k, "Content-Length");
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return Write(out);
}

// Returns true after the full delay and false as soon as the server is stopping, so the handler
// can give up early.
bool TestHttpConnection::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(server_->mu_);
  return !server_->stopCv_.wait_for(lock, d, [&] { return server_->stopping_.load(); });
}

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown wakes threads blocked on a socket but leaves the descriptor open; serve() still
    // owns it and closes it.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once the accept thread has ended, threads_ can't grow any more.
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are joined without holding mu_, since serve() needs that lock to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string TestHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<TestHttpRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestHttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms timeout makes the loop look at stopping_ regularly even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checked again under the lock: a connection accepted after the destructor went through
    // openFds_ would otherwise miss its shutdown.
    if (stopping_) {
      ::close(fd);
      break;
    }
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  TestHttpRequest req;
  if (readRequest(fd, req)) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so requests() already includes a request that is still
      // being answered.
      requests_.push_back(req);
    }
    TestHttpConnection conn(this, fd);
    handler_(req, conn);
  }
  std::lock_guard lock(mu_);
  // Removal and close share one lock, so the destructor can't shut down a descriptor number that
  // has been closed and reused.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

}  // namespace zorian::httpclient::testing
