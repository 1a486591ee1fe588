/*
 * Builds requests to a controller, sends them through the shared HTTP client and turns answer
 * statuses into errors. SendJson and the Send without a request object only prepare a request and
 * pass it to the main Send, so address check, authorization and limits are applied in one place.
 * Send does not look at the status itself: the caller picks CheckStatus or CheckLoginStatus for
 * the answer. Callers that put a name into a path encode it with PathSegment first, because the
 * path is appended to the URL as it is.
 */
#include "core/internal/service/app/controllers/fibaro/fibaro_request.h"

#include <utility>

#include "core/pkg/crypto/base64.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/utils/strings.h"

namespace zorian::service::fibaro {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads one number per pass and then expects a dot or the end. "1.2.3" ends with three parts and
// fails, "1..2" fails on the empty part, and "1.2.3.4." fails at the dot after the fourth.
bool isIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i])) {
      value = value * 10 + (s[i] - '0');
      // Checked at each digit, so `value` cannot overflow however long the text is. The second
      // condition refuses a fourth digit, as in "0001".
      if (value > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i == start) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The `<=` is needed for a trailing dot: after "a." start equals the size, and one more pass
  // finds the empty label and refuses it.
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLetter(c) && !isDigit(c) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

bool IsControllerAddress(std::string_view address) {
  // "1.2.3" would pass as a host name, since labels may consist of digits; judged as IPv4 it
  // fails. Empty text also takes this branch and is refused.
  if (address.find_first_not_of("0123456789.") == std::string_view::npos) return isIPv4(address);
  return isHostName(address);
}

Result<std::string> ControllerURL(std::string_view address, std::string_view path) {
  if (!IsControllerAddress(address)) return failf("invalid controller address \"{}\"", address);
  std::string url = "http://";
  url.append(address).append(":80").append(path);
  return url;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". A slash becomes "%2F" and cannot start a
// new segment.
std::string PathSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // As a signed char, a byte above 0x7F would be negative and index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (isLetter(ch) || isDigit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string AuthorizationHeader(std::string_view username, std::string_view password) {
  std::string plain;
  plain.append(username).append(":").append(password);
  return "Basic " + crypto::Base64Encode(plain);
}

Error ResponseError(const httpclient::Response& response) {
  return errorf("response error: {}, {}", response.status, response.body);
}

Status CheckStatus(const httpclient::Response& response) {
  // Redirects (3xx) count as failures too.
  if (response.statusCode < 300) return ok();
  return fail(ResponseError(response));
}

std::string DescribeAnswer(const httpclient::Response& response) {
  constexpr size_t kShown = 256;
  std::string text = response.status;
  if (!response.body.empty()) {
    text += ": ";
    text += response.body.substr(0, kShown);
    // The dots mark a cut text only: a body of 256 bytes is shown whole without them, one of 257
    // is cut.
    if (response.body.size() > kShown) text += "...";
  }
  return text;
}

Status CheckLoginStatus(const httpclient::Response& response) {
  // Tested first, because 401 is also above 299 and would otherwise be reported as a connection
  // error.
  if (response.statusCode == 401) return fail(ErrControllerAuthorizationError);
  if (response.statusCode > 299) return fail(ErrControllerConnectionError);
  return ok();
}

Result<httpclient::Response> FibaroRequester::Send(const FibaroConnection& connection,
                                                   std::string_view path,
                                                   httpclient::Request request) const {
  // A bad address returns here, before the client is called.
  request.url = TRY(ControllerURL(connection.address, path));
  // Both ways a request can carry credentials are cleared, the header in any letter case, so
  // exactly one Authorization header goes out.
  request.basicAuth.reset();
  std::erase_if(request.headers,
                [](const auto& h) { return utils::EqualFold(h.first, "Authorization"); });
  request.headers.emplace_back("Authorization",
                               AuthorizationHeader(connection.username, connection.password));
  request.timeout = kRequestTimeout;
  request.maxBodyBytes = kMaxAnswerBytes;
  return client_.Do(request);
}

Result<httpclient::Response> FibaroRequester::Send(const FibaroConnection& connection,
                                                   std::string_view method,
                                                   std::string_view path) const {
  httpclient::Request request;
  request.method = std::string(method);
  // The Request argument selects the main Send, which fills in the URL, the authorization and the
  // limits.
  return Send(connection, path, std::move(request));
}

Result<httpclient::Response> FibaroRequester::SendJson(const FibaroConnection& connection,
                                                       std::string_view method,
                                                       std::string_view path,
                                                       std::string json) const {
  httpclient::Request request;
  request.method = std::string(method);
  request.SetJsonBody(std::move(json));
  return Send(connection, path, std::move(request));
}

}  // namespace zorian::service::fibaro
