#pragma once
// HTTPClient on the shared outbound client (core/pkg/httpclient). A device
// may move its pages elsewhere, so redirects are followed to any http or
// https origin (at most 10); every exchange has one time limit, and bodies
// past a cap are a failure rather than memory the daemon cannot spare. TLS
// peers are always verified.
//
// Safe for concurrent use: the query tasks and commands of one instance
// share the client, and the shared client keeps a small pool of idle
// connections.

#include <chrono>
#include <memory>
#include <string>

#include "core/pkg/httpclient/http_client.h"
#include "transceiver-tcp/httppoll/http_client.h"

namespace zorian::tcp {

struct HTTPClientOptions {
  // One exchange, redirects included.
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
  size_t maxBodyBytes = 1 << 20;
  int maxRedirects = 10;
  // PEM bundle of trusted CAs; empty: the system store.
  std::string caFile;
};

class HTTPClientImpl final : public HTTPClient {
 public:
  HTTPClientImpl(std::string uri, HTTPClientOptions options = {});

  Result<HTTPAnswer> Get(const std::string& url, bool absolute, const HeadersMap& headers,
                         const SearchParams& params) override;

 private:
  const std::string uri_;
  // Fixed headers of the client, sent before the query's own.
  const HeadersMap headers_;
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace zorian::tcp
