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
// Thread: the accessor owns one error-logging thread. Writes run on the
// caller's thread; a failed write hands its error to the logging thread
// through a queue of kErrorQueueCapacity entries guarded by mu_. When the
// queue is full the reporting caller waits until the logger has taken one
// (a log write), so no failure is ever dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/internal/storage/time_series_accessor.h"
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
};

class InfluxAccessor final : public TimeSeriesAccessor {
 public:
  static constexpr size_t kErrorQueueCapacity = 16;

  // Receives each write failure on the logging thread.
  using ErrorSink = std::function<void(const Error&)>;

  // Never fails: a wrong address or credentials show up on the first call.
  // `client` and `errorSink` are for tests; by default the accessor makes its
  // own client and writes "influx error: %v" to the text log at error level.
  explicit InfluxAccessor(InfluxOptions options,
                          std::unique_ptr<httpclient::Client> client = nullptr,
                          ErrorSink errorSink = nullptr);
  // Logs the failures still queued, then stops the logging thread.
  ~InfluxAccessor() override;
  InfluxAccessor(const InfluxAccessor&) = delete;
  InfluxAccessor& operator=(const InfluxAccessor&) = delete;

  void AddVariable(int64_t instanceId, const std::string& variableName, const GenericValue& value,
                   const std::string& unit, Time time) override;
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
  Status write(int64_t instanceId, const std::string& variableName, const GenericValue& value,
               const std::string& unit, Time time);
  Status databaseStatement(const std::string& statement, bool logURL);
  Result<model::Variable> queryOne(const std::string& statement, const std::string& params,
                                   const std::string& variableName);
  httpclient::Request request(std::string method, std::string url) const;
  void reportError(Error err);
  void logErrors();

  InfluxOptions options_;
  std::unique_ptr<httpclient::Client> client_;
  ErrorSink errorSink_;

  std::mutex mu_;  // guards errors_ and stopping_
  std::condition_variable errorAdded_;
  std::condition_variable errorTaken_;
  std::deque<Error> errors_;
  bool stopping_ = false;
  std::thread logger_;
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
// The whole line of one point, without the final line break.
Result<std::string> PointLine(int64_t instanceId, const std::string& variableName,
                              const GenericValue& value, const std::string& unit, Time time);
}  // namespace influx

}  // namespace zorian::storage
