/*
 * Serves scripted HTTP answers on a loopback port and keeps a record of what was asked. A
 * catch-all route records each request, wakes waiters, takes its answer from next() and, for a
 * stalled one, blocks until Release(). The script, the record and the release flag share one
 * mutex; one condition variable serves both stalled handlers and WaitForRequests(), hence
 * notify_all.
 */
#include "test/fakes/core/fake_core.h"
#include "core/pkg/utils/files.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorian::testing {

std::string WireFixture(const std::string& name) {
  auto text = utils::ReadFile(std::string(ZORIAN_WIRE_FIXTURE_DIR) + "/" + name);
  if (!text) throw std::runtime_error("no wire fixture " + name + ": " + text.error().message());
  return *text;
}

FakeCore::FakeCore() {
  auto router = std::make_shared<http::Router>();
  router->Root().Any("/*", [this](http::Request& request, http::Response& response) {
    {
      // Scoped because next() locks the same non-recursive mutex. Recording comes before the
      // answer is chosen, so a test can see a request whose answer is still stalled.
      std::lock_guard lock(mutex_);
      requests_.push_back(
          {request.method, request.target, request.body, request.headers.Value("Content-Type")});
    }
    changed_.notify_all();
    FakeAnswer answer = next(request.method, request.target);
    if (answer.stall) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return released_; });
    }
    if (!answer.contentType.empty()) response.headers.Set("Content-Type", answer.contentType);
    response.WriteStatus(answer.status);
    response.Write(answer.body);
  });
  http::ServerOptions options;
  options.address = "127.0.0.1";
  server_ = http::NewHttpServer(options, router);
  if (auto st = server_->Start(); !st)
    throw std::runtime_error("fake core: " + st.error().message());
}

FakeCore::~FakeCore() {
  // A stalled handler waits without a timeout, so it has to be let go before the server is
  // terminated.
  Release();
  (void)server_->Terminate();
}

uint16_t FakeCore::Port() const { return server_->Port(); }

std::string FakeCore::BaseURL() const { return fmt::format("http://127.0.0.1:{}/com/v1", Port()); }

void FakeCore::Script(const std::string& method, const std::string& target,
                      std::vector<FakeAnswer> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = script_[method + " " + target];
  // Replaces whatever was left of an earlier script; an empty list puts the route back on its
  // unscripted answer.
  queue.assign(answers.begin(), answers.end());
}

void FakeCore::Answer(const std::string& method, const std::string& target, int status,
                      std::string body) {
  Script(method, target, {FakeAnswer{.status = status, .body = std::move(body)}});
}

void FakeCore::AnswerFixture(const std::string& method, const std::string& target,
                             const std::string& fixture, int status) {
  Answer(method, target, status, WireFixture(fixture));
}

void FakeCore::Release() {
  {
    std::lock_guard lock(mutex_);
    // Never reset: a stall scripted after this no longer holds.
    released_ = true;
  }
  changed_.notify_all();
}

FakeAnswer FakeCore::next(const std::string& method, const std::string& target) {
  std::lock_guard lock(mutex_);
  // The target must match exactly, query included.
  auto it = script_.find(method + " " + target);
  if (it == script_.end() || it->second.empty()) {
    if (method == "GET" && target.ends_with("/health"))
      return FakeAnswer{.status = 200, .body = "{\"healthy\":true}\n"};
    return FakeAnswer{.status = 404, .body = "404 page not found\n", .contentType = "text/plain"};
  }
  FakeAnswer answer = it->second.front();
  // The last answer stays queued: with {503, 200} the first request gets 503, every later one 200.
  if (it->second.size() > 1) it->second.pop_front();
  return answer;
}

std::vector<RecordedRequest> FakeCore::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeCore::Requests(const std::string& method,
                                                const std::string& target) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.method == method && r.target == target) out.push_back(r);
  return out;
}

bool FakeCore::WaitForRequests(const std::string& method, const std::string& target, size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts the whole record, so requests that arrived before the call count too; false means the
  // timeout passed first.
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : requests_)
      if (r.method == method && r.target == target) ++n;
    return n >= count;
  });
}

}  // namespace zorian::testing
