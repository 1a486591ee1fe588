#pragma once
// The one outbound HTTP(S) client of the daemons that may link libcurl.
//
// Every request runs under a time limit (there is no way to send one without),
// answers are read into memory only up to a size cap, redirects are followed
// only within the same origin and up to a count, libcurl may speak http and
// https only, and TLS peers are always verified (a CA file can be named for
// tests; production uses the system store). Credentials travel in headers,
// never in logged text: error messages carry the URL without its user-info.
//
// A Client is safe to use from many threads at once: each request takes an
// easy handle of its own from an idle pool of maxIdleConnections handles, each
// keeping its connection open for the next request.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::httpclient {

// The request ran out of time (total limit or low-speed abort).
extern const Error ErrTimeout;
// The answer (or download) was larger than the cap.
extern const Error ErrBodyTooLarge;
// A redirect pointed to another origin, used a refused scheme or exceeded the count.
extern const Error ErrRedirectRefused;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to case;
// empty text when there is none.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct BasicAuth {
  std::string user;
  std::string password;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;         // the form field name
  std::string data;         // the contents, unless filePath is set
  std::string filePath;     // the contents streamed from this file
  std::string fileName;     // the part's filename=; empty: a plain field, or the
                            // file's own name for a part read from filePath
  std::string contentType;  // empty: none for plain fields, libcurl's guess for files
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<BasicAuth> basicAuth;
  // Raw body, sent when `multipart` is empty.
  std::string body;
  // Content-Type of `body`; empty sends none.
  std::string contentType;
  // Non-empty: a multipart/form-data body built from these parts.
  std::vector<MultipartPart> multipart;
  // Overrides of the client's limits for this request only.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<size_t> maxBodyBytes;

  void SetJsonBody(std::string json) {
    body = std::move(json);
    contentType = "application/json";
  }
};

struct Response {
  int statusCode = 0;
  // "404 Not Found": the code and the reason phrase of the status line (the
  // standard phrase when the server sent none, as HTTP/2 servers do).
  std::string status;
  Headers headers;
  std::string body;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct ClientOptions {
  // Total time of one request, redirects included. A value of zero or less
  // is replaced by the default: a request without a limit is never sent.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // Abort when fewer than lowSpeedBytes per second arrive for lowSpeedTime
  // (zero time: no low-speed abort, the total limit still holds).
  long lowSpeedBytes = 1;
  std::chrono::seconds lowSpeedTime{0};
  // Cap of an answer read into memory.
  size_t maxBodyBytes = 16 * 1024 * 1024;
  // Redirects followed per request, same origin only; 0 hands the 3xx answer back.
  int maxRedirects = 0;
  // Follows redirects to any http or https origin (still at most
  // maxRedirects), for clients that poll devices whose addresses move. On
  // the way to another origin the credentials stay behind: no Basic
  // authorization, and no Authorization, Proxy-Authorization or Cookie
  // header.
  bool redirectAnyOrigin = false;
  // PEM bundle of trusted CAs; empty: the system store.
  std::string caFile;
  // Handles kept with their open connections between requests: as many as
  // the requests a caller makes at once, or every request beyond them
  // connects anew.
  size_t maxIdleConnections = 4;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and reads the answer into memory. Any status is a
  // successful result; failures are transport errors, time, size and
  // redirect refusals.
  virtual Result<Response> Do(const Request& request) = 0;
  // As Do, but a 2xx answer's body is streamed into the file at `path`
  // (created or truncated, mode 0600), at most `maxBytes` of it; the returned
  // body is empty. Other answers are read into memory as with Do and leave the
  // file absent. On failure the partial file is removed.
  virtual Result<Response> Download(const Request& request, const std::string& path,
                                    size_t maxBytes) = 0;
};

std::unique_ptr<Client> NewClient(ClientOptions options = {});

// The standard reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view StatusText(int code);

// `url` without user-info, for error messages and log lines.
std::string RedactURL(std::string_view url);

// Percent-encodes one query component (RFC 3986 unreserved characters kept).
std::string QueryEscape(std::string_view text);

}  // namespace zorian::httpclient
