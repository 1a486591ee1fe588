#pragma once
// Raw-socket helpers for the server tests: they speak bytes, so tests can
// send what a well-behaved client never would (malformed, oversize, slow).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zorian::http::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port, or from `sourceAddress` when given.
  static std::optional<RawConnection> Open(uint16_t port, const std::string& host = "127.0.0.1",
                                           const std::string& sourceAddress = "");
  RawConnection(RawConnection&& other) noexcept;
  ~RawConnection();

  bool Send(const std::string& bytes);
  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };
  // Reads one answer (Content-Length bodies only); nullopt on close/timeout.
  std::optional<Answer> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads everything until the peer closes; nullopt on timeout.
  std::optional<std::string> ReadUntilClosed(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffered_;
};

// A non-loopback IPv4 address of this host, "" when it has none.
std::string NonLoopbackAddress();

}  // namespace zorian::http::testing
