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
// And a soak: output values at a fixed rate (--rate) while --readers REST
// readers loop over user-API reads with a bearer token; at the end of each
// minute (--interval) the writers hold back new values until every value
// sent so far has its answer, the points in InfluxDB are counted (values
// late on their schedule are sent as soon as a connection is free; those not
// sent at all are reported as unsent), and one line reports
// the values acknowledged against those stored, the failures, the readers'
// requests and p99, and the core's resident set (--core-pid).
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
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/pkg/utils/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Filled once by ParseOptions. RequestMaker and Soak keep a reference to it instead of a copy, so
// the object has to outlive them; in main it is a local declared before both.
struct Options {
  std::string mode;  // pipeline | influx | query
  int port = 0;
  int connections = 8;
  // Read by the plain loads. The soak works out its own total from seconds and rate.
  long count = 10000;
  // For the plain loads a limit checked before a request is started; for the soak the planned
  // length of the run, from which its total and its hard deadline are derived.
  double seconds = 60;
  std::vector<int> instances;        // pipeline: instance ids
  std::vector<std::string> outputs;  // pipeline: output value names
  std::string database = "zorianVariables";
  std::string retention = "autogen";
  int instanceBase = 1000000;  // influx: instance ids of the bare points
  std::string label;
  // soak
  int influxPort = 0;
  double rate = 200;  // output values per second
  int readers = 20;
  double readPauseMs = 50;  // pause of one reader between requests
  double interval = 60;     // seconds between two stored counts
  int corePid = 0;
};

// Ends the process, so ParseOptions can call it in the middle of a check and go on as if the check
// had passed.
[[noreturn]] void Usage(const char* why) {
  std::fprintf(
      stderr,
      "load driver: %s\n"
      "usage: zorian-bench-load --mode pipeline|influx|query --port P [--connections N]\n"
      "         [--count TOTAL] [--seconds LIMIT] [--label TEXT]\n"
      "         pipeline: --instances FIRST-LAST --outputs name,name,...\n"
      "         influx, query: [--database DB] [--retention RP] [--instance-base ID]\n"
      "                   credentials from INFLUX_USER and INFLUX_PASSWORD\n"
      "         soak: --instances FIRST-LAST --outputs name,... --influx-port P [--rate PER_S]\n"
      "               [--readers N] [--read-pause-ms MS] [--interval S] [--core-pid PID]\n"
      "               token from BENCH_TOKEN, renewed on a 401 by logging in as admin with\n"
      "               the password in the file\n"
      "               BENCH_ADMIN_PASSWORD_FILE; InfluxDB credentials as above\n",
      why);
  std::exit(2);
}

// Empty pieces are dropped: "a,,b," gives a and b. After the last piece comma is set to the text's
// size, so start becomes size + 1 and the loop ends.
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
    // Options come in pairs of key and value, and the value is demanded before the key is looked
    // at; an unknown key at the very end is therefore reported as a missing value.
    if (i + 1 >= argc) Usage(("missing value of " + key).c_str());
    std::string value = argv[++i];
    if (key == "--mode")
      o.mode = value;
    else if (key == "--port")
      o.port = std::atoi(value.c_str());
    else if (key == "--connections")
      o.connections = std::atoi(value.c_str());
    else if (key == "--count")
      o.count = std::atol(value.c_str());
    else if (key == "--seconds")
      o.seconds = std::atof(value.c_str());
    else if (key == "--label")
      o.label = value;
    else if (key == "--database")
      o.database = value;
    else if (key == "--retention")
      o.retention = value;
    else if (key == "--instance-base")
      o.instanceBase = std::atoi(value.c_str());
    else if (key == "--outputs")
      o.outputs = SplitList(value);
    else if (key == "--influx-port")
      o.influxPort = std::atoi(value.c_str());
    else if (key == "--rate")
      o.rate = std::atof(value.c_str());
    else if (key == "--readers")
      o.readers = std::atoi(value.c_str());
    else if (key == "--read-pause-ms")
      o.readPauseMs = std::atof(value.c_str());
    else if (key == "--interval")
      o.interval = std::atof(value.c_str());
    else if (key == "--core-pid")
      o.corePid = std::atoi(value.c_str());
    else if (key == "--instances") {
      // Both ends are required and included: 5-7 gives 5, 6 and 7, and a single instance is
      // written 5-5. A repeated option appends to the list.
      int first = 0, last = 0;
      if (std::sscanf(value.c_str(), "%d-%d", &first, &last) != 2 || first > last)
        Usage("bad --instances");
      for (int id = first; id <= last; ++id) o.instances.push_back(id);
    } else {
      Usage(("unknown option " + key).c_str());
    }
  }
  if (o.mode != "pipeline" && o.mode != "influx" && o.mode != "query" && o.mode != "soak")
    Usage("--mode must be pipeline, influx, query or soak");
  if (o.port <= 0 || o.port > 65535) Usage("--port is required");
  if (o.connections < 1 || o.connections > 1024) Usage("--connections must be 1..1024");
  if (o.count < 1) Usage("--count must be positive");
  if (o.seconds <= 0 || o.seconds > 3600) Usage("--seconds must be in (0, 3600]");
  // RequestMaker::Make picks from both lists with a modulo by their size, so an empty list would
  // divide by zero.
  if ((o.mode == "pipeline" || o.mode == "soak") && (o.instances.empty() || o.outputs.empty()))
    Usage("pipeline and soak need --instances and --outputs");
  if (o.mode == "soak") {
    if (o.influxPort <= 0 || o.influxPort > 65535) Usage("soak needs --influx-port");
    // Zero has to be refused because Soak::Write divides by the rate to find when a value is due.
    if (o.rate <= 0 || o.rate > 100000) Usage("--rate must be in (0, 100000]");
    if (o.readers < 0 || o.readers > 256) Usage("--readers must be 0..256");
    if (o.readPauseMs < 0 || o.readPauseMs > 60000) Usage("--read-pause-ms must be 0..60000");
    // An interval no longer than the run gives at least one full period; the last one is cut short
    // when the run is not a multiple of it.
    if (o.interval < 1 || o.interval > o.seconds) Usage("--interval must be in [1, --seconds]");
  }
  if (o.label.empty()) o.label = o.mode;
  return o;
}

// Standard Base64 with padding, used for the Basic authorization header. "ab" is 0x61 0x62, which
// splits into the six-bit groups 24, 22 and 8 and gives "YWI=". The casts to unsigned char keep
// bytes above 127 from being sign-extended into the neighbouring groups.
std::string Base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round to a huge number for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One byte left over fills two characters and two bytes fill three; the padding brings the group
  // to four.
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
  // Does not connect; the first RoundTrip does. An object belongs to one thread at a time, since
  // the socket and the buffer have no lock.
  explicit Connection(int port) : port_(port) {}
  ~Connection() { close(); }

  // Sends one request and reads one answer; returns the status code, or -1
  // on a transport failure.
  int RoundTrip(const std::string& request, std::string* body = nullptr) {
    // At most two attempts. The second is reached only if the connection that failed had already
    // delivered an answer; open() then clears reused_, so a second failure returns -1.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return -1;
      if (sendAll(request)) {
        int status = readResponse(body);
        if (status > 0) return status;
      }
      // After a failure the stream may stop in the middle of a request or an answer, so it cannot
      // carry another request and has to be dropped before the retry.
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
    // Turns off Nagle's algorithm, which could hold back small segments until earlier data is
    // acknowledged and so add to the measured latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A send or receive blocked for 30 seconds fails like a broken connection, so a server that
    // stops answering cannot block the thread in that call for good.
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    // The address is fixed here and the options offer no more than a port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure fd_ goes back to -1, so the next RoundTrip tries to connect again.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return false;
    }
    // Bytes left from the previous connection would otherwise be parsed as the start of the next
    // answer.
    buffer_.clear();
    reused_ = false;
    return true;
  }

  // May be called repeatedly: fd_ is -1 afterwards and a second call does nothing. The system call
  // needs its :: prefix because this method hides it.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool sendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      // send may accept just part of the data, so the loop goes on from what was taken.
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the process.
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Appends whatever has arrived, up to 16 KiB. False means that the peer closed, an error
  // occurred or the receive timeout ran out.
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

  // Reads one answer; its body goes to `body` when one is given.
  int readResponse(std::string* body) {
    // Cleared first, so that a failed attempt or an answer without a body leaves no text from an
    // earlier one.
    if (body) body->clear();
    size_t headerEnd;
    // The head may arrive in several pieces, and the last piece may already contain part of the
    // body; that part stays in buffer_ for the steps below.
    while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return -1;
    }
    std::string head = buffer_.substr(0, headerEnd);
    buffer_.erase(0, headerEnd + 4);
    int status = 0;
    // %*d reads the minor version without storing it, so HTTP/1.0 and 1.1 both match and a good
    // line yields exactly one stored item.
    if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &status) != 1) return -1;
    // Header names are case-insensitive, so the searches run on a lower-case copy. The leading
    // line break in the search texts ties a match to the start of a header line.
    std::string lower = zorian::utils::Lower(head);
    bool closeAfter = lower.find("\r\nconnection: close") != std::string::npos;
    size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the search text: two characters of line break and fifteen of
      // "content-length:". strtoul skips the blank that follows.
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      if (!need(length)) return -1;
      if (body) body->assign(buffer_, 0, length);
      buffer_.erase(0, length);
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      // One round per chunk: a line with the size in hexadecimal, the data, then a line break. For
      // the line "1a" the size is 26, so 28 bytes are awaited, 26 go to the body and 28 leave the
      // buffer.
      for (;;) {
        size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill()) return -1;
        }
        size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
        buffer_.erase(0, eol + 2);
        // The two extra bytes are the line break after the data. For the closing chunk of size 0
        // they are the empty line that ends the answer, which must be consumed so the next answer
        // starts cleanly.
        if (!need(size + 2)) return -1;
        if (body) body->append(buffer_, 0, size);
        buffer_.erase(0, size + 2);
        if (size == 0) break;  // no trailers are sent by these servers
      }
    } else if (status != 204 && status != 304 && status >= 200) {
      // With neither a length nor chunks, the end of the body is the end of the connection. The
      // bytes are read just to get there: they stay in buffer_, are not handed to the caller, and
      // go when open() clears the buffer.
      closeAfter = true;  // body until close: not expected from these servers
      while (fill()) {
      }
    }
    if (closeAfter) close();
    // Set after a complete answer, which is what entitles the next RoundTrip to a retry. If the
    // connection was closed just above, open() resets it.
    reused_ = true;
    return status;
  }

  int port_;
  // -1 means that no socket is open.
  int fd_ = -1;
  bool reused_ = false;
  // Bytes received but not yet consumed; what follows one answer is kept for the next.
  std::string buffer_;
};

// Works byte by byte and keeps only the unreserved characters of a URL: a blank (0x20) becomes
// %20, a double quote %22. The loop variable is unsigned because isalnum and the index c >> 4 need
// a non-negative value.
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
  // Seconds and milliseconds come from the same reading of the clock, so they cannot disagree
  // around a change of second.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r writes to the caller's own tm; gmtime would share one static result between the
  // client threads.
  gmtime_r(&secs, &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return out;
}

// Wall-clock time, because it becomes a point's timestamp; latencies use the steady Clock instead.
// The unit has to match precision=ms in RequestMaker's write path.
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

// Turns a request number into the complete text of an HTTP request. Nothing changes after
// construction and Make is const, so the threads share one object without a lock.
class RequestMaker {
 public:
  explicit RequestMaker(const Options& o) : o_(o) {
    // Just the two loads that talk to InfluxDB directly need credentials. If either variable is
    // unset, auth_ stays empty and requests carry no authorization header.
    if (o.mode == "influx" || o.mode == "query") {
      const char* user = std::getenv("INFLUX_USER");
      const char* password = std::getenv("INFLUX_PASSWORD");
      if (user && password)
        auth_ = "Authorization: Basic " + Base64(std::string(user) + ":" + password) + "\r\n";
      writePath_ = "/write?db=" + o.database + "&rp=" + o.retention + "&precision=ms";
    }
  }

  std::string Make(long n) const {
    std::string body, target;
    if (o_.mode == "pipeline" || o_.mode == "soak") {
      // The instance changes with each number and the output name after a full round of instances.
      // With 3 instances and 2 names, request 4 goes to the second instance (4 % 3 = 1) with the
      // second name (4 / 3 = 1), and request 6 starts over.
      int id = o_.instances[static_cast<size_t>(n) % o_.instances.size()];
      const std::string& name =
          o_.outputs[static_cast<size_t>(n / static_cast<long>(o_.instances.size())) %
                     o_.outputs.size()];
      target = "/com/v1/instance/" + std::to_string(id) + "/output-value/" + name;
      char value[64];
      // ValueFor moves in steps of 0.25 from 200.00 to 299.75, so two decimals lose nothing:
      // request 3 sends 200.75.
      std::snprintf(value, sizeof value, "%.2f", ValueFor(n));
      body = std::string("{\"value\":") + value + ",\"valueType\":\"number\",\"timestamp\":\"" +
             Rfc3339Now() + "\"}";
      return "POST " + target +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    if (o_.mode == "query") {
      // The statement the core's latest-value read sends, with its two
      // bound parameters.
      int id = o_.instanceBase + static_cast<int>(n % 100);
      static const std::string statement =
          "SELECT \"variableValue\", \"variableValueString\", \"variableValueBool\", \"unit\", "
          "\"valueType\" FROM \"variable\" WHERE \"instanceID\" = $instanceID AND \"variableName\" "
          "= "
          "$variableName AND time >= 0 AND time < now() ORDER BY time DESC LIMIT 1";
      // The instance id is quoted because InfluxDB tag values are strings; a bare number would not
      // match the tag.
      std::string params =
          "{\"instanceID\":\"" + std::to_string(id) + "\",\"variableName\":\"power\"}";
      // The statement and the parameters contain blanks, quotes, dollar signs and braces, which
      // may not stand bare in a request line.
      target = "/query?db=" + UrlEscape(o_.database) + "&epoch=ms&q=" + UrlEscape(statement) +
               "&params=" + UrlEscape(params);
      // auth_ is either empty or a whole line with its line break, so the final line break ends
      // the head in both cases.
      return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_ + "\r\n";
    }
    // The same shape as the core's own points: measurement variable, the
    // four tags in key order, one field, millisecond time.
    int id = o_.instanceBase + static_cast<int>(n % 100);
    char value[64];
    std::snprintf(value, sizeof value, "%.2f", ValueFor(n));
    // InfluxDB line protocol: measurement and tags joined by commas, a blank, the field, a blank,
    // the time. With the default base, request 5 writes instance 1000005 with the value 201.25;
    // the ids repeat after 100 requests.
    body = "variable,instanceID=" + std::to_string(id) +
           ",unit=W,valueType=number,variableName=power variableValue=" + value + " " +
           std::to_string(EpochMillis());
    return "POST " + writePath_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_ +
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  // A reference, not a copy: the Options passed in must stay alive as long as this object.
  const Options& o_;
  std::string auth_;
  std::string writePath_;
};

// Expects ascending order and picks one existing value, without interpolating. For ten values p =
// 0.99 gives 0.99 * 9 + 0.5 = 9.41, so index 9, the largest; p = 0.50 gives index 5. An empty list
// gives 0.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t idx = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(idx, sorted.size() - 1)];
}

// Needed next to RequestMaker's own header because that one is not built in soak mode, where the
// stored points are still counted in InfluxDB.
std::string InfluxAuth() {
  const char* user = std::getenv("INFLUX_USER");
  const char* password = std::getenv("INFLUX_PASSWORD");
  if (!user || !password) return "";
  return "Authorization: Basic " + Base64(std::string(user) + ":" + password) + "\r\n";
}

// The resident set of a process in MiB, or -1 when it cannot be read.
double RssMiB(int pid) {
  // Without --core-pid the id is 0 and the report shows -1.
  if (pid <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this figure in kB, hence the division: 204800 kB is 200 MiB. A process that
    // has gone leaves nothing to read, and the loop falls through to -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

// The soak: paced output values, looping REST readers, and a count of the
// stored points at the end of every period.
class Soak {
 public:
  explicit Soak(const Options& o)
      : o_(o), maker_(o), influx_(o.influxPort), influxAuth_(InfluxAuth()) {
    // The number of values planned for the whole run, rounded to the nearest: 60 seconds at 200
    // per second is 12000. It is never below 1, even for a very short or slow run.
    total_ = std::max(1L, static_cast<long>(o.seconds * o.rate + 0.5));
    const char* token = std::getenv("BENCH_TOKEN");
    // Without a token bearer_ stays empty and reads go out with no authorization header; a 401
    // then leads to a login through Renew.
    if (token) bearer_ = std::string("Authorization: Bearer ") + token + "\r\n";
    if (const char* file = std::getenv("BENCH_ADMIN_PASSWORD_FILE")) {
      std::ifstream in(file);
      // Takes the first line alone, so the line break at the end of the file does not become part
      // of the password.
      std::getline(in, adminPassword_);
    }
  }

  // Runs on the main thread and drives the periods while writers and readers work. Returns 0 if
  // InfluxDB holds at least as many new points as values were acknowledged, and 1 if it holds
  // fewer or cannot be counted.
  int Run() {
    std::vector<std::string> paths = ReadablePaths();
    // Points already in the database are subtracted from later counts, so the soak need not start
    // with an empty one.
    long baseline = StoredPoints();
    if (baseline < 0) {
      std::fprintf(stderr, "soak: InfluxDB does not answer the count of stored points\n");
      return 1;
    }
    // The start, the hard deadline and the gate are set before the threads exist, because writers
    // read them at once. A gate_ still at its initial 0 would hold back the first value.
    start_ = Clock::now();
    hardDeadline_ = start_ + Seconds(o_.seconds + 30);
    gate_ = kOpen;

    std::vector<std::thread> writers, readers;
    for (int t = 0; t < o_.connections; ++t) writers.emplace_back([this] { Write(); });
    // With no readable path no reader is started, as Read takes a modulo by the number of paths.
    // The threads refer to paths, which stays alive until they are joined below.
    for (int r = 0; r < o_.readers && !paths.empty(); ++r)
      readers.emplace_back([this, r, &paths] { Read(r, paths); });

    long ackedBefore = 0, failedBefore = 0, storedEnd = 0;
    int missingEnd = 0;
    for (int period = 1;; ++period) {
      // The last period is cut at the end of the run: 150 seconds with an interval of 60 gives
      // periods ending at 60, 120 and 150.
      double endSeconds = std::min(period * o_.interval, o_.seconds);
      std::this_thread::sleep_until(start_ + Seconds(endSeconds));
      // Every value taken by a writer has its answer before counting; the
      // values not yet taken wait for the count.
      gate_ = next_.load();
      // next_ runs past total_, because a writer takes one number too many before it ends, and
      // done_ does not count those. With 12000 values and 8 writers next_ can reach 12008, and
      // waiting for more than 12000 would last until the hard deadline.
      long taken = std::min(gate_.load(), total_);
      // done_ also counts failed and unsent values, so a failing request does not stall this wait.
      while (done_.load() < taken && Clock::now() < hardDeadline_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Counted before the gate opens again; values sent in the meantime would blur the comparison
      // with acked_.
      long stored = StoredPoints();
      long acked = acked_.load(), failed = writeFailures_.load();
      Report(std::to_string(period), endSeconds, acked - ackedBefore, acked,
             stored < 0 ? -1 : stored - baseline, failed - failedBefore, stored < 0);
      ackedBefore = acked;
      failedBefore = failed;
      // Values not taken by the end of the last period are not sent.
      if (endSeconds >= o_.seconds) stop_ = true;
      // Must come after stop_ is set: writers held at the gate in the last period then find stop_
      // true and book their value as unsent instead of sending it.
      gate_ = kOpen;
      if (stop_) break;
    }
    // After stop_ the writers still run through the remaining numbers, adding them to unsent_. So
    // acknowledged, failed and unsent values add up to total_ once they are joined.
    for (auto& w : writers) w.join();
    for (auto& r : readers) r.join();
    // Counted once more with the threads gone, so this line also takes in whatever finished after
    // the last period's report.
    long stored = StoredPoints();
    storedEnd = stored < 0 ? -1 : stored - baseline;
    long acked = acked_.load();
    Report("end", std::chrono::duration<double>(Clock::now() - start_).count(), acked - ackedBefore,
           acked, storedEnd, writeFailures_.load() - failedBefore, stored < 0);
    // Only a shortfall is an error. More points than acknowledgements can occur, for instance when
    // a value was stored but its answer was lost.
    missingEnd = storedEnd < acked ? 1 : 0;
    std::printf(
        "soak totals: values=%ld acked=%ld stored=%ld write_failures=%ld unsent=%ld "
        "reader_requests=%ld "
        "reader_failures=%ld count_failures=%ld token_renewals=%ld\n",
        total_, acked, storedEnd, writeFailures_.load(), unsent_.load(), readerRequestsTotal_,
        readerFailuresTotal_, countFailures_, renewals_);
    return missingEnd;
  }

 private:
  // The clock counts in whole ticks, so fractional seconds need an explicit cast before they can
  // be added to a time point.
  static Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }

  // Gate value that no request number reaches, so no writer waits.
  static constexpr long kOpen = std::numeric_limits<long>::max();

  void Write() {
    Connection conn(o_.port);
    for (;;) {
      // Hands each number to exactly one writer. A number below total_ must end in done_ on every
      // path below, or Run would wait for it in vain.
      long n = next_.fetch_add(1);
      if (n >= total_) return;
      // The count at a period's end waits for the values before it; later
      // values wait for the count.
      while (n >= gate_.load() && !stop_.load() && Clock::now() < hardDeadline_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Value n is due n / rate seconds after the start: at 200 per second, value 300 after 1.5
      // seconds. Due times do not depend on earlier answers, so a slow answer does not shift the
      // schedule. After a stop the wait is skipped so the rest drains quickly.
      if (!stop_.load())
        std::this_thread::sleep_until(start_ + Seconds(static_cast<double>(n) / o_.rate));
      // Tested after both waits, as either the stop or the deadline may have arrived during them.
      if (stop_.load() || Clock::now() >= hardDeadline_) {
        unsent_.fetch_add(1);
        done_.fetch_add(1);
        continue;
      }
      // Starts when the value is sent, not when it was due, so lateness against the schedule is
      // not part of the reported p99.
      auto t0 = Clock::now();
      int status = conn.RoundTrip(maker_.Make(n));
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (status == 200) {
        acked_.fetch_add(1);
        // Report swaps this vector out from the main thread, hence the lock.
        std::lock_guard lock(mutex_);
        writeLatencies_.push_back(ms);
      } else {
        writeFailures_.fetch_add(1);
        std::lock_guard lock(mutex_);
        failureStatuses_[status]++;
      }
      // Comes last, so that when Run sees the value as done, its acknowledgement or failure has
      // already been counted.
      done_.fetch_add(1);
    }
  }

  void Read(int reader, const std::vector<std::string>& paths) {
    Connection conn(o_.port);
    // Bounded in count as well as in time.
    long limit = static_cast<long>(o_.seconds * 1000.0 / std::max(o_.readPauseMs, 1.0)) + 1;
    // With 60 seconds and a pause of 50 ms the limit is 1201 rounds; a pause below 1 ms counts as
    // 1 ms in that sum.
    for (long k = 0; k < limit && !stop_.load() && Clock::now() < hardDeadline_; ++k) {
      // The reader's number shifts the starting point, so readers do not all ask for the same path
      // in step.
      std::string path = paths[static_cast<size_t>(k + reader) % paths.size()];
      if (auto at = path.find("{id}"); at != std::string::npos) {
        // Moves through the instances in steps of seven: with ten instances, reader 0 computes
        // positions 0, 7, 4, 1, 8 in successive rounds.
        int id = o_.instances[static_cast<size_t>(k * 7 + reader) % o_.instances.size()];
        path.replace(at, 4, std::to_string(id));
      }
      auto t0 = Clock::now();
      // This copy is kept so that Renew can tell whether the token was replaced after this request
      // was built.
      std::string bearer = Bearer();
      int status =
          conn.RoundTrip("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + "\r\n");
      // An access token lives ten minutes: a reader logs in again, as the
      // web interface would, and asks once more.
      if (status == 401 && Renew(bearer)) {
        // The clock restarts so that the login does not count as read latency.
        t0 = Clock::now();
        status =
            conn.RoundTrip("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer() + "\r\n");
      }
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      {
        std::lock_guard lock(mutex_);
        // Failed reads are recorded too, since Report takes the number of reader requests from the
        // size of this list.
        readLatencies_.push_back(ms);
        if (status < 200 || status >= 300) {
          readerFailures_++;
          // Adding 1000 keeps reads apart from writes in the shared map: a read answered 401 is
          // stored as 1401, and a transport failure (-1) as 999.
          failureStatuses_[1000 + status]++;
        }
      }
      if (o_.readPauseMs > 0)
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(o_.readPauseMs));
    }
  }

  std::string Bearer() {
    std::lock_guard lock(tokenMutex_);
    return bearer_;
  }

  // Logs in again unless another reader already did since `used` was read.
  bool Renew(const std::string& used) {
    // Held during the whole login, so other readers that got a 401 wait here and then find the new
    // token: one login serves them all. The mutex is not recursive, so Bearer() must not be called
    // from here.
    std::lock_guard lock(tokenMutex_);
    if (bearer_ != used) return true;
    if (adminPassword_.empty()) return false;
    std::string body = "{\"username\":\"admin\",\"password\":\"" + adminPassword_ + "\"}", answer;
    Connection conn(o_.port);
    int status = conn.RoundTrip(
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        &answer);
    auto at = answer.find("\"accessToken\":\"");
    if (status != 200 || at == std::string::npos) return false;
    // 15 is the length of the search text, which moves the position to the token's first
    // character; the token runs to the next quote.
    at += 15;
    bearer_ = "Authorization: Bearer " + answer.substr(at, answer.find('"', at) - at) + "\r\n";
    renewals_++;
    return true;
  }

  // The user-API reads the readers loop over: those this build answers with
  // 200 on the first instance.
  std::vector<std::string> ReadablePaths() {
    // Called before the other threads start. It may already renew the token, which the readers
    // then use.
    std::vector<std::string> out;
    Connection conn(o_.port);
    for (std::string path :
         {"/api/v1/instance", "/api/v1/instance/{id}", "/api/v1/instance/{id}/recent-variables",
          "/api/v1/instance/states", "/api/v1/device/local"}) {
      // The placeholder is filled in on a copy; the list keeps the pattern, because Read inserts a
      // different instance from round to round.
      std::string target = path;
      if (auto at = target.find("{id}"); at != std::string::npos)
        target.replace(at, 4, std::to_string(o_.instances[0]));
      std::string bearer = Bearer();
      int status =
          conn.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + "\r\n");
      if (status == 401 && Renew(bearer)) {
        status = conn.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer() +
                                "\r\n");
      }
      if (status == 200) {
        out.push_back(path);
      } else {
        std::printf("soak: readers leave out GET %s (answers %d)\n", path.c_str(), status);
      }
    }
    std::string list;
    for (auto& p : out) list += (list.empty() ? "" : ",") + p;
    std::printf(
        "soak: rate=%.1f values/s, %d writer connections, %d readers pausing %.0f ms over %s\n",
        o_.rate, o_.connections, o_.readers, o_.readPauseMs, list.c_str());
    std::fflush(stdout);
    return out;
  }

  // The number of numeric points in the measurement the core writes values
  // to, or -1 when InfluxDB does not answer it.
  long StoredPoints() {
    // count() on a field skips points that lack it, so points carrying only a string or boolean
    // value are not included.
    static const std::string statement = "SELECT count(\"variableValue\") FROM \"variable\"";
    std::string body;
    int status =
        influx_.RoundTrip("GET /query?db=" + UrlEscape(o_.database) + "&q=" + UrlEscape(statement) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + influxAuth_ + "\r\n",
                          &body);
    // InfluxDB can report a failed query inside an answer with status 200, so the body is checked
    // as well.
    if (status != 200 || body.find("\"error\"") != std::string::npos) {
      countFailures_++;
      return -1;
    }
    // {"results":[{"statement_id":0,"series":[{..."values":[["1970-01-01T00:00:00Z",N]]}]}]};
    // no series at all when nothing is stored.
    auto at = body.find("\"values\":[[");
    if (at == std::string::npos) return 0;
    // In a body with [["1970-01-01T00:00:00Z",120]] the number lies between the last comma and the
    // closing brackets; atol reads 120 and stops at the bracket. The positions are checked below
    // before they are used.
    auto close = body.find("]]", at);
    auto comma = body.rfind(',', close);
    if (close == std::string::npos || comma == std::string::npos || comma < at) {
      countFailures_++;
      return -1;
    }
    return std::atol(body.c_str() + comma + 1);
  }

  void Report(const std::string& period, double endSeconds, long acked, long ackedTotal,
              long stored, long failed, bool countFailed) {
    std::vector<double> writes, reads;
    long readerFailures = 0;
    std::string statuses;
    {
      // The lock covers just the swap and the resets; sorting and printing happen outside it, so
      // they do not hold up the writers and readers. Swapping with empty vectors also starts the
      // next period's lists.
      std::lock_guard lock(mutex_);
      writes.swap(writeLatencies_);
      reads.swap(readLatencies_);
      readerFailures = readerFailures_;
      readerFailures_ = 0;
      // Gives entries such as write:500x2,read:401x3. The limit is 999 rather than 1000 because a
      // read's transport failure is stored as 999, which prints as read:-1.
      for (auto [code, n] : failureStatuses_)
        statuses += (statuses.empty() ? "" : ",") + std::string(code >= 999 ? "read:" : "write:") +
                    std::to_string(code >= 999 ? code - 1000 : code) + "x" + std::to_string(n);
      failureStatuses_.clear();
    }
    std::sort(writes.begin(), writes.end());
    std::sort(reads.begin(), reads.end());
    // The lists are emptied with each report, so the totals for the whole run are added up here.
    readerRequestsTotal_ += static_cast<long>(reads.size());
    readerFailuresTotal_ += readerFailures;
    std::printf(
        "soak period=%s end_s=%.1f acked=%ld acked_total=%ld stored_total=%ld missing=%ld "
        "write_failures=%ld "
        "value_p99_ms=%.3f reader_requests=%zu reader_failures=%ld reader_p99_ms=%.3f rss_mib=%.1f "
        "count_failed=%d failures=%s\n",
        period.c_str(), endSeconds, acked, ackedTotal, stored,
        stored < 0 ? -1 : std::max(0L, ackedTotal - stored), failed, Percentile(writes, 0.99),
        reads.size(), readerFailures, Percentile(reads, 0.99), RssMiB(o_.corePid),
        countFailed ? 1 : 0, statuses.empty() ? "none" : statuses.c_str());
    std::fflush(stdout);
  }

  const Options& o_;
  RequestMaker maker_;
  Connection influx_;
  std::string influxAuth_;
  // Guards bearer_ and renewals_ while the readers run. adminPassword_ does not change after the
  // constructor.
  std::mutex tokenMutex_;
  std::string bearer_;
  std::string adminPassword_;
  long renewals_ = 0;
  long total_ = 0;
  Clock::time_point start_, hardDeadline_;
  // Shared between the writers and Run without a lock: next_ is the next number to hand out, done_
  // the numbers settled in whatever way, gate_ the first number that has to wait.
  std::atomic<long> next_{0}, done_{0}, acked_{0}, writeFailures_{0}, unsent_{0}, gate_{0};
  std::atomic<bool> stop_{false};
  // Guards the latency lists, failureStatuses_ and readerFailures_, which the threads fill and
  // Report empties.
  std::mutex mutex_;
  std::vector<double> writeLatencies_, readLatencies_;
  std::map<int, long> failureStatuses_;
  long readerFailures_ = 0;
  // Changed by the main thread alone, in Report and StoredPoints, so these need no lock.
  long readerRequestsTotal_ = 0, readerFailuresTotal_ = 0, countFailures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  if (o.mode == "soak") return Soak(o).Run();
  RequestMaker maker(o);
  std::atomic<long> next{0};
  std::atomic<long> errors{0};
  // One slot per thread, for the statuses below as well, so recording needs no lock. The outer
  // vectors get their full size before the threads start, because growing them later would
  // invalidate the references held there.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(o.connections));
  std::map<int, long> statusCounts;
  std::vector<std::map<int, long>> perThreadStatus(static_cast<size_t>(o.connections));
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));

  std::vector<std::thread> threads;
  for (int t = 0; t < o.connections; ++t) {
    threads.emplace_back([&, t] {
      Connection conn(o.port);
      auto& mine = latencies[static_cast<size_t>(t)];
      // An even share plus a little slack, 1266 for 10000 requests on 8 connections, to keep
      // reallocation out of the measured loop.
      mine.reserve(static_cast<size_t>(o.count / o.connections + 16));
      for (;;) {
        // Relaxed order is enough: the numbers have to be unique, but no other data is passed
        // through this counter.
        long n = next.fetch_add(1, std::memory_order_relaxed);
        // The limit is tested before a request starts. One already under way is finished, so the
        // elapsed time can exceed --seconds.
        if (n >= o.count || Clock::now() >= deadline) break;
        // Built before the clock starts, so the latency covers the round trip and not the
        // formatting.
        std::string request = maker.Make(n);
        auto t0 = Clock::now();
        int status = conn.RoundTrip(request);
        auto t1 = Clock::now();
        perThreadStatus[static_cast<size_t>(t)][status]++;
        if (status < 200 || status >= 300) {
          errors.fetch_add(1, std::memory_order_relaxed);
          // A failed request uses up its number too. The pause keeps a refused connection from
          // burning through the whole count in a moment.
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
  // Percentile needs ascending order, and the maximum is printed as the last element.
  std::sort(all.begin(), all.end());
  for (auto& m : perThreadStatus)
    for (auto [code, n] : m) statusCounts[code] += n;
  std::string statuses;
  for (auto [code, n] : statusCounts)
    statuses += (statuses.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(n);

  // ok and rate cover successful requests alone: 10000 answers in 4 seconds print as 2500.0, and
  // errors are shown beside them.
  std::printf(
      "label=%s mode=%s connections=%d ok=%zu errors=%ld seconds=%.3f rate=%.1f p50_ms=%.3f "
      "p90_ms=%.3f "
      "p99_ms=%.3f max_ms=%.3f statuses=%s\n",
      o.label.c_str(), o.mode.c_str(), o.connections, all.size(), errors.load(), elapsed,
      static_cast<double>(all.size()) / elapsed, Percentile(all, 0.50), Percentile(all, 0.90),
      Percentile(all, 0.99), all.empty() ? 0.0 : all.back(), statuses.c_str());
  // Fails only if no request succeeded; a run with some errors still exits with 0, so a caller has
  // to read errors= as well.
  return all.empty() ? 1 : 0;
}
