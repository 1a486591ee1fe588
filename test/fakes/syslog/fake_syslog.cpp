/*
 * A bound unix datagram socket lets the kernel queue what is sent until Received() drains it. A
 * negative fd_ means stopped, which makes repeated Start() or Stop() calls harmless and Received()
 * return an empty list.
 */
#include "test/fakes/syslog/fake_syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zorian::testing {

FakeSyslog::FakeSyslog(std::string socketPath) : path_(std::move(socketPath)) { Start(); }

FakeSyslog::~FakeSyslog() { Stop(); }

void FakeSyslog::Start() {
  if (fd_ >= 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The longest path is one byte short of sun_path, so the zeroed address still ends it with a
  // NUL.
  if (path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("cannot listen at " + path_ + ": " + std::strerror(errno));
  }
}

void FakeSyslog::Stop() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

std::vector<std::string> FakeSyslog::Received() {
  std::vector<std::string> out;
  if (fd_ < 0) return out;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // MSG_DONTWAIT makes an empty queue an error, which ends the loop; 0 is an empty datagram and
    // is kept.
    if (n < 0) break;
    out.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace zorian::testing
