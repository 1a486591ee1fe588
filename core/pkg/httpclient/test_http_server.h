#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: each
// connection gets a thread and one request, the handler writes the raw answer
// (so tests control status lines, redirects, slow or oversized bodies), and
// the server closes the connection afterwards. Requests are recorded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zorian::httpclient::testing {

struct TestHttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const;
  std::string Path() const { return target.substr(0, target.find('?')); }
};

class TestHttpServer;

class TestHttpConnection {
 public:
  // Writes raw bytes; false once the peer is gone or the server stops.
  bool Write(std::string_view bytes);
  // A whole answer: "HTTP/1.1 " + statusLine, the headers, Content-Length
  // (unless given), "Connection: close" and the body.
  bool Respond(std::string_view statusLine, std::string_view body = {},
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Sleeps, but wakes early when the server stops; false then.
  bool Sleep(std::chrono::milliseconds d);

 private:
  friend class TestHttpServer;
  TestHttpConnection(TestHttpServer* server, int fd) : server_(server), fd_(fd) {}
  TestHttpServer* server_;
  int fd_;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const TestHttpRequest&, TestHttpConnection&)>;

  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<TestHttpRequest> requests() const;

 private:
  friend class TestHttpConnection;
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards requests_, threads_, openFds_
  std::condition_variable stopCv_;
  std::vector<TestHttpRequest> requests_;
  std::vector<std::thread> threads_;
  std::vector<int> openFds_;
  std::thread acceptThread_;
};

}  // namespace zorian::httpclient::testing
