/*
 * Formats each message into one datagram and sends it over a connected unix datagram socket.
 * Connect opens the socket up front; later writes reuse the descriptor and replace it once when
 * the peer has gone. The client owns that descriptor, with -1 for none, and a move hands it over.
 */
#include "core/pkg/syslog/syslog_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace zorian::syslog {
namespace {

Result<int> connectDatagram(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the terminating zero, which the zeroed addr supplies: with the
  // 108-byte sun_path of Linux the longest accepted path has 107 bytes.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return failf("cannot connect to the system log at {}: invalid socket path", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return failf("cannot connect to the system log at {}: {}", path, std::strerror(errno));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return failf("cannot connect to the system log at {}: {}", path, std::strerror(err));
  }
  return fd;
}

// The errors of a connected datagram socket whose peer has gone.
bool peerGone(int err) { return err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET; }

}  // namespace

std::string FormatMessage(Facility facility, Severity severity, const std::string& tag, pid_t pid,
                          time_t when, const std::string& message) {
  // Month names in English whatever the locale: log readers parse them.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  ::localtime_r(&when, &local);
  // The severity fills the low three bits below the facility: Daemon (3) and Warning (4) give 3 *
  // 8 + 4 = 28.
  int priority = static_cast<int>(facility) * 8 + static_cast<int>(severity);
  return fmt::format("<{}>{} {:>2} {:02}:{:02}:{:02} {}[{}]: {}", priority, kMonths[local.tm_mon],
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tag, pid, message);
}

SyslogClient::SyslogClient(std::string socketPath, std::string tag, Facility facility, int fd)
    : socketPath_(std::move(socketPath)), tag_(std::move(tag)), facility_(facility), fd_(fd) {}

SyslogClient::SyslogClient(SyslogClient&& other) noexcept
    : socketPath_(std::move(other.socketPath_)),
      tag_(std::move(other.tag_)),
      facility_(other.facility_),
      fd_(std::exchange(other.fd_, -1)) {}

SyslogClient& SyslogClient::operator=(SyslogClient&& other) noexcept {
  if (this != &other) {
    // Overwriting fd_ without this would leak the descriptor held so far.
    if (fd_ >= 0) ::close(fd_);
    socketPath_ = std::move(other.socketPath_);
    tag_ = std::move(other.tag_);
    facility_ = other.facility_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SyslogClient::~SyslogClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SyslogClient> SyslogClient::Connect(std::string socketPath, std::string tag,
                                           Facility facility) {
  // Must run before socketPath is moved into the client.
  int fd = TRY(connectDatagram(socketPath));
  return SyslogClient(std::move(socketPath), std::move(tag), facility, fd);
}

Status SyslogClient::Write(Severity severity, const std::string& message) {
  return send(FormatMessage(facility_, severity, tag_, ::getpid(), ::time(nullptr), message));
}

Status SyslogClient::send(const std::string& datagram) {
  for (int attempt = 0;; ++attempt) {
    // A failed reconnect returns with fd_ still -1, so the next Write begins by connecting again.
    if (fd_ < 0) fd_ = TRY(connectDatagram(socketPath_));
    // A datagram is sent whole or not at all, so there is no remainder to send. MSG_NOSIGNAL makes
    // a broken connection an error return instead of a SIGPIPE.
    if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return ok();
    int err = errno;
    // Only the first attempt may reconnect. A second failure of the same kind is reported, so the
    // loop runs at most twice.
    if (attempt == 0 && peerGone(err)) {
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    return failf("cannot write to the system log at {}: {}", socketPath_, std::strerror(err));
  }
}

}  // namespace zorian::syslog
