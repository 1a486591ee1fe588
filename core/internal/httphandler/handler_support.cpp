#include "core/internal/httphandler/handler_support.h"

#include <charconv>
#include <limits>

#include "core/pkg/json/json_writer.h"

namespace zorian::httphandler {

Result<int32_t> ParseID(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || (!digits.empty() && digits.front() == '-' && text.front() == '+') ||
      (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != digits.data() + digits.size()) {
    return failf("parsing \"{}\": invalid syntax", text);
  }
  if (ec == std::errc::result_out_of_range || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return failf("parsing \"{}\": value out of range", text);
  }
  return static_cast<int32_t>(value);
}

Result<int32_t> PathID(const http::Request& request, const std::string& name) {
  return ParseID(request.PathParam(name));
}

namespace {

// Query components decode '+' as a blank, unlike path segments.
std::string DecodeQueryComponent(std::string_view raw) {
  std::string plus(raw);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return http::PercentDecode(plus).value_or(plus);
}

}  // namespace

std::optional<std::string> QueryValue(const http::Request& request, std::string_view key) {
  std::string_view query = request.query;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = DecodeQueryComponent(pair.substr(0, eq));
    if (name != key) continue;
    return eq == std::string_view::npos ? std::string() : DecodeQueryComponent(pair.substr(eq + 1));
  }
  return std::nullopt;
}

Result<std::string> ReadBody(const http::Request& request) {
  if (!request.bodyFile) return request.body;
  return TRY_WRAP(request.bodyFile->Read(0, request.bodyFile->Size()),
                  "error reading request body");
}

namespace {

// The JSON reader quotes the token it stopped at ("; last read: '...'"),
// which can be part of a password, a PSK or a token; the message goes to the
// text log as well as to the caller, so that quote is dropped.
std::string WithoutLastRead(std::string message) {
  static constexpr std::string_view kLastRead = "; last read: '";
  size_t start = message.find(kLastRead);
  if (start == std::string::npos) return message;
  size_t expected = message.find("'; expected ", start + kLastRead.size());
  message.erase(start, expected == std::string::npos ? std::string::npos : expected + 1 - start);
  return message;
}

}  // namespace

Result<nlohmann::ordered_json> ParseJson(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) {
    std::string message = WithoutLastRead(parsed.error().message());
    // An unchanged message keeps its error, so a depth refusal stays one.
    if (message == parsed.error().message()) return parsed;
    return fail(std::move(message));
  }
  return parsed;
}

int BodyErrorStatus(const Error& error, int status) {
  return is(error, json::ErrNestingTooDeep) ? 400 : status;
}

Result<nlohmann::ordered_json> ParseObjectBody(const http::Request& request, const char* record) {
  auto text = TRY(ReadBody(request));
  auto parsed = TRY(ParseJson(text));
  if (!parsed.is_object() && !parsed.is_null()) {
    return tl::unexpected(jsoncodec::TypeError(parsed, record, "object"));
  }
  return parsed;
}

}  // namespace zorian::httphandler
