#pragma once
// InfluxAsyncWriter: writes points to InfluxDB's 1.x /write endpoint without
// holding a thread for the round trip. Each Write sends its lines as one
// request (no batching of separate calls) and calls `done` once the server
// answered, the time limit passed or the connection failed, with the same
// outcome and error texts as the accessor's blocking write: a 2xx answer is
// Written, a 5xx answer or no answer Unavailable, any other answer Refused
// with "<status>: <server's error>".
//
// Connections: kept open between requests, up to keptConnections idle ones;
// a request that finds none idle opens a new one. The server may close an
// idle connection at any time; a request that meets such a connection before
// a byte of the answer arrived is sent once more on a fresh one (writing a
// point twice stores it once). Credentials go in a Basic Authorization
// header only.
//
// Threads: everything runs on a strand of the io_context given to the
// constructor; Write may be called from any thread and `done` runs on that
// io_context. The writer can be destroyed while requests are under way: they
// finish (and call `done`) on the io_context, which must outlive them; idle
// connections are closed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/internal/storage/write_backlog.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zorian::storage {

struct InfluxAsyncWriterOptions {
  // The server's base address, "http://host[:port]" as the accessor has it.
  std::string url;
  std::string user;
  std::string password;
  std::string database = "zorianVariables";
  // Empty: the database's default retention policy.
  std::string retention = "autogen";
  // The limit of one request, connecting included.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(20)};
  size_t keptConnections = 16;
};

class InfluxAsyncWriter {
 public:
  using Done = std::function<void(WriteAttempt)>;

  InfluxAsyncWriter(boost::asio::io_context& io, InfluxAsyncWriterOptions options);
  ~InfluxAsyncWriter();
  InfluxAsyncWriter(const InfluxAsyncWriter&) = delete;
  InfluxAsyncWriter& operator=(const InfluxAsyncWriter&) = delete;

  // Sends `lines` (line protocol, millisecond timestamps) as one request.
  void Write(std::string lines, Done done);

  // Connections opened so far, for tests and measurements.
  size_t ConnectionsOpened() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorian::storage
