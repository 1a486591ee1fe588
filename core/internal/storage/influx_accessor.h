#pragma once
// InfluxAccessor: the time-series store on InfluxDB, spoken over the 1.x HTTP
// API (writes in line protocol with millisecond precision, reads in InfluxQL
// with bound parameters, readiness by /ping, credentials in a Basic
// Authorization header only).
//
// Every value is one point of measurement "variable" with the tags
// instanceID, variableName, unit and valueType (a tag with empty text is left
// out). InfluxDB fixes a field's type per shard, so one field cannot hold a
// number one minute and a text the next: numbers go to variableValue, texts
// and lists (as their text form) to variableValueString, booleans to
// variableValueBool, and reads take whichever field the point has.
//
// Writes: AddVariable writes its point on the caller's thread, one point per
// request, and returns once the server answered, so a value the caller
// confirms afterwards is stored. Failures never reach the caller. A point the
// server did not take (no answer, a server error) goes to the WriteBacklog,
// which writes it again, in order, as soon as the server answers; while the
// backlog holds points, new points queue behind them instead of being written
// directly, so no series comes out of order. A point the server refused (a
// client error) or that has no line-protocol form is only logged. Reads never
// look at the backlog. Destroying the accessor (a graceful stop) goes on
// writing the backlog for a few seconds and logs what is left unwritten.
//
// Asynchronous writes (asyncWrites): AddVariableAsync sends the point over
// InfluxAsyncWriter's kept-alive connections on the accessor's own I/O
// threads instead of the caller's, one request per point as AddVariable;
// what becomes of the point (written, backlogged, refused) and of the latest
// values is the same, and `done` runs once that is settled.
//
// Latest values: GetLastVariable answers from a LatestValueCache (see there)
// that acknowledged writes keep current. Any write failure and the creation
// or drop of the database empty it, and while the backlog holds points it is
// neither read nor filled, since the store is then behind the values the
// core took. A slot is filled only when the store holds no point of the
// variable in the future, so that an answer from memory stays the one a read
// that stops at the present moment would give.
//
// Threads: the accessor owns one error-logging thread; the backlog owns its
// writer thread; with asyncWrites, kAsyncThreads I/O threads run the
// asynchronous writes and their `done` calls. Failures reach the logging thread through a queue of
// kErrorQueueCapacity entries guarded by mu_. The caller never waits for the
// logging: when the queue is full the failure is counted instead, and the
// logging thread writes the count (as it does the backlog's drops) once it
// has caught up. mu_ is never held across a request or a log write.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/internal/storage/latest_value_cache.h"
#include "core/internal/storage/time_series_accessor.h"
#include "core/internal/storage/write_backlog.h"
#include "core/pkg/httpclient/http_client.h"

namespace zorian::storage {

struct InfluxOptions {
  // The server's base address, "http://" followed by the configured host.
  std::string url;
  std::string user;
  std::string password;
  std::string database = "zorianVariables";
  // Empty: the database's default retention policy.
  std::string retention = "autogen";
  // The limit of every request: readiness, writes, queries, create and drop.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(20)};
  // Connections kept open between requests, by the blocking client (one per
  // REST handler thread, each writing its values on its own thread) and by
  // the asynchronous writer each, so a busy value route does not connect
  // anew for each write.
  size_t keptConnections = 16;
  // Points held while the server does not take them.
  WriteBacklogOptions backlog;
  // Off: every GetLastVariable asks the server (tests compare the two).
  bool cacheLatestValues = true;
  // On: AddVariableAsync does not hold its caller during the write.
  bool asyncWrites = false;
};

class InfluxAccessor final : public TimeSeriesAccessor {
 public:
  static constexpr size_t kErrorQueueCapacity = 16;
  static constexpr int kAsyncThreads = 2;

  // Receives each write failure, and each count of failures or points that
  // were dropped, on the logging thread.
  using ErrorSink = std::function<void(const Error&)>;

  // Never fails: a wrong address or credentials show up on the first call.
  // `client` and `errorSink` are for tests; by default the accessor makes its
  // own client and writes "influx error: %v" to the text log at error level.
  explicit InfluxAccessor(InfluxOptions options,
                          std::unique_ptr<httpclient::Client> client = nullptr,
                          ErrorSink errorSink = nullptr);
  // Writes the backlog for at most backlog.stopFlushLimit, logs what is left
  // and the failures still queued, then stops both threads.
  ~InfluxAccessor() override;
  InfluxAccessor(const InfluxAccessor&) = delete;
  InfluxAccessor& operator=(const InfluxAccessor&) = delete;

  void AddVariable(int64_t instanceId, const std::string& variableName, const GenericValue& value,
                   const std::string& unit, Time time) override;
  bool WritesAsynchronously() const override { return async_ != nullptr; }
  void AddVariableAsync(int64_t instanceId, const std::string& variableName,
                        const GenericValue& value, const std::string& unit, Time time,
                        std::function<void()> done) override;
  std::optional<model::Variable> KnownLastVariable(int64_t instanceId,
                                                   const std::string& variableName) override;
  Status DropDatabase() override;
  Result<bool> GetConnectionState() override;
  Result<model::Variable> GetLastVariable(int64_t instanceId,
                                          const std::string& variableName) override;
  Result<model::Variable> GetNearestVariable(int64_t instanceId, const std::string& variableName,
                                             Time time) override;
  void GetVariables(int64_t instanceId, const std::string& variableName, std::optional<Time> from,
                    std::optional<Time> to) override;
  Status InitializeDatabase() override;

 private:
  // What follows a direct write of one point, as its outcome says.
  void settle(int64_t instanceId, const std::string& variableName, const GenericValue& value,
              const std::string& unit, Time time, std::string line, const WriteAttempt& attempt);
  // One write request of lines; `timeLimit` shortens the request's limit.
  WriteAttempt post(const std::string& lines, std::optional<std::chrono::milliseconds> timeLimit);
  Status databaseStatement(const std::string& statement, bool logURL);
  Result<model::Variable> queryOne(const std::string& statement, const std::string& params,
                                   const std::string& variableName);
  // The newest point before the present moment, straight from the server.
  Result<model::Variable> readLast(int64_t instanceId, const std::string& variableName);
  // As readLast, filling the cache when the server holds no future point.
  Result<model::Variable> readLastAndFill(int64_t instanceId, const std::string& variableName,
                                          const LatestValueCache::Ticket& ticket);
  httpclient::Request request(std::string method, std::string url) const;
  // Never blocks beyond mu_.
  void reportError(Error err);
  void reportDroppedPoints(size_t points);
  void logErrors();

  InfluxOptions options_;
  std::unique_ptr<httpclient::Client> client_;
  ErrorSink errorSink_;

  std::mutex mu_;  // guards errors_, the counts and stopping_
  std::condition_variable errorAdded_;
  std::deque<Error> errors_;
  uint64_t unloggedFailures_ = 0;  // not queued since the last count was logged
  uint64_t droppedPoints_ = 0;     // dropped by the backlog since the last count was logged
  uint64_t droppedPointsTotal_ = 0;
  bool stopping_ = false;
  std::thread logger_;

  LatestValueCache latest_;

  // Its writer thread uses the members above and ends before them.
  WriteBacklog backlog_;

  // Last: the asynchronous writes settle through the members above; their
  // threads end first.
  struct AsyncWrites;
  std::unique_ptr<AsyncWrites> async_;
};

std::unique_ptr<TimeSeriesAccessor> NewInfluxAccessor(InfluxOptions options);

// Line-protocol and InfluxQL text forms, exposed for their tests.
namespace influx {
// A tag value with ',', '=' and ' ' escaped; an error for text the line
// protocol cannot carry (line breaks, a backslash before one of those
// characters or at the end).
Result<std::string> EscapeTagValue(std::string_view value);
// A string field value in double quotes with '"' and '\' escaped.
std::string QuoteFieldString(std::string_view value);
// A double-quoted InfluxQL identifier.
std::string QuoteIdentifier(std::string_view name);
// The path and query of a write to `database` with millisecond precision.
std::string WritePath(const std::string& database, const std::string& retention);
// What a write's answer means: written, refused or worth sending again, with
// the status and the server's error text.
WriteAttempt WriteAnswer(const httpclient::Response& res);
// The whole line of one point, without the final line break.
Result<std::string> PointLine(int64_t instanceId, const std::string& variableName,
                              const GenericValue& value, const std::string& unit, Time time);
}  // namespace influx

}  // namespace zorian::storage
