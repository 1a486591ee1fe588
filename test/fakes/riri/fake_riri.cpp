/*
 * Two POST routes lead to login() and frame(), which turn a request into a status and a body that
 * one shared step writes out. A login trades an account's password for a token, and frame() looks
 * that token up to learn the account. Both copy their fault setting under the mutex and act on it
 * after unlocking, so a held request does not block the test's own calls. One condition variable
 * wakes tests waiting for a count as well as held requests.
 */
#include "test/fakes/riri/fake_riri.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::testing {
namespace {

using OJ = nlohmann::ordered_json;

// Not JSON, yet sent with a success status, so a client that goes by the status fails only when it
// parses the body.
constexpr const char* kGarbage = "<html><body>502 Bad Gateway</body></html>";

std::string write(const OJ& value) {
  auto text = json::Write(value);
  return text ? *text : "{}";
}

std::string message(const std::string& text) { return write(OJ{{"message", text}}); }

}  // namespace

FakeRIRI::FakeRIRI() : FakeRIRI(Options{}) {}

FakeRIRI::FakeRIRI(Options options) : options_(std::move(options)) {
  nextFrameID_ = options_.firstFrameID;
  auto router = std::make_shared<http::Router>();
  auto reply = [](http::Response& response, const Answer& answer) {
    // Status 0 comes from a held request after its release; the response is left untouched.
    if (answer.status == 0) return;
    response.headers.Set("Content-Type", "application/json");
    response.WriteStatus(answer.status);
    response.Write(answer.body);
  };
  router->Root().Post("/account/login",
                      [this, reply](http::Request& request, http::Response& response) {
                        reply(response, login(request.body));
                      });
  router->Root().Post(
      "/meterReadings", [this, reply](http::Request& request, http::Response& response) {
        reply(response, frame(request.headers.Value("Authorization"), request.body));
      });
  http::ServerOptions serverOptions;
  serverOptions.address = options_.address;
  serverOptions.port = options_.port;
  server_ = http::NewHttpServer(serverOptions, router);
  if (auto started = server_->Start(); !started)
    throw std::runtime_error("fake RIRI: " + started.error().message());
}

FakeRIRI::~FakeRIRI() {
  // Must come before Terminate(): a worker waiting in hold() is woken by nothing else.
  Release();
  (void)server_->Terminate();
}

uint16_t FakeRIRI::Port() const { return server_->Port(); }

std::string FakeRIRI::URL() const { return fmt::format("http://{}:{}", options_.address, Port()); }

void FakeRIRI::AddAccount(const std::string& login, const std::string& password) {
  std::lock_guard lock(mutex_);
  accounts_[login] = password;
}

void FakeRIRI::FailLogins(Fault fault) {
  std::lock_guard lock(mutex_);
  loginFault_ = fault;
}

void FakeRIRI::FailFrames(Fault fault) {
  std::lock_guard lock(mutex_);
  frameFault_ = fault;
}

void FakeRIRI::Release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void FakeRIRI::hold() {
  std::unique_lock lock(mutex_);
  // released_ is never reset, so after the first Release() a NoAnswer fault returns here at once.
  changed_.wait(lock, [this] { return released_; });
}

size_t FakeRIRI::Logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

std::vector<FakeRIRI::Frame> FakeRIRI::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool FakeRIRI::WaitForFrames(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count is the total since construction, not new arrivals: with 2 frames recorded, waiting
  // for the next one takes a count of 3. A count already reached returns true immediately, and a
  // timeout gives false.
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

bool FakeRIRI::WaitForLogins(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return logins_ >= count; });
}

FakeRIRI::Answer FakeRIRI::login(const std::string& body) {
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    // Counted before the fault and the body are looked at, so WaitForLogins() can return while the
    // request is still held, and malformed logins count too.
    ++logins_;
    fault = loginFault_;
  }
  changed_.notify_all();
  switch (fault) {
    case Fault::ServerError: return {500, message("internal error")};
    case Fault::Garbage: return {200, kGarbage};
    case Fault::NoAnswer: hold(); return {};
    case Fault::None:
    // Logins carry no date, so this fault leaves them working normally.
    case Fault::InvalidDate: break;
  }

  auto credentials = json::Parse(body);
  if (!credentials || !credentials->is_object()) return {400, message("malformed login")};
  auto user = credentials->find("login");
  auto password = credentials->find("password");
  if (user == credentials->end() || !user->is_string() || password == credentials->end() ||
      !password->is_string())
    return {400, message("malformed login")};

  std::lock_guard lock(mutex_);
  auto account = accounts_.find(user->get<std::string>());
  if (account == accounts_.end() || account->second != password->get<std::string>())
    return {401, message("invalid credentials")};
  // With the default prefix the first token is riri-token-1. A second login of the same account
  // gets riri-token-2, and the first stays valid because tokens are not removed.
  std::string token = fmt::format("{}{}", options_.tokenPrefix, ++tokenCount_);
  tokens_[token] = account->first;
  return {200, write(OJ{{"token", token}})};
}

FakeRIRI::Answer FakeRIRI::frame(const std::string& authorization, const std::string& body) {
  std::string account;
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    const std::string bearer = "Bearer ";
    // rfind from position 0 can match only at the start, so "Bearer riri-token-1" looks up
    // "riri-token-1". The scheme is compared with its exact case and single space.
    auto token = authorization.rfind(bearer, 0) == 0
                     ? tokens_.find(authorization.substr(bearer.size()))
                     : tokens_.end();
    // Returns without settle(), so a post with an unknown token leaves no frame and wakes no
    // waiter.
    if (token == tokens_.end()) return {401, message("invalid token")};
    account = token->second;
    fault = frameFault_;
  }

  // Records the frame with its answer, once the answer is known.
  auto settle = [&](Answer answer, int64_t id = 0) {
    {
      // The mutex is not recursive, so settle() must be called with it free; the token lookup and
      // the ID step keep their locks in small scopes for that reason.
      std::lock_guard lock(mutex_);
      frames_.push_back({id, account, body, answer.status});
    }
    changed_.notify_all();
    return answer;
  };
  switch (fault) {
    case Fault::ServerError: return settle({500, message("internal error")});
    case Fault::Garbage: return settle({201, kGarbage});
    case Fault::NoAnswer:
      // Recorded before holding, so a test can wait for this frame, see status 0 and then call
      // Release().
      settle({});
      hold();
      return {};
    case Fault::None:
    case Fault::InvalidDate: break;
  }

  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return settle({400, message("malformed frame")});
  auto date = parsed->find("date");
  if (date == parsed->end() || !date->is_string() || !Time::ParseRFC3339(date->get<std::string>()))
    return settle({400, message("date must be RFC 3339")});
  auto building = parsed->find("buildingId");
  if (building == parsed->end() || !building->is_number_integer())
    return settle({400, message("buildingId must be an integer")});

  int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Taken only after the checks pass, so rejected frames use up no ID: starting at 1, a 400
    // followed by a good frame still gives that frame ID 1.
    id = nextFrameID_++;
  }
  OJ answer = OJ::object();
  answer["id"] = id;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) answer[it.key()] = it.value();
  // Overwrites the date copied just above; the 201 and the new ID stay as for a good frame.
  if (fault == Fault::InvalidDate) answer["date"] = "yesterday at noon";
  return settle({201, write(answer)}, id);
}

}  // namespace zorian::testing
