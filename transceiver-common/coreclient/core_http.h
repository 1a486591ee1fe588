#pragma once
// The two ways the core client sends a request to the core daemon:
//
// - plain: one attempt;
// - retrying: an answer of 502 or above (or no status at all) is tried
//   again, 10 times at most, waiting 5 s times the retry number before each
//   retry (5, 10, ... 50 s: 275 s in all); after the eleventh such answer the
//   request fails with "<method> <url> giving up after 11 attempts". A
//   transport failure, a time-out included, and every status below 502 are
//   final at once.
//
// Every attempt has its own time limit (30 s) and answer cap. A cancelled
// token ends a wait or an attempt in flight at once with a cancellation
// error, so a stopping daemon is never held up by the back-off.
//
// No state beyond what the constructor sets: safe for many threads at once.

#include <chrono>
#include <cstddef>
#include <string>

#include "core/pkg/errors/error.h"
#include "core/pkg/loopbackclient/client.h"
#include "transceiver-common/lifecycle/cancel_token.h"

namespace zorian::transceiver {

struct CoreHttpOptions {
  std::chrono::milliseconds attemptTimeout{30'000};
  size_t maxAnswerBytes = 16 * 1024 * 1024;
  int maxRetries = 10;
  std::chrono::milliseconds backoffStep{5'000};
};

class CoreHttp {
 public:
  // The client, sleeper and token must outlive this object.
  CoreHttp(loopback::Client& client, Sleeper& sleeper, CancelToken& cancel,
           CoreHttpOptions options = {});

  // `url`: the whole address, "http://host:port/path?query". `body` empty:
  // no body and no Content-Type; otherwise sent as application/json.
  Result<loopback::Response> Plain(const std::string& method, const std::string& url,
                                   const std::string& body = "");
  Result<loopback::Response> Retrying(const std::string& method, const std::string& url,
                                      const std::string& body = "");

 private:
  Result<loopback::Response> attempt(const std::string& method, const std::string& url,
                                     const std::string& body);

  loopback::Client& client_;
  Sleeper& sleeper_;
  CancelToken& cancel_;
  CoreHttpOptions options_;
};

// The error of an answer the core gave with a status of 300 or above:
// "<method> <url>: <status> <reason>: <the core's error text>", the text
// taken from the ErrorDTO body, else the body itself (shortened).
Error AnswerError(const std::string& method, const std::string& url,
                  const loopback::Response& response);

}  // namespace zorian::transceiver
