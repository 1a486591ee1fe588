#pragma once
// The one client of the gateway's own daemons on the loopback interface:
// plain HTTP over Beast, with no libcurl, OpenSSL or MariaDB behind it, so
// the daemons that reach the core (transceivers, display agent) stay lean,
// and the core reaches the transceivers with it too (commands, reload
// notices, the REST API's pass-through). Outside peers use
// core/pkg/httpclient instead.
//
// Every request has a time limit and an answer cap and can be cancelled
// from another thread. One connection per request and no state shared
// between requests: a Client is safe to use from many threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/http_types.h"

namespace zorian::loopback {

struct Request {
  std::string method = "GET";
  std::string host;  // name or address; IPv6 without brackets
  uint16_t port = 80;
  std::string target = "/";  // path and query
  http::Headers headers;     // Host is added from host:port when absent
  std::string body;
  // The whole exchange: resolving, connecting, writing and reading.
  std::chrono::milliseconds timeout{30'000};
  size_t maxResponseBytes = 8 * 1024 * 1024;
};

struct Response {
  int status = 0;
  // The reason phrase as sent, or the standard one when the status line
  // has none (empty for a code without one).
  std::string reason;
  http::Headers headers;
  std::string body;
};

// Cancels the requests it was handed to, from any thread; a request
// started after Cancel fails at once.
class CancelToken {
 public:
  void Cancel();
  bool Cancelled() const;

 private:
  friend class ClientImpl;
  // Returns false (and registers nothing) when already cancelled.
  bool Register(std::function<void()> onCancel);
  void Unregister();

  mutable std::mutex mutex_;  // guards both fields
  bool cancelled_ = false;
  std::function<void()> onCancel_;
};

extern const Error ErrCancelled;
// The request ran past its time limit.
extern const Error ErrTimeout;

class Client {
 public:
  virtual ~Client() = default;
  // A transport failure is an error; any HTTP status is a response.
  virtual Result<Response> Do(const Request& request, CancelToken* cancel = nullptr) = 0;
};

std::unique_ptr<Client> NewClient();

struct ParsedUrl {
  std::string host;
  uint16_t port = 80;
  std::string target;  // "/" at least
};
// "http://host:port/path?query"; only plain http.
Result<ParsedUrl> ParseHttpUrl(std::string_view url);

}  // namespace zorian::loopback
