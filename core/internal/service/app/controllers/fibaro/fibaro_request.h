#pragma once
// What the REST clients of both Fibaro controllers (HC2 and HC3) share: how a
// request is formed and sent, and how an answer's status becomes an error.
//
// Both controllers serve their REST API on port 80 of the address the user
// entered. That address is outside input: it must be an IPv4 literal or a
// host name, or the request cannot be formed (no URL is ever built from
// anything else, so it cannot add a port, user-info or a path). Names that
// enter a path (global variables) are percent-encoded as one segment.
//
// Every request carries the Basic authorization of the controller's
// account, runs under a 10 s limit and reads at most kMaxAnswerBytes of the
// answer: a controller that stalls or floods never holds a caller for long.
//
// FibaroRequester holds no state of its own beyond the shared HTTP client,
// which is safe for concurrent use; so is the requester.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpclient/http_client.h"

namespace zorian::service::fibaro {

// Where and as whom a request goes; filled from the controller's settings.
struct FibaroConnection {
  std::string address;  // IPv4 literal or host name, as entered
  std::string username;
  std::string password;
};

inline constexpr std::chrono::seconds kRequestTimeout{10};
// Icons are the largest answers a controller sends.
inline constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

// True for a dotted-quad IPv4 literal (each part 0..255, no leading sign) or
// a host name (labels of letters, digits and inner hyphens, 1..63 bytes each,
// at most 253 in all). Text of digits and dots only is judged as IPv4.
bool IsControllerAddress(std::string_view address);

// "http://" + address + ":80" + path; fails with "invalid controller
// address %q" when the address is neither form above.
Result<std::string> ControllerURL(std::string_view address, std::string_view path);

// `name` percent-encoded as one path segment: every byte but RFC 3986's
// unreserved ones (letters, digits, "-", ".", "_", "~") becomes %XX.
std::string PathSegment(std::string_view name);

// "Basic " + Base64 of username ":" password.
std::string AuthorizationHeader(std::string_view username, std::string_view password);

// "response error: <status line>, <body>", as both controllers' refusals read.
Error ResponseError(const httpclient::Response& response);

// The status line and the first 256 bytes of the body, for error texts
// that show what a controller answered.
std::string DescribeAnswer(const httpclient::Response& response);

// Success below 300, otherwise ResponseError.
Status CheckStatus(const httpclient::Response& response);

// The status rule of the identity reads (info, location): 401 is
// ErrControllerAuthorizationError, any other status above 299
// ErrControllerConnectionError.
Status CheckLoginStatus(const httpclient::Response& response);

class FibaroRequester {
 public:
  explicit FibaroRequester(httpclient::Client& client) : client_(client) {}

  // Sends `request` to `path` (beginning with "/") on the controller, with
  // the Authorization header, the time limit and the answer cap set here
  // (whatever `request` carried for them is replaced). The request's method,
  // body, content type, multipart parts and other headers are kept.
  Result<httpclient::Response> Send(const FibaroConnection& connection, std::string_view path,
                                    httpclient::Request request) const;

  // A request without body.
  Result<httpclient::Response> Send(const FibaroConnection& connection, std::string_view method,
                                    std::string_view path) const;

  // A request with a JSON body (Content-Type "application/json").
  Result<httpclient::Response> SendJson(const FibaroConnection& connection, std::string_view method,
                                        std::string_view path, std::string json) const;

 private:
  httpclient::Client& client_;
};

}  // namespace zorian::service::fibaro
