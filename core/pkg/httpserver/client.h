#pragma once
// Plain-HTTP client over Beast for the daemons that link no libcurl (the
// transceivers' and the display agent's core client) and for the REST
// API's pass-through. Every request has a time limit and an answer cap and
// can be cancelled from another thread. One connection per request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/http_types.h"

namespace zorian::http {

struct ClientRequest {
  std::string method = "GET";
  std::string host;  // name or address; IPv6 without brackets
  uint16_t port = 80;
  std::string target = "/";  // path and query
  Headers headers;           // Host is added from host:port when absent
  std::string body;
  // The whole exchange: resolving, connecting, writing and reading.
  std::chrono::milliseconds timeout{30'000};
  size_t maxResponseBytes = 8 * 1024 * 1024;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

// Cancels the requests it was handed to, from any thread; a request
// started after Cancel fails at once.
class CancelToken {
 public:
  void Cancel();
  bool Cancelled() const;

 private:
  friend class HttpClientImpl;
  // Returns false (and registers nothing) when already cancelled.
  bool Register(std::function<void()> onCancel);
  void Unregister();

  mutable std::mutex mutex_;  // guards both fields
  bool cancelled_ = false;
  std::function<void()> onCancel_;
};

extern const Error ErrRequestCancelled;
extern const Error ErrRequestTimeout;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure is an error; any HTTP status is a response.
  virtual Result<ClientResponse> Do(const ClientRequest& request, CancelToken* cancel = nullptr) = 0;
};

std::unique_ptr<HttpClient> NewHttpClient();

struct ParsedUrl {
  std::string host;
  uint16_t port = 80;
  std::string target;  // "/" at least
};
// "http://host:port/path?query"; only plain http.
Result<ParsedUrl> ParseHttpUrl(std::string_view url);

}  // namespace zorian::http
