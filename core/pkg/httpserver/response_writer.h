#pragma once
// Handlers of the daemons never write answers themselves: a JSON handler
// returns a body, a status and an error; a file handler returns content, a
// file name, a status and an error. The adapters below turn those into the
// one uniform answer, errors as ErrorDTO {statusCode, status, error}.
// Included by handler code only (it brings nlohmann/json.hpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/http_types.h"

namespace zorian::http {

struct JsonReply {
  // nullopt: no body ("{}", or nothing with 204).
  std::optional<nlohmann::ordered_json> body;
  int status = 200;
  std::optional<Error> error;
  // Not empty: the body is these pieces instead, already written JSON
  // followed by a newline (large answers made of texts kept elsewhere).
  std::vector<BodyPiece> pieces;
};

struct FileReply {
  // nullopt: nothing to send but the status.
  std::optional<std::string> content;
  std::string fileName;
  int status = 200;
  std::optional<Error> error;
};

using JsonHandler = std::function<JsonReply(Request&)>;
using FileHandler = std::function<FileReply(Request&)>;

// Convenience constructors for handlers.
inline JsonReply Reply(nlohmann::ordered_json body, int status = 200) {
  return JsonReply{std::move(body), status, std::nullopt};
}
inline JsonReply ReplyPieces(std::vector<BodyPiece> pieces, int status = 200) {
  return JsonReply{std::nullopt, status, std::nullopt, std::move(pieces)};
}
inline JsonReply ReplyStatus(int status) { return JsonReply{std::nullopt, status, std::nullopt}; }
inline JsonReply ReplyError(int status, Error error) {
  return JsonReply{std::nullopt, status, std::move(error)};
}

Handler ResponseHandler(JsonHandler handler);

// The answer of a deferred JSON route (RouteGroup::Deferred), given once
// from any thread. Copies share one answer.
class JsonResponder {
 public:
  explicit JsonResponder(std::shared_ptr<Responder> responder) : responder_(std::move(responder)) {}
  // The first call answers; later ones are ignored.
  void Reply(JsonReply reply) const;
  // Runs `task` on a handler thread of the server (Responder::OnWorker): work
  // that may block, answering through this responder.
  void OnWorker(std::function<void()> task) const;

 private:
  std::shared_ptr<Responder> responder_;
};

// Runs on the I/O thread and must not block: answers through the responder
// at once or later.
using DeferredJsonHandler = std::function<void(Request&, JsonResponder)>;
// Declared with RouteGroup::Deferred. Served in any other way (another kind
// of route, a router served directly), the handler runs on the calling
// thread, its work for a handler thread runs at once and its answer is
// waited for.
Handler DeferredResponseHandler(DeferredJsonHandler handler);
Handler FileResponseHandler(FileHandler handler);

// Writes the ErrorDTO answer; a status below 300 becomes 500.
void WriteError(Response& response, int status, const Error& error);

// {"statusCode":..,"status":..,"error":..} followed by a newline.
Result<std::string> ErrorBody(int status, std::string_view message);

// The Content-Disposition value of a file answer. Names made of token
// characters ("icon.png", "My-Device.zod") are inserted unchanged; others
// are quoted with '"' and '\' escaped, and control characters are dropped,
// so a stored name can never split or forge header fields.
std::string AttachmentDisposition(std::string_view fileName);

}  // namespace zorian::http
