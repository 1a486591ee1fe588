#include "core/pkg/httpserver/response_writer.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "core/pkg/httpserver/mime_sniff.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"

namespace zorian::http {
namespace {

// The writer's contract is one JSON value followed by a newline.
std::string WithNewline(std::string text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

int ErrorStatus(int status) { return status < 300 ? 500 : status; }

// The "%v" form of the error record, for the log line of a failed write.
std::string ErrorRecordText(int status, std::string_view message) {
  return fmt::format("{{{} {} {}}}", status, ReasonPhrase(status), message);
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

// The one uniform answer of a JSON reply.
void WriteReply(Response& response, JsonReply reply);

// The responder of a deferred JSON handler served on a thread that may
// block (a router served directly, as the route tests do): work meant for a
// handler thread runs at once, and the handler's answer is waited for.
class WaitingResponder final : public Responder {
 public:
  void Answer(std::function<void(Response&)> fill) override {
    std::lock_guard lock(mu_);
    if (fill_) return;
    fill_ = std::move(fill);
    answered_.notify_all();
  }
  void OnWorker(std::function<void()> task) override { task(); }
  void WhenAnswered(std::function<void(const Response&)>) override {}

  std::function<void(Response&)> Wait() {
    std::unique_lock lock(mu_);
    answered_.wait(lock, [&] { return static_cast<bool>(fill_); });
    return fill_;
  }

 private:
  std::mutex mu_;
  std::condition_variable answered_;
  std::function<void(Response&)> fill_;  // guarded by mu_
};

void WaitedReply(const DeferredJsonHandler& handler, Request& request, Response& response) {
  auto waiting = std::make_shared<WaitingResponder>();
  handler(request, JsonResponder(waiting));
  waiting->Wait()(response);
}

}  // namespace

Result<std::string> ErrorBody(int status, std::string_view message) {
  nlohmann::ordered_json dto;
  dto["statusCode"] = status;
  dto["status"] = std::string(ReasonPhrase(status));
  dto["error"] = std::string(message);
  auto text = json::Write(dto);
  if (!text) return fail(text.error());
  return WithNewline(std::move(*text));
}

void WriteError(Response& response, int status, const Error& error) {
  status = ErrorStatus(status);
  auto body = ErrorBody(status, error.message());
  if (!body) {
    Error failure = body.error();
    log::Errorf("error writing error DTO: {}, {}", ErrorRecordText(status, error.message()),
                failure.message());
    // The client still learns that the request failed, and why the answer
    // could not be written.
    status = 500;
    body = ErrorBody(status, failure.message());
  }
  response.WriteStatus(status);
  if (body) response.Write(*body);
}

namespace {

void WriteReply(Response& response, JsonReply reply) {
  if (reply.error) {
    WriteError(response, reply.status, *reply.error);
    log::Error("responsehandler: error handling http request: " + reply.error->message());
    return;
  }
  if (!reply.pieces.empty()) {
    response.WriteStatus(reply.status);
    response.pieces = std::move(reply.pieces);
    return;
  }
  if (reply.body) {
    // Encoded before the status goes out: a body that cannot be written
    // (NaN) turns the answer into a 500 that says so, never a success
    // status with an empty body.
    auto text = json::Write(*reply.body);
    if (!text) {
      log::Error("responsehandler: error encoding response to output: " + text.error().message());
      WriteError(response, 500, wrap(text.error(), "error encoding response"));
      return;
    }
    response.WriteStatus(reply.status);
    response.Write(WithNewline(std::move(*text)));
    return;
  }
  response.WriteStatus(reply.status);
  if (reply.status == 204) return;
  response.Write("{}");
}

}  // namespace

Handler ResponseHandler(JsonHandler handler) {
  return [handler = std::move(handler)](Request& request, Response& response) {
    WriteReply(response, handler(request));
  };
}

void JsonResponder::Reply(JsonReply reply) const {
  responder_->Answer([reply = std::move(reply)](Response& response) mutable {
    WriteReply(response, std::move(reply));
  });
}

void JsonResponder::OnWorker(std::function<void()> task) const {
  responder_->OnWorker(std::move(task));
}

Handler DeferredResponseHandler(DeferredJsonHandler handler) {
  return [handler = std::move(handler)](Request& request, Response& response) {
    auto responder = response.Defer();
    // Served on a handler thread (not declared as a deferred route): the
    // handler's later answer is awaited here.
    if (!responder) return WaitedReply(handler, request, response);
    handler(request, JsonResponder(std::move(responder)));
  };
}

Handler FileResponseHandler(FileHandler handler) {
  return [handler = std::move(handler)](Request& request, Response& response) {
    FileReply reply = handler(request);
    if (reply.error) {
      int status = ErrorStatus(reply.status);
      auto body = ErrorBody(status, reply.error->message());
      if (!body) {
        log::Errorf("error encoding error DTO {}", body.error().message());
        WriteError(response, 500, body.error());
        return;
      }
      response.WriteStatus(status);
      response.Write(*body);
      return;
    }
    if (!reply.content) {
      response.WriteStatus(reply.status);
      return;
    }
    response.headers.Set("Content-Type", DetectContentType(*reply.content));
    response.headers.Set("Content-Disposition", AttachmentDisposition(reply.fileName));
    response.WriteStatus(reply.status);
    response.body.append(*reply.content);
  };
}

std::string AttachmentDisposition(std::string_view fileName) {
  std::string clean;
  bool plain = !fileName.empty();
  for (unsigned char c : fileName) {
    if (c < 0x20 || c == 0x7f) continue;
    if (!IsTokenChar(c)) plain = false;
    clean.push_back(static_cast<char>(c));
  }
  if (plain) return "attachment; filename=" + clean;
  std::string quoted = "attachment; filename=\"";
  for (char c : clean) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace zorian::http
