/*
 * Turns a parsed Beast request into the router's Request, and the router's Response back into a
 * Beast answer ready to write. BodyLimitOf needs only method and target, so the cap can be settled
 * before a body is read. ToAnswer lets the wire side decide length and connection handling,
 * whatever the response's own headers say.
 */
#include "core/pkg/httpserver/wire_messages.h"

#include "core/pkg/logger/logger.h"

namespace zorian::http {

namespace {

// Names must be printable ASCII without space or colon; values are refused only for CR, LF or NUL,
// so tabs and non-ASCII bytes pass.
bool SafeField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool BodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

size_t BodyLimitOf(const Router& router, const ServerOptions& options, std::string_view method,
                   std::string_view target) {
  // "/a?x=1" gives "/a"; without a '?' find returns npos and substr keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  size_t limit = router.BodyLimitFor(method, path);
  return limit == 0 ? options.defaultBodyLimit : limit;
}

Request ToRequest(WireRequest& message, std::shared_ptr<const BodyFile> bodyFile,
                  std::string peerAddress, uint16_t peerPort) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  request.routePath = request.path;
  request.protocol = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : message)
    request.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                        std::string_view(field.value().data(), field.value().size()));
  request.body = std::move(message.body());
  request.bodyFile = std::move(bodyFile);
  request.peerAddress = std::move(peerAddress);
  request.peerPort = peerPort;
  return request;
}

WireAnswer ToAnswer(Response& response, unsigned version, bool head, bool keepAlive) {
  WireAnswer answer;
  // Status 0 means the response set none and counts as 200.
  int status = response.status == 0 ? 200 : response.status;
  if (status < 100 || status > 999) {
    log::Errorf("invalid status code {} answered as 500", status);
    status = 500;
    response.body.clear();
    response.pieces.clear();
  }
  answer.result(static_cast<unsigned>(status));
  answer.reason(std::string(ReasonPhrase(status)));
  answer.version(version);
  for (const auto& [name, value] : response.headers.Entries()) {
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
        EqualsIgnoreCase(name, "Connection"))
      continue;
    // A field that would split the header block is never sent.
    if (!SafeField(name, value)) {
      log::Error("header field dropped: invalid characters", {{"field", name}});
      continue;
    }
    // insert, unlike set, keeps earlier fields of the same name, so several Set-Cookie fields
    // survive.
    answer.insert(name, value);
  }
  // Beast picks the Connection field by version, so version() has to come first.
  answer.keep_alive(keepAlive);
  if (BodyForbidden(status)) {
    response.body.clear();
    response.pieces.clear();
  } else {
    // Measured before the moves below empty the response; HEAD needs this length too.
    answer.content_length(response.BodySize());
    if (!head) answer.body() = {std::move(response.body), std::move(response.pieces)};
  }
  return answer;
}

}  // namespace zorian::http
