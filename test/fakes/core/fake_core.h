#pragma once
// FakeCore: the core daemon's local API as the transceiver daemons and the
// display agent see it, on an ephemeral loopback port of core/pkg/httpserver.
// Tests script each
// route's answers (a fixture body from test/fixtures/wire, 503s, HTML,
// truncated JSON, a stall until released) and read back every request it
// received. The health route answers 200 {"healthy":true} unless scripted;
// any other unscripted request gets 404.
//
// Threads: requests are served on the server's workers; the script and the
// record are guarded by one mutex, so tests may script while it serves.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/httpserver/server.h"

namespace zorian::testing {

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Held until Release() (or the fake's end) before it is written.
  bool stall = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string body;
  std::string contentType;
};

class FakeCore {
 public:
  FakeCore();
  ~FakeCore();

  uint16_t Port() const;
  // "http://127.0.0.1:<port>/com/v1"
  std::string BaseURL() const;

  // Answers in turn to method and target ("/com/v1/instance/7"); the last
  // one repeats.
  void Script(const std::string& method, const std::string& target,
              std::vector<FakeAnswer> answers);
  void Answer(const std::string& method, const std::string& target, int status, std::string body);
  // A body from test/fixtures/wire.
  void AnswerFixture(const std::string& method, const std::string& target,
                     const std::string& fixture, int status = 200);
  // Lets every stalled answer go, now and from now on.
  void Release();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& target) const;
  // Waits until `count` requests of that method and target have arrived.
  bool WaitForRequests(const std::string& method, const std::string& target, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  FakeAnswer next(const std::string& method, const std::string& target);

  mutable std::mutex mutex_;  // guards script_, requests_, released_
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<FakeAnswer>> script_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
  std::unique_ptr<http::HttpServer> server_;
};

// The text of a file under test/fixtures/wire.
std::string WireFixture(const std::string& name);

}  // namespace zorian::testing
