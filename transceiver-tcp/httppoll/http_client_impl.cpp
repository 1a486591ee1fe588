/*
 * Turns a device query into one GET on the shared HTTP client. Get joins the address to the base,
 * lets withQuery swap in the encoded search parameters, merges the headers under canonical names
 * and sends the request. Failures leave early through TRY, so an address that does not parse never
 * reaches the network.
 */
#include "transceiver-tcp/httppoll/http_client_impl.h"

#include <curl/curl.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/pkg/logger/logger.h"

namespace zorian::tcp {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The characters HTTP allows in a header name. A space, a colon or a non-ASCII byte is not among
// them.
bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The address with its query part replaced by `query` (none when empty).
Result<std::string> withQuery(const std::string& address, const std::string& query) {
  // Frees the handle on every return path.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  // Without flags curl does not guess a missing scheme, so an address such as "device/x" is an
  // error.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK)
    return failf("parse \"{}\": {}", httpclient::RedactURL(address), curl_url_strerror(rc));
  // The query is appended as encoded here (the parser would rewrite its
  // escapes); a fragment is never sent.
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK)
    return failf("parse \"{}\": {}", httpclient::RedactURL(address), curl_url_strerror(rc));
  // Copied because curl owns the buffer, which curl_free releases next.
  std::string text(out);
  curl_free(out);
  if (!query.empty()) text += "?" + query;
  return text;
}

}  // namespace

std::string CanonicalHeaderKey(const std::string& name) {
  for (char c : name) {
    if (!isTokenChar(c)) return name;
  }
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string EncodeSearchParams(const SearchParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {  // a std::map: sorted by name
    // Separates pairs from the second on, so no parameters give an empty string.
    if (!out.empty()) out += '&';
    out += httpclient::QueryEscape(name);
    out += '=';
    out += httpclient::QueryEscape(value);
  }
  return out;
}

// Connecting may use up the whole time limit but does not extend it.
HTTPClientImpl::HTTPClientImpl(std::string uri, HTTPClientOptions options)
    : uri_(std::move(uri)),
      client_(httpclient::NewClient({.timeout = options.timeout,
                                     .connectTimeout = options.timeout,
                                     .maxBodyBytes = options.maxBodyBytes,
                                     .maxRedirects = options.maxRedirects,
                                     .redirectAnyOrigin = true,
                                     .caFile = options.caFile})) {}

Result<HTTPAnswer> HTTPClientImpl::Get(const std::string& url, bool absolute,
                                       const HeadersMap& headers, const SearchParams& params) {
  std::string address = url;
  if (!absolute) {
    // A url that is empty or only slashes gives the base followed by a single "/".
    size_t start = url.find_first_not_of('/');
    // The base as written: a base that ends with "/" gives two slashes.
    address = uri_ + "/" + (start == std::string::npos ? std::string() : url.substr(start));
  }
  address = TRY(withQuery(address, EncodeSearchParams(params)));

  // One value per canonical name; the query's headers replace the client's.
  std::map<std::string, std::string> canonical;
  // Assignment lets the later value win, so this loop must run before the next.
  for (const auto& [name, value] : headers_) canonical[CanonicalHeaderKey(name)] = value;
  for (const auto& [name, value] : headers) canonical[CanonicalHeaderKey(name)] = value;
  httpclient::Request request{.method = "GET", .url = address};
  for (auto& [name, value] : canonical) request.headers.emplace_back(name, std::move(value));

  log::Debugf("http: making request: {}", httpclient::RedactURL(address));
  auto response = TRY(client_->Do(request));
  return HTTPAnswer{std::move(response.body), response.statusCode};
}

}  // namespace zorian::tcp
