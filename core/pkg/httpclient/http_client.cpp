#include "core/pkg/httpclient/http_client.h"

#include "core/pkg/httpstatus/status_text.h"
#include "core/pkg/utils/files.h"
#include "core/pkg/utils/strings.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zorian::httpclient {

const Error ErrTimeout("request time limit exceeded");
const Error ErrBodyTooLarge("answer too large");
const Error ErrRedirectRefused("redirect refused");

namespace {

constexpr const char* kAllowedProtocols = "http,https";

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// A file descriptor that is closed, and its file removed unless kept, on
// every path out of a download.
class DownloadFile {
 public:
  explicit DownloadFile(std::string path) : path_(std::move(path)) {}
  ~DownloadFile() {
    fd_.reset();
    if (created_ && !keep_) ::unlink(path_.c_str());
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  bool Open() {
    if (fd_) return true;
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd_) {
      error_ = std::strerror(errno);
      return false;
    }
    created_ = true;
    return true;
  }
  bool Write(const char* data, size_t size) {
    Status written = utils::WriteAll(fd_.get(), std::string_view(data, size));
    if (!written) error_ = written.error().message();
    return written.has_value();
  }
  // A redirect or a non-2xx answer leaves nothing behind.
  void Discard() {
    fd_.reset();
    if (created_) ::unlink(path_.c_str());
    created_ = false;
  }
  Status Finish() {
    if (!Open()) return failf("error creating {}: {}", path_, error_);
    if (::fsync(fd_.get()) != 0) {
      fd_.reset();
      return failf("error writing {}: {}", path_, std::strerror(errno));
    }
    if (auto closed = fd_.Close(); !closed)
      return failf("error writing {}: {}", path_, closed.error());
    keep_ = true;
    return ok();
  }
  const std::string& path() const { return path_; }
  // The system's text of the last failure to open or write.
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  utils::UniqueFd fd_;
  std::string error_;
  bool created_ = false;
  bool keep_ = false;
};

// What the callbacks of one attempt collect.
struct Attempt {
  int statusCode = 0;
  std::string status;
  Headers headers;
  std::string body;
  size_t bodyCap = 0;
  DownloadFile* file = nullptr;
  size_t fileCap = 0;
  size_t fileBytes = 0;
  bool tooLarge = false;
  bool fileFailed = false;
};

std::string trimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue, or a redirect): start over.
    a->headers.clear();
    a->status.clear();
    a->statusCode = 0;
    std::string text = trimRight(line);
    auto sp = text.find(' ');
    if (sp != std::string::npos) {
      a->status = text.substr(sp + 1);
      a->statusCode = std::atoi(a->status.c_str());
    }
    return size * count;
  }
  std::string text = trimRight(line);
  auto colon = text.find(':');
  if (colon != std::string::npos && colon > 0) {
    std::string value = text.substr(colon + 1);
    size_t start = value.find_first_not_of(" \t");
    a->headers.emplace_back(text.substr(0, colon),
                            start == std::string::npos ? std::string() : value.substr(start));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  size_t n = size * count;
  if (a->file && a->statusCode >= 200 && a->statusCode < 300) {
    if (a->fileBytes + n > a->fileCap) {
      a->tooLarge = true;
      return 0;
    }
    if (!a->file->Open() || !a->file->Write(data, n)) {
      a->fileFailed = true;
      return 0;
    }
    a->fileBytes += n;
    return n;
  }
  if (a->body.size() + n > a->bodyCap) {
    a->tooLarge = true;
    return 0;
  }
  a->body.append(data, n);
  return n;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isCredentialHeader(std::string_view name) {
  return equalsNoCase(name, "Authorization") || equalsNoCase(name, "Proxy-Authorization") ||
         equalsNoCase(name, "Cookie");
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Result<Origin> originOf(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return fail("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return failf("invalid URL {}", RedactURL(url));
  Origin o;
  auto part = [&](CURLUPart which, unsigned flags, std::string& out) -> bool {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK) return false;
    out = value;
    curl_free(value);
    return true;
  };
  if (!part(CURLUPART_SCHEME, 0, o.scheme) || !part(CURLUPART_HOST, 0, o.host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port))
    return failf("invalid URL {}", RedactURL(url));
  o.scheme = utils::Lower(o.scheme);
  o.host = utils::Lower(o.host);
  if (o.scheme != "http" && o.scheme != "https")
    return failf("unsupported protocol scheme \"{}\" in {}", o.scheme, RedactURL(url));
  return o;
}

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(ClientOptions options) : options_(std::move(options)) {
    globalInit();
    if (options_.timeout.count() <= 0) options_.timeout = ClientOptions{}.timeout;
    if (options_.connectTimeout.count() <= 0)
      options_.connectTimeout = ClientOptions{}.connectTimeout;
  }

  Result<Response> Do(const Request& request) override { return run(request, nullptr, 0); }

  Result<Response> Download(const Request& request, const std::string& path,
                            size_t maxBytes) override {
    DownloadFile file(path);
    return run(request, &file, maxBytes);
  }

 private:
  CurlPtr take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CurlPtr h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return CurlPtr(curl_easy_init());
  }

  void give(CurlPtr h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < options_.maxIdleConnections) idle_.push_back(std::move(h));
  }

  Result<Response> run(const Request& request, DownloadFile* file, size_t fileCap) {
    if (!isToken(request.method)) return failf("invalid method \"{}\"", request.method);
    for (const auto& [name, value] : request.headers) {
      if (!isToken(name) || hasLineBreak(value)) return failf("invalid header \"{}\"", name);
    }
    if (hasLineBreak(request.contentType)) return fail("invalid content type");

    const auto timeout =
        request.timeout && request.timeout->count() > 0 ? *request.timeout : options_.timeout;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const size_t bodyCap = request.maxBodyBytes.value_or(options_.maxBodyBytes);

    std::string method = request.method;
    std::string url = request.url;
    bool sendBody = true;
    Origin origin = TRY(originOf(url));
    // Set once a redirect has left the first origin: credentials stay behind.
    bool crossedOrigin = false;

    CurlPtr handle = take();
    if (!handle) return fail("error creating HTTP handle");

    for (int redirects = 0;; ++redirects) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0)
        return fail(Error::withCauses(fmt::format("{} {}: {} after {} ms", method, RedactURL(url),
                                                  ErrTimeout.message(), timeout.count()),
                                      {ErrTimeout}));

      Attempt attempt;
      attempt.bodyCap = bodyCap;
      attempt.file = file;
      attempt.fileCap = fileCap;
      char errbuf[CURL_ERROR_SIZE] = {0};
      CURL* h = handle.get();
      curl_easy_reset(h);

      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(remaining, options_.connectTimeout).count()));
      if (options_.lowSpeedTime.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedBytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(options_.lowSpeedTime.count()));
      }
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &attempt);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &attempt);
      if (request.basicAuth && !crossedOrigin) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_USERNAME, request.basicAuth->user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, request.basicAuth->password.c_str());
      }

      SlistPtr headerList;
      auto addHeader = [&](const std::string& line) {
        // On failure append returns null and leaves the list as it was.
        if (curl_slist* head = curl_slist_append(headerList.get(), line.c_str())) {
          (void)headerList.release();
          headerList.reset(head);
        }
      };
      // No "100 Continue" round trip: peers here answer at once.
      addHeader("Expect:");
      for (const auto& [name, value] : request.headers) {
        if (crossedOrigin && isCredentialHeader(name)) continue;
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        addHeader(value.empty() ? name + ";" : name + ": " + value);
      }

      MimePtr mime;
      const bool hasBody =
          sendBody &&
          (!request.body.empty() || !request.multipart.empty() ||
           (method != "GET" && method != "HEAD" && method != "DELETE" && method != "OPTIONS"));
      if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      } else if (hasBody && !request.multipart.empty()) {
        mime = TRY(buildMime(h, request.multipart));
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      } else if (hasBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        addHeader(request.contentType.empty() ? "Content-Type:"
                                              : "Content-Type: " + request.contentType);
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

      CURLcode rc = curl_easy_perform(h);
      if (attempt.tooLarge) {
        return fail(Error::withCauses(
            fmt::format("{} {}: {}: more than {} bytes", method, RedactURL(url),
                        ErrBodyTooLarge.message(),
                        file && attempt.statusCode / 100 == 2 ? fileCap : bodyCap),
            {ErrBodyTooLarge}));
      }
      if (attempt.fileFailed) {
        return failf("{} {}: error writing {}: {}", method, RedactURL(url), file->path(),
                     file->error());
      }
      if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
        std::string message = fmt::format("{} {}: {}", method, RedactURL(url), detail);
        if (rc == CURLE_OPERATION_TIMEDOUT)
          return fail(Error::withCauses(std::move(message), {ErrTimeout}));
        if (rc == CURLE_FILESIZE_EXCEEDED)
          return fail(Error::withCauses(std::move(message), {ErrBodyTooLarge}));
        return fail(Error(std::move(message)));
      }

      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      const bool isRedirect =
          code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      char* location = nullptr;
      if (isRedirect) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (!isRedirect || options_.maxRedirects <= 0 || location == nullptr) {
        Response response;
        response.statusCode = static_cast<int>(code);
        response.status = attempt.status;
        if (response.status.empty() || response.status.find(' ') == std::string::npos) {
          std::string_view text = StatusText(response.statusCode);
          response.status = text.empty() ? std::to_string(code) : fmt::format("{} {}", code, text);
        }
        response.headers = std::move(attempt.headers);
        response.body = std::move(attempt.body);
        if (file) {
          if (code >= 200 && code < 300) {
            TRY_WRAP(file->Finish(), fmt::format("{} {}", method, RedactURL(url)));
          } else {
            file->Discard();
          }
        }
        give(std::move(handle));
        return response;
      }

      if (file) file->Discard();
      std::string next = location;
      if (redirects + 1 > options_.maxRedirects) {
        return fail(Error::withCauses(
            fmt::format("{} {}: {}: stopped after {} redirects", method, RedactURL(request.url),
                        ErrRedirectRefused.message(), options_.maxRedirects),
            {ErrRedirectRefused}));
      }
      auto nextOrigin = originOf(next);
      const bool sameOrigin = nextOrigin && *nextOrigin == origin;
      if (!nextOrigin || (!sameOrigin && !options_.redirectAnyOrigin)) {
        return fail(
            Error::withCauses(fmt::format("{} {}: {}: {} is another origin", method, RedactURL(url),
                                          ErrRedirectRefused.message(), RedactURL(next)),
                              {ErrRedirectRefused}));
      }
      // As browsers do: 303 always, and 301/302 after a POST, continue with a
      // GET without body; 307 and 308 repeat the request as it was.
      if ((code == 303 && method != "HEAD") || ((code == 301 || code == 302) && method == "POST")) {
        method = "GET";
        sendBody = false;
      }
      if (!sameOrigin) {
        origin = *nextOrigin;
        crossedOrigin = true;
      }
      url = std::move(next);
    }
  }

  static Result<MimePtr> buildMime(CURL* h, const std::vector<MultipartPart>& parts) {
    MimePtr mime(curl_mime_init(h));
    if (!mime) return fail("error creating multipart body");
    for (const auto& p : parts) {
      if (hasLineBreak(p.name) || hasLineBreak(p.fileName) || hasLineBreak(p.contentType))
        return failf("invalid multipart field \"{}\"", p.name);
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (!part) return fail("error creating multipart body");
      curl_mime_name(part, p.name.c_str());
      if (!p.filePath.empty()) {
        if (curl_mime_filedata(part, p.filePath.c_str()) != CURLE_OK)
          return failf("error reading {}", p.filePath);
        // filedata names the part after the file; an explicit name replaces it.
        if (!p.fileName.empty()) curl_mime_filename(part, p.fileName.c_str());
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
        if (!p.fileName.empty()) curl_mime_filename(part, p.fileName.c_str());
      }
      if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    return mime;
  }

  ClientOptions options_;
  std::mutex mu_;  // guards idle_
  // Idle handles keep their connections open for the next request.
  std::vector<CurlPtr> idle_;
};

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (utils::EqualFold(key, name)) return value;
  }
  return {};
}

std::unique_ptr<Client> NewClient(ClientOptions options) {
  return std::make_unique<ClientImpl>(std::move(options));
}

std::string_view StatusText(int code) { return zorian::StatusText(code); }

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t authorityStart = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authorityStart)) + std::string(authority.substr(at + 1)) +
         std::string(url.substr(authorityEnd));
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace zorian::httpclient
