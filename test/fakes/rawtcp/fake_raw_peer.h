#pragma once
// A raw TCP device for tests, listening on 127.0.0.1 (a free port). Each
// connection gets a thread: the peer reads what the client sent (one read),
// records it, and hands it to the test's handler, which writes the answer
// as it likes (at once, late, in pieces, endless, or not at all). The
// connection is closed when the handler returns.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorian::testing {

class FakeRawConnection {
 public:
  // False once the client is gone or the peer stops.
  bool Write(std::string_view bytes);
  // Sleeps, but wakes early when the peer stops; false then.
  bool Sleep(std::chrono::milliseconds d);

 private:
  friend class FakeRawPeer;
  FakeRawConnection(class FakeRawPeer* peer, int fd) : peer_(peer), fd_(fd) {}
  class FakeRawPeer* peer_;
  int fd_;
};

class FakeRawPeer {
 public:
  using Handler = std::function<void(const std::string& message, FakeRawConnection&)>;

  explicit FakeRawPeer(Handler handler);
  ~FakeRawPeer();
  FakeRawPeer(const FakeRawPeer&) = delete;
  FakeRawPeer& operator=(const FakeRawPeer&) = delete;

  int Port() const { return port_; }
  // The messages received, one per connection, in arrival order.
  std::vector<std::string> Messages() const;

 private:
  friend class FakeRawConnection;
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards messages_, threads_
  std::vector<std::string> messages_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace zorian::testing
