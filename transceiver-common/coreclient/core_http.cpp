/*
 * Sends requests to the core through a loopback client and turns its error answers into readable
 * errors. Plain and Retrying share one attempt function, which builds the request and ties the
 * caller's cancel token to the call in flight; Retrying adds the loop, the waits and the choice of
 * which answers are final.
 */
#include "transceiver-common/coreclient/core_http.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/pkg/dto/wire_records.h"
#include "core/pkg/json/json_writer.h"

namespace zorian::transceiver {
namespace {

// Long enough for any error text of the core, short enough for a log line
// when the answer is an HTML page or a dump.
constexpr size_t kAnswerTextCap = 512;

// A body that is not a JSON object, does not fit ErrorDTO or has an empty error text falls back to
// the raw body without its trailing line breaks.
std::string CoreErrorText(const std::string& body) {
  if (auto parsed = json::Parse(body); parsed && parsed->is_object()) {
    dto::ErrorDTO error;
    if (dto::FromJson(*parsed, error) && !error.Error.empty()) return error.Error;
  }
  std::string text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A body of 600 bytes becomes its first 512 plus "...", so 515 in all.
  if (text.size() > kAnswerTextCap) text = text.substr(0, kAnswerTextCap) + "...";
  return text;
}

}  // namespace

CoreHttp::CoreHttp(loopback::Client& client, Sleeper& sleeper, CancelToken& cancel,
                   CoreHttpOptions options)
    : client_(client), sleeper_(sleeper), cancel_(cancel), options_(options) {}

Result<loopback::Response> CoreHttp::attempt(const std::string& method, const std::string& url,
                                             const std::string& body) {
  auto parsed = loopback::ParseHttpUrl(url);
  if (!parsed) return fail(wrap(parsed.error(), fmt::format("{} {}", method, url)));
  loopback::Request request{.method = method,
                            .host = parsed->host,
                            .port = parsed->port,
                            .target = parsed->target,
                            .body = body,
                            .timeout = options_.attemptTimeout,
                            .maxResponseBytes = options_.maxAnswerBytes};
  if (!body.empty()) request.headers.Set("Content-Type", "application/json");
  // The client takes its own token type, so a cancel of the daemon's token is passed on to one
  // that lives for this attempt.
  loopback::CancelToken inFlight;
  auto subscription = cancel_.Subscribe([&inFlight] { inFlight.Cancel(); });
  auto response = client_.Do(request, &inFlight);
  // The callback refers to the local inFlight, so it must be unsubscribed before this function
  // returns.
  cancel_.Unsubscribe(subscription);
  return response;
}

Result<loopback::Response> CoreHttp::Plain(const std::string& method, const std::string& url,
                                           const std::string& body) {
  return attempt(method, url, body);
}

Result<loopback::Response> CoreHttp::Retrying(const std::string& method, const std::string& url,
                                              const std::string& body) {
  const int attempts = options_.maxRetries + 1;
  for (int n = 0; n < attempts; ++n) {
    // No wait comes before the first attempt; with a 5 s step, n = 1 waits 5 s and n = 3 waits 15
    // s.
    if (n > 0 && !sleeper_.Sleep(options_.backoffStep * n, cancel_))
      return fail(wrap(loopback::ErrCancelled, fmt::format("{} {}", method, url)));
    // Catches a token cancelled before the first attempt, where no sleep would notice it.
    if (cancel_.Cancelled())
      return fail(wrap(loopback::ErrCancelled, fmt::format("{} {}", method, url)));
    auto response = TRY(attempt(method, url, body));
    if (response.status != 0 && response.status < 502) return response;
  }
  return failf("{} {} giving up after {} attempts", method, url, attempts);
}

Error AnswerError(const std::string& method, const std::string& url,
                  const loopback::Response& response) {
  return errorf("{} {}: {} {}: {}", method, url, response.status, response.reason,
                CoreErrorText(response.body));
}

}  // namespace zorian::transceiver
