#pragma once
// FakeRIRI: the RIRI energy service as the gateway uses it, on a loopback
// port of core/pkg/httpserver (the gateway's `ririURL` points at URL()).
//
//  - POST /account/login with {"login", "password"}: 200 {"token": ...} for
//    an account of the table, 401 for any other.
//  - POST /meterReadings with "Authorization: Bearer <token>": a token the
//    fake handed out, else 401; a JSON object whose "date" is RFC 3339 text
//    and whose "buildingId" is an integer, else 400; answered 201 with a new
//    "id" followed by the frame's own keys.
//
// Faults, per route until changed: a 500, a garbage body under a success
// status, an answer whose "date" is not RFC 3339 (frames), or no answer
// until Release() or the fake's end (the client's time limit ends it).
//
// Threads: requests are served on the server's workers; the accounts, the
// faults and the record are guarded by one mutex, so tests may change them
// while it serves.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/httpserver/server.h"

namespace zorian::testing {

class FakeRIRI {
 public:
  enum class Fault { None, ServerError, Garbage, InvalidDate, NoAnswer };

  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port
    int64_t firstFrameID = 1;
    // Tokens are this text followed by a count.
    std::string tokenPrefix = "riri-token-";
  };

  // One frame post that passed the token check, recorded once its answer
  // is decided (a held one at once).
  struct Frame {
    int64_t id = 0;       // the ID answered, 0 when the answer was a fault or a 400
    std::string account;  // whose token it carried
    std::string body;     // as received
    int status = 0;       // what the fake answered (0: held, no answer)
  };

  FakeRIRI();
  explicit FakeRIRI(Options options);
  ~FakeRIRI();
  FakeRIRI(const FakeRIRI&) = delete;
  FakeRIRI& operator=(const FakeRIRI&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  void AddAccount(const std::string& login, const std::string& password);
  void FailLogins(Fault fault);
  void FailFrames(Fault fault);
  // Lets every held request go, now and from now on.
  void Release();

  // Login requests received, answered or not.
  size_t Logins() const;
  std::vector<Frame> Frames() const;
  // Waits until `count` frames are recorded.
  bool WaitForFrames(size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForLogins(size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer login(const std::string& body);
  Answer frame(const std::string& authorization, const std::string& body);
  void hold();

  Options options_;
  mutable std::mutex mutex_;  // guards everything below but server_
  mutable std::condition_variable changed_;
  std::map<std::string, std::string> accounts_;  // login to password
  std::map<std::string, std::string> tokens_;    // token to login
  Fault loginFault_ = Fault::None;
  Fault frameFault_ = Fault::None;
  bool released_ = false;
  size_t logins_ = 0;
  uint64_t tokenCount_ = 0;
  int64_t nextFrameID_ = 1;
  std::vector<Frame> frames_;
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace zorian::testing
