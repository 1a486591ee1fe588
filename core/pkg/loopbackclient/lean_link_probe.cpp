// A program that links the loopback client and nothing else, so that the
// shared libraries the client brings along can be read with ldd. Given an
// address it fetches it and prints the status.

#include <cstdio>

#include "core/pkg/loopbackclient/client.h"

int main(int argc, char** argv) {
  auto client = zorian::loopback::NewClient();
  if (argc < 2) return 0;
  auto url = zorian::loopback::ParseHttpUrl(argv[1]);
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().message().c_str());
    return 2;
  }
  zorian::loopback::Request request;
  request.host = url->host;
  request.port = url->port;
  request.target = url->target;
  auto answer = client->Do(request);
  if (!answer) {
    std::fprintf(stderr, "%s\n", answer.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", answer->status);
  return 0;
}
