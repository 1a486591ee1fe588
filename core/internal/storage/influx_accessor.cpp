#include "core/internal/storage/influx_accessor.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/internal/storage/influx_async_writer.h"
#include "core/pkg/logger/logger.h"

namespace zorian::storage {

namespace influx {

Result<std::string> EscapeTagValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 4);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\n' || c == '\r') return fail("holds a line break");
    if (c == '\\') {
      // The server keeps a backslash literally, except that it always pairs it
      // with the next character: before a separator or at the end the text
      // would come back changed or not parse at all.
      if (i + 1 == value.size() || value[i + 1] == ',' || value[i + 1] == '=' ||
          value[i + 1] == ' ')
        return fail("holds a backslash the line protocol cannot carry");
    }
    if (c == ',' || c == '=' || c == ' ') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string QuoteFieldString(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::string> PointLine(int64_t instanceId, const std::string& variableName,
                              const GenericValue& value, const std::string& unit, Time time) {
  // Tags in key order, as the server stores them.
  std::string line = "variable,instanceID=" + std::to_string(instanceId);
  auto addTag = [&](const char* key, const std::string& text) -> Status {
    if (text.empty()) return ok();  // the server refuses empty tag values
    std::string escaped =
        TRY_WRAP(EscapeTagValue(text), fmt::format("tag {} of instance {}", key, instanceId));
    line += fmt::format(",{}={}", key, escaped);
    return ok();
  };
  TRY(addTag("unit", unit));
  TRY(addTag("valueType", value.ValueType));
  TRY(addTag("variableName", variableName));

  const Dynamic& v = value.Value;
  if (v.holds<bool>()) {
    line += v.get<bool>() ? " variableValueBool=true" : " variableValueBool=false";
  } else if (v.isNumeric()) {
    double number = ToFloat64(v);
    if (!std::isfinite(number)) return failf("cannot store the number {}", FormatV(v));
    line += fmt::format(" variableValue={}", number);
  } else if (v.holds<std::string>()) {
    line += " variableValueString=" + QuoteFieldString(v.get<std::string>());
  } else {
    line += " variableValueString=" + QuoteFieldString(FormatV(v));
  }
  line += " " + std::to_string(time.UnixMillis());
  return line;
}

}  // namespace influx

namespace {

// The record a read returns for a point once the server took it, or nothing
// when that read would fail (a point without a value type).
std::optional<model::Variable> storedRecord(const std::string& variableName,
                                            const GenericValue& value, const std::string& unit,
                                            Time time) {
  if (value.ValueType.empty()) return std::nullopt;
  model::Variable out{.ValueType = value.ValueType, .Name = variableName, .Unit = unit};
  const Dynamic& v = value.Value;
  if (v.holds<bool>()) {
    out.Value = Dynamic(v.get<bool>());
  } else if (v.isNumeric()) {
    // The server answers a negative zero as 0, which reads back as +0.
    double number = ToFloat64(v);
    out.Value = Dynamic(number == 0 ? 0.0 : number);
  } else if (v.holds<std::string>()) {
    out.Value = Dynamic(v.get<std::string>());
  } else {
    out.Value = Dynamic(FormatV(v));
  }
  out.Date = Time::FromUnixMillis(time.UnixMillis());
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The "error" member of an InfluxDB answer, when it has one.
std::string answerError(const nlohmann::json& doc) {
  if (auto it = doc.find("error"); it != doc.end() && it->is_string())
    return it->get<std::string>();
  return {};
}

// The text of a non-2xx answer: the server's error message if it sent one.
Error statusError(const httpclient::Response& res) {
  std::string detail = trimmed(res.body);
  try {
    auto doc = nlohmann::json::parse(res.body);
    if (std::string msg = answerError(doc); !msg.empty()) detail = msg;
  } catch (const nlohmann::json::exception&) {
  }
  return detail.empty() ? Error(res.status) : errorf("{}: {}", res.status, detail);
}

// The first statement's error of a /query answer with status 200.
std::string statementError(const nlohmann::json& doc) {
  if (std::string msg = answerError(doc); !msg.empty()) return msg;
  auto results = doc.find("results");
  if (results == doc.end() || !results->is_array()) return {};
  for (const auto& r : *results) {
    if (std::string msg = answerError(r); !msg.empty()) return msg;
  }
  return {};
}

Result<std::string> paramsJson(const nlohmann::json& params) {
  try {
    return params.dump();
  } catch (const nlohmann::json::exception& e) {
    return failf("error encoding query parameters: {}", e.what());
  }
}

}  // namespace

namespace influx {

std::string WritePath(const std::string& database, const std::string& retention) {
  std::string path = "/write?db=" + httpclient::QueryEscape(database);
  if (!retention.empty()) path += "&rp=" + httpclient::QueryEscape(retention);
  path += "&precision=ms";
  return path;
}

WriteAttempt WriteAnswer(const httpclient::Response& res) {
  if (res.statusCode / 100 == 2) return {WriteOutcome::Written, std::nullopt};
  // A server error (out of memory, a write timeout, shutting down) may pass;
  // a client error (a refused point, a missing database, bad credentials)
  // would be answered the same way again. Writing a point twice stores it
  // once, so sending again after an unclear outcome is safe.
  const auto outcome = res.statusCode >= 500 ? WriteOutcome::Unavailable : WriteOutcome::Refused;
  return {outcome, statusError(res)};
}

}  // namespace influx

namespace {

InfluxOptions normalized(InfluxOptions options) {
  while (!options.url.empty() && options.url.back() == '/') options.url.pop_back();
  return options;
}

}  // namespace

// The I/O threads of the asynchronous writes and the writer they run. The
// writer settles on its strand; `done` is posted out of it, so that the
// callers' continuations run side by side on the threads.
struct InfluxAccessor::AsyncWrites {
  explicit AsyncWrites(const InfluxOptions& options)
      : work(io.get_executor()),
        writer(std::in_place, io,
               InfluxAsyncWriterOptions{.url = options.url,
                                        .user = options.user,
                                        .password = options.password,
                                        .database = options.database,
                                        .retention = options.retention,
                                        .requestTimeout = options.requestTimeout,
                                        .keptConnections = options.keptConnections}) {
    for (int i = 0; i < kAsyncThreads; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Writes under way finish (within the request limit) and call their
  // `done` before the threads end.
  ~AsyncWrites() {
    writer.reset();
    work.reset();
    for (auto& t : threads) t.join();
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::optional<InfluxAsyncWriter> writer;
  std::vector<std::thread> threads;
};

InfluxAccessor::InfluxAccessor(InfluxOptions options, std::unique_ptr<httpclient::Client> client,
                               ErrorSink errorSink)
    : options_(normalized(std::move(options))),
      client_(client ? std::move(client)
                     : httpclient::NewClient({.timeout = options_.requestTimeout,
                                              .maxIdleConnections = options_.keptConnections})),
      errorSink_(errorSink
                     ? std::move(errorSink)
                     : [](const Error& err) { log::Errorf("influx error: {}", err.message()); }),
      logger_([this] { logErrors(); }),
      backlog_(options_.backlog,
               {.send =
                    [this](const std::string& lines,
                           std::optional<std::chrono::milliseconds> timeLimit) {
                      return post(lines, timeLimit);
                    },
                .onRefused =
                    [this](const Error& err) {
                      latest_.Clear();
                      reportError(err);
                    },
                .onDropped = [this](size_t points) { reportDroppedPoints(points); },
                .onDrained =
                    [](uint64_t points) {
                      log::Infof(
                          "influx: wrote {} points held back while the server did not take them",
                          points);
                    }}) {
  if (options_.asyncWrites) async_ = std::make_unique<AsyncWrites>(options_);
}

InfluxAccessor::~InfluxAccessor() {
  // Writes under way settle while the backlog and the log still take them.
  async_.reset();
  if (size_t unwritten = backlog_.Stop())
    reportError(errorf("{} points held back were not written before the stop", unwritten));
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  errorAdded_.notify_all();
  logger_.join();
}

httpclient::Request InfluxAccessor::request(std::string method, std::string url) const {
  httpclient::Request req{.method = std::move(method), .url = std::move(url)};
  if (!options_.user.empty())
    req.basicAuth = httpclient::BasicAuth{options_.user, options_.password};
  req.timeout = options_.requestTimeout;
  return req;
}

void InfluxAccessor::AddVariable(int64_t instanceId, const std::string& variableName,
                                 const GenericValue& value, const std::string& unit, Time time) {
  auto line = influx::PointLine(instanceId, variableName, value, unit, time);
  if (!line) {
    latest_.Clear();
    reportError(line.error());
    return;
  }
  if (backlog_.AppendIfBusy(*line)) {
    latest_.Drop(instanceId, variableName);
    return;
  }
  WriteAttempt attempt = post(*line, std::nullopt);
  settle(instanceId, variableName, value, unit, time, std::move(*line), attempt);
}

void InfluxAccessor::AddVariableAsync(int64_t instanceId, const std::string& variableName,
                                      const GenericValue& value, const std::string& unit, Time time,
                                      std::function<void()> done) {
  if (!async_) {
    AddVariable(instanceId, variableName, value, unit, time);
    return done();
  }
  auto line = influx::PointLine(instanceId, variableName, value, unit, time);
  if (!line) {
    latest_.Clear();
    reportError(line.error());
    return done();
  }
  if (backlog_.AppendIfBusy(*line)) {
    latest_.Drop(instanceId, variableName);
    return done();
  }
  std::string sent = *line;
  // The writes' own object, not async_: a stop empties async_ before it
  // waits for the writes under way, whose `done` still goes to its threads.
  AsyncWrites* async = async_.get();
  async->writer->Write(std::move(sent), [this, async, instanceId, variableName, value, unit, time,
                                         line = std::move(*line),
                                         done = std::move(done)](WriteAttempt attempt) mutable {
    settle(instanceId, variableName, value, unit, time, std::move(line), attempt);
    boost::asio::post(async->io, std::move(done));
  });
}

void InfluxAccessor::settle(int64_t instanceId, const std::string& variableName,
                            const GenericValue& value, const std::string& unit, Time time,
                            std::string line, const WriteAttempt& attempt) {
  if (attempt.outcome == WriteOutcome::Written) {
    if (auto stored = storedRecord(variableName, value, unit, time))
      latest_.Written(instanceId, variableName, *stored, Time::Now());
    else
      latest_.Drop(instanceId, variableName);
    return;
  }
  // The point joins the backlog before the cache empties: a read that starts
  // in between then sees the backlog busy and does not fill from a store
  // that lacks the point.
  if (attempt.outcome == WriteOutcome::Unavailable) backlog_.Append(std::move(line));
  latest_.Clear();
  reportError(attempt.error.value_or(Error("write failed")));
}

std::optional<model::Variable> InfluxAccessor::KnownLastVariable(int64_t instanceId,
                                                                 const std::string& variableName) {
  // As GetLastVariable: while the backlog holds points the store is behind.
  if (!options_.cacheLatestValues || backlog_.Size() > 0) return std::nullopt;
  return latest_.Find(instanceId, variableName).cached;
}

WriteAttempt InfluxAccessor::post(const std::string& lines,
                                  std::optional<std::chrono::milliseconds> timeLimit) {
  auto req =
      request("POST", options_.url + influx::WritePath(options_.database, options_.retention));
  if (timeLimit) req.timeout = std::min(*timeLimit, options_.requestTimeout);
  req.body = lines;
  req.contentType = "text/plain; charset=utf-8";
  auto res = client_->Do(req);
  if (!res) return {WriteOutcome::Unavailable, res.error()};
  return influx::WriteAnswer(*res);
}

void InfluxAccessor::reportError(Error err) {
  {
    std::lock_guard lock(mu_);
    if (errors_.size() < kErrorQueueCapacity) {
      errors_.push_back(std::move(err));
    } else {
      ++unloggedFailures_;
    }
  }
  errorAdded_.notify_one();
}

void InfluxAccessor::reportDroppedPoints(size_t points) {
  {
    std::lock_guard lock(mu_);
    droppedPoints_ += points;
  }
  errorAdded_.notify_one();
}

void InfluxAccessor::logErrors() {
  std::unique_lock lock(mu_);
  for (;;) {
    errorAdded_.wait(
        lock, [&] { return !errors_.empty() || unloggedFailures_ || droppedPoints_ || stopping_; });
    std::optional<Error> next;
    if (!errors_.empty()) {
      next = std::move(errors_.front());
      errors_.pop_front();
    } else if (unloggedFailures_) {
      next = errorf("{} more write failures were not logged: too many at once",
                    std::exchange(unloggedFailures_, 0));
    } else if (droppedPoints_) {
      const uint64_t dropped = std::exchange(droppedPoints_, 0);
      droppedPointsTotal_ += dropped;
      next = errorf("write backlog full: dropped the {} oldest points ({} in all)", dropped,
                    droppedPointsTotal_);
    } else {
      return;  // stopping, and everything is logged
    }
    lock.unlock();
    errorSink_(*next);
    lock.lock();
  }
}

Status InfluxAccessor::databaseStatement(const std::string& statement, bool logURL) {
  std::string url = options_.url + "/query?q=" + httpclient::QueryEscape(statement);
  if (logURL) log::Tracef("influx create db url: {}", url);
  auto req = request("POST", url);
  req.contentType = "application/json";
  auto res = TRY(client_->Do(req));
  if (res.statusCode != 200)
    return failf("error response: {} {}", trimmed(res.body), FormatV(Dynamic(nullptr)));
  // Statement errors (no permission, an invalid name) come with status 200.
  try {
    auto doc = nlohmann::json::parse(res.body);
    if (std::string msg = statementError(doc); !msg.empty())
      return failf("error response: {}", msg);
  } catch (const nlohmann::json::exception& e) {
    return failf("error reading influx answer: {}", e.what());
  }
  return ok();
}

// The cache empties after the statement whatever its outcome: a failed one
// may have taken effect, and a read that filled a slot during it is gone.
Status InfluxAccessor::InitializeDatabase() {
  Status done =
      databaseStatement("CREATE DATABASE " + influx::QuoteIdentifier(options_.database), true);
  latest_.Clear();
  return done;
}

Status InfluxAccessor::DropDatabase() {
  Status done =
      databaseStatement("DROP DATABASE " + influx::QuoteIdentifier(options_.database), false);
  latest_.Clear();
  return done;
}

Result<bool> InfluxAccessor::GetConnectionState() {
  auto res = TRY(client_->Do(request("GET", options_.url + "/ping")));
  if (res.statusCode / 100 != 2) return fail(statusError(res));
  return true;
}

// Both reads look back to the start of 1970 and stop before the present
// moment, as a range without an explicit end does.
Result<model::Variable> InfluxAccessor::GetLastVariable(int64_t instanceId,
                                                        const std::string& variableName) {
  if (!options_.cacheLatestValues || backlog_.Size() > 0) return readLast(instanceId, variableName);
  auto found = latest_.Find(instanceId, variableName);
  if (found.cached) return std::move(*found.cached);
  return readLastAndFill(instanceId, variableName, found.ticket);
}

Result<model::Variable> InfluxAccessor::readLastAndFill(int64_t instanceId,
                                                        const std::string& variableName,
                                                        const LatestValueCache::Ticket& ticket) {
  // Without an end the range includes points in the future. When the newest
  // point is in the past it is also the answer of the read that stops at the
  // present, and stays so until the next write; otherwise that read is made
  // and nothing is kept.
  static const std::string statement =
      "SELECT \"variableValue\", \"variableValueString\", \"variableValueBool\", \"unit\", "
      "\"valueType\" FROM \"variable\" WHERE \"instanceID\" = $instanceID AND \"variableName\" = "
      "$variableName AND time >= 0 ORDER BY time DESC LIMIT 1";
  std::string params =
      TRY(paramsJson({{"instanceID", std::to_string(instanceId)}, {"variableName", variableName}}));
  model::Variable newest = TRY(queryOne(statement, params, variableName));
  if (!newest.Date.IsZero() && newest.Date >= Time::Now())
    return readLast(instanceId, variableName);
  latest_.Fill(instanceId, variableName, ticket, newest);
  return newest;
}

Result<model::Variable> InfluxAccessor::readLast(int64_t instanceId,
                                                 const std::string& variableName) {
  static const std::string statement =
      "SELECT \"variableValue\", \"variableValueString\", \"variableValueBool\", \"unit\", "
      "\"valueType\" FROM \"variable\" WHERE \"instanceID\" = $instanceID AND \"variableName\" = "
      "$variableName AND time >= 0 AND time < now() ORDER BY time DESC LIMIT 1";
  std::string params =
      TRY(paramsJson({{"instanceID", std::to_string(instanceId)}, {"variableName", variableName}}));
  return queryOne(statement, params, variableName);
}

Result<model::Variable> InfluxAccessor::GetNearestVariable(int64_t instanceId,
                                                           const std::string& variableName,
                                                           Time time) {
  static const std::string statement =
      "SELECT \"variableValue\", \"variableValueString\", \"variableValueBool\", \"unit\", "
      "\"valueType\" FROM \"variable\" WHERE \"instanceID\" = $instanceID AND \"variableName\" = "
      "$variableName AND time >= $start AND time < now() ORDER BY time ASC LIMIT 1";
  // To the second: a value stamped later within the same second still counts.
  std::string start = Time::FromUnix(time.UnixSeconds()).FormatRFC3339();
  std::string params = TRY(paramsJson({{"instanceID", std::to_string(instanceId)},
                                       {"variableName", variableName},
                                       {"start", start}}));
  return queryOne(statement, params, variableName);
}

void InfluxAccessor::GetVariables(int64_t, const std::string&, std::optional<Time>,
                                  std::optional<Time>) {}

Result<model::Variable> InfluxAccessor::queryOne(const std::string& statement,
                                                 const std::string& params,
                                                 const std::string& variableName) {
  std::string url = options_.url + "/query?db=" + httpclient::QueryEscape(options_.database) +
                    "&epoch=ms&q=" + httpclient::QueryEscape(statement) +
                    "&params=" + httpclient::QueryEscape(params);
  auto res = TRY(client_->Do(request("GET", std::move(url))));
  if (res.statusCode != 200) return fail(statusError(res));

  model::Variable variable;
  try {
    auto doc = nlohmann::json::parse(res.body);
    if (std::string msg = statementError(doc); !msg.empty()) return fail(Error(msg));
    const auto& results = doc.at("results");
    if (results.empty()) return variable;
    auto series = results.at(0).find("series");
    if (series == results.at(0).end() || series->empty()) return variable;
    // Without GROUP BY the server merges all series of the variable into one.
    const auto& merged = series->back();
    const auto& columns = merged.at("columns");
    const auto& rows = merged.at("values");
    if (rows.empty()) return variable;
    const auto& row = rows.back();
    auto column = [&](std::string_view name) -> const nlohmann::json* {
      for (size_t i = 0; i < columns.size() && i < row.size(); ++i)
        if (columns[i] == name) return &row[i];
      return nullptr;
    };

    const nlohmann::json* time = column("time");
    const nlohmann::json* valueType = column("valueType");
    if (!time || !time->is_number_integer())
      return failf("time-series record of {} without a time", variableName);
    if (!valueType || !valueType->is_string())
      return failf("time-series record of {} without a value type", variableName);

    if (const auto* n = column("variableValue"); n && n->is_number()) {
      variable.Value = Dynamic(n->get<double>());
    } else if (const auto* text = column("variableValueString"); text && text->is_string()) {
      variable.Value = Dynamic(text->get<std::string>());
    } else if (const auto* b = column("variableValueBool"); b && b->is_boolean()) {
      variable.Value = Dynamic(b->get<bool>());
    } else {
      return failf("time-series record of {} without a value", variableName);
    }
    variable.ValueType = valueType->get<std::string>();
    variable.Name = variableName;
    if (const auto* unit = column("unit"); unit && unit->is_string())
      variable.Unit = unit->get<std::string>();
    variable.Date = Time::FromUnixMillis(time->get<int64_t>());
  } catch (const nlohmann::json::exception& e) {
    return failf("error reading influx answer: {}", e.what());
  }
  return variable;
}

std::unique_ptr<TimeSeriesAccessor> NewInfluxAccessor(InfluxOptions options) {
  return std::make_unique<InfluxAccessor>(std::move(options));
}

}  // namespace zorian::storage
