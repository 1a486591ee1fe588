#pragma once
// A stand-in for the local system log: a unix datagram socket at a path of
// the test's choosing that keeps every datagram sent to it, undecoded.
// Single-threaded: the test sends (through the code under test) and then
// reads what arrived; datagrams wait in the socket until read.

#include <string>
#include <vector>

namespace zorian::testing {

class FakeSyslog {
 public:
  // Listens at socketPath (which must not exist yet).
  explicit FakeSyslog(std::string socketPath);
  ~FakeSyslog();
  FakeSyslog(const FakeSyslog&) = delete;
  FakeSyslog& operator=(const FakeSyslog&) = delete;

  const std::string& path() const { return path_; }
  // Every datagram that has arrived since the last call, oldest first.
  std::vector<std::string> Received();
  // Stops listening and removes the socket, as a log daemon that ends.
  void Stop();
  // Listens again at the same path, as a log daemon that was restarted.
  void Start();

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace zorian::testing
