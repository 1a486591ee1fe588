// A small loopback load driver: N client threads, each with one kept-alive
// HTTP/1.1 connection, POST bodies as fast as the server answers until a
// total request count or a time limit is reached, whichever comes first.
// It records every request's latency and prints one result line.
//
// Three loads, so that all run with the same client code and the same
// number of connections:
//   pipeline  POST /com/v1/instance/{id}/output-value/{name} to the core
//   influx    POST /write (one point per request) straight to InfluxDB
//   query     GET /query: the latest-value read the state triggers make
//
// Only 127.0.0.1 is ever dialled: the driver refuses any other host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;  // pipeline | influx | query
  int port = 0;
  int connections = 8;
  long count = 10000;
  double seconds = 60;
  std::vector<int> instances;            // pipeline: instance ids
  std::vector<std::string> outputs;      // pipeline: output value names
  std::string database = "zorianVariables";
  std::string retention = "autogen";
  int instanceBase = 1000000;            // influx: instance ids of the bare points
  std::string label;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "load driver: %s\n"
               "usage: zorian-bench-load --mode pipeline|influx|query --port P [--connections N]\n"
               "         [--count TOTAL] [--seconds LIMIT] [--label TEXT]\n"
               "         pipeline: --instances FIRST-LAST --outputs name,name,...\n"
               "         influx, query: [--database DB] [--retention RP] [--instance-base ID]\n"
               "                   credentials from INFLUX_USER and INFLUX_PASSWORD\n",
               why);
  std::exit(2);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (i + 1 >= argc) Usage(("missing value of " + key).c_str());
    std::string value = argv[++i];
    if (key == "--mode") o.mode = value;
    else if (key == "--port") o.port = std::atoi(value.c_str());
    else if (key == "--connections") o.connections = std::atoi(value.c_str());
    else if (key == "--count") o.count = std::atol(value.c_str());
    else if (key == "--seconds") o.seconds = std::atof(value.c_str());
    else if (key == "--label") o.label = value;
    else if (key == "--database") o.database = value;
    else if (key == "--retention") o.retention = value;
    else if (key == "--instance-base") o.instanceBase = std::atoi(value.c_str());
    else if (key == "--outputs") o.outputs = SplitList(value);
    else if (key == "--instances") {
      int first = 0, last = 0;
      if (std::sscanf(value.c_str(), "%d-%d", &first, &last) != 2 || first > last) Usage("bad --instances");
      for (int id = first; id <= last; ++id) o.instances.push_back(id);
    } else {
      Usage(("unknown option " + key).c_str());
    }
  }
  if (o.mode != "pipeline" && o.mode != "influx" && o.mode != "query")
    Usage("--mode must be pipeline, influx or query");
  if (o.port <= 0 || o.port > 65535) Usage("--port is required");
  if (o.connections < 1 || o.connections > 1024) Usage("--connections must be 1..1024");
  if (o.count < 1) Usage("--count must be positive");
  if (o.seconds <= 0 || o.seconds > 3600) Usage("--seconds must be in (0, 3600]");
  if (o.mode == "pipeline" && (o.instances.empty() || o.outputs.empty()))
    Usage("pipeline needs --instances and --outputs");
  if (o.label.empty()) o.label = o.mode;
  return o;
}

std::string Base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// One kept-alive connection to 127.0.0.1:port; reconnects when the server
// closes it.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { close(); }

  // Sends one request and reads one answer; returns the status code, or -1
  // on a transport failure.
  int RoundTrip(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return -1;
      if (sendAll(request)) {
        int status = readResponse();
        if (status > 0) return status;
      }
      close();
      // A kept-alive connection the server had just closed fails once; a
      // fresh one that fails is a real error.
      if (!reused_) return -1;
    }
    return -1;
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return false;
    }
    buffer_.clear();
    reused_ = false;
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool sendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Reads until buffer_ holds `needed` bytes.
  bool need(size_t needed) {
    while (buffer_.size() < needed) {
      if (!fill()) return false;
    }
    return true;
  }

  int readResponse() {
    size_t headerEnd;
    while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return -1;
    }
    std::string head = buffer_.substr(0, headerEnd);
    buffer_.erase(0, headerEnd + 4);
    int status = 0;
    if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &status) != 1) return -1;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    bool closeAfter = lower.find("\r\nconnection: close") != std::string::npos;
    size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      if (!need(length)) return -1;
      buffer_.erase(0, length);
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill()) return -1;
        }
        size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
        buffer_.erase(0, eol + 2);
        if (!need(size + 2)) return -1;
        buffer_.erase(0, size + 2);
        if (size == 0) break;  // no trailers are sent by these servers
      }
    } else if (status != 204 && status != 304 && status >= 200) {
      closeAfter = true;  // body until close: not expected from these servers
      while (fill()) {
      }
    }
    if (closeAfter) close();
    reused_ = true;
    return status;
  }

  int port_;
  int fd_ = -1;
  bool reused_ = false;
  std::string buffer_;
};

std::string UrlEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

std::string Rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return out;
}

long long EpochMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The value a request carries: varies with the request number so that the
// aggregations and the state triggers see changing numbers.
double ValueFor(long n) { return 200.0 + static_cast<double>(n % 400) * 0.25; }

struct Request {
  std::string text;
};

class RequestMaker {
 public:
  explicit RequestMaker(const Options& o) : o_(o) {
    if (o.mode == "influx" || o.mode == "query") {
      const char* user = std::getenv("INFLUX_USER");
      const char* password = std::getenv("INFLUX_PASSWORD");
      if (user && password) auth_ = "Authorization: Basic " + Base64(std::string(user) + ":" + password) + "\r\n";
      writePath_ = "/write?db=" + o.database + "&rp=" + o.retention + "&precision=ms";
    }
  }

  std::string Make(long n) const {
    std::string body, target;
    if (o_.mode == "pipeline") {
      int id = o_.instances[static_cast<size_t>(n) % o_.instances.size()];
      const std::string& name = o_.outputs[static_cast<size_t>(n / static_cast<long>(o_.instances.size())) % o_.outputs.size()];
      target = "/com/v1/instance/" + std::to_string(id) + "/output-value/" + name;
      char value[64];
      std::snprintf(value, sizeof value, "%.2f", ValueFor(n));
      body = std::string("{\"value\":") + value + ",\"valueType\":\"number\",\"timestamp\":\"" + Rfc3339Now() + "\"}";
      return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    if (o_.mode == "query") {
      // The statement the core's latest-value read sends, with its two
      // bound parameters.
      int id = o_.instanceBase + static_cast<int>(n % 100);
      static const std::string statement =
          "SELECT \"variableValue\", \"variableValueString\", \"variableValueBool\", \"unit\", "
          "\"valueType\" FROM \"variable\" WHERE \"instanceID\" = $instanceID AND \"variableName\" = "
          "$variableName AND time >= 0 AND time < now() ORDER BY time DESC LIMIT 1";
      std::string params = "{\"instanceID\":\"" + std::to_string(id) + "\",\"variableName\":\"power\"}";
      target = "/query?db=" + UrlEscape(o_.database) + "&epoch=ms&q=" + UrlEscape(statement) +
               "&params=" + UrlEscape(params);
      return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_ + "\r\n";
    }
    // The same shape as the core's own points: measurement variable, the
    // four tags in key order, one field, millisecond time.
    int id = o_.instanceBase + static_cast<int>(n % 100);
    char value[64];
    std::snprintf(value, sizeof value, "%.2f", ValueFor(n));
    body = "variable,instanceID=" + std::to_string(id) + ",unit=W,valueType=number,variableName=power variableValue=" +
           value + " " + std::to_string(EpochMillis());
    return "POST " + writePath_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_ +
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

 private:
  const Options& o_;
  std::string auth_;
  std::string writePath_;
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t idx = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(idx, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  RequestMaker maker(o);
  std::atomic<long> next{0};
  std::atomic<long> errors{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(o.connections));
  std::map<int, long> statusCounts;
  std::vector<std::map<int, long>> perThreadStatus(static_cast<size_t>(o.connections));
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));

  std::vector<std::thread> threads;
  for (int t = 0; t < o.connections; ++t) {
    threads.emplace_back([&, t] {
      Connection conn(o.port);
      auto& mine = latencies[static_cast<size_t>(t)];
      mine.reserve(static_cast<size_t>(o.count / o.connections + 16));
      for (;;) {
        long n = next.fetch_add(1, std::memory_order_relaxed);
        if (n >= o.count || Clock::now() >= deadline) break;
        std::string request = maker.Make(n);
        auto t0 = Clock::now();
        int status = conn.RoundTrip(request);
        auto t1 = Clock::now();
        perThreadStatus[static_cast<size_t>(t)][status]++;
        if (status < 200 || status >= 300) {
          errors.fetch_add(1, std::memory_order_relaxed);
          if (status < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  for (auto& m : perThreadStatus)
    for (auto [code, n] : m) statusCounts[code] += n;
  std::string statuses;
  for (auto [code, n] : statusCounts) statuses += (statuses.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(n);

  std::printf(
      "label=%s mode=%s connections=%d ok=%zu errors=%ld seconds=%.3f rate=%.1f p50_ms=%.3f p90_ms=%.3f "
      "p99_ms=%.3f max_ms=%.3f statuses=%s\n",
      o.label.c_str(), o.mode.c_str(), o.connections, all.size(), errors.load(), elapsed,
      static_cast<double>(all.size()) / elapsed, Percentile(all, 0.50), Percentile(all, 0.90), Percentile(all, 0.99),
      all.empty() ? 0.0 : all.back(), statuses.c_str());
  return all.empty() ? 1 : 0;
}
