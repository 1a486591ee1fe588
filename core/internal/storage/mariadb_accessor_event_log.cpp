// MySQLAccessor: the event log.

#include "core/internal/storage/mariadb_accessor_reads.h"

namespace zorian::storage {

using namespace model;
using tables::kLogs;

namespace {

// Log times are compared to the second, in UTC.
Time toSecond(const Time& t) { return Time::FromUnix(t.UnixSeconds()); }

}  // namespace

// The store stamps the entry; its own ID and Timestamp are not used.
Status MySQLAccessor::AddLog(const Log& entry) {
  auto params = TRY(entry.Params.Value());
  return run("INSERT INTO log (logType, severity, messageKey, params) VALUES (?, ?, ?, ?)",
             {entry.LogType, Id(entry.Severity), entry.MessageKey, params});
}

Result<SearchPage<Log>> MySQLAccessor::GetLogs(const LogSearchRequest& q) {
  TRY(CheckPage(q.PageID, q.PageSize));
  SearchConditions where;
  if (!q.Category.In.empty()) where.AddIn("logType", ParamsOf(q.Category.In));
  where.AddComparisons("timestamp", q.Date, toSecond);
  if (!q.Severity.In.empty()) where.AddIn("severity", ParamsOf(q.Severity.In));
  where.AddComparisons("severity", q.Severity, Id);
  return page(kLogs, where, q.PageID, q.PageSize, "log");
}

Result<std::vector<Log>> MySQLAccessor::GetRecentLogs(int64_t n) {
  if (n <= 0) return std::vector<Log>{};
  const std::string newest =
      "(" + kLogs.Select("ORDER BY timestamp DESC, id DESC LIMIT ?") + ") AS newest";
  return rows(kLogs.From(newest), "ORDER BY timestamp, id", {n});
}

}  // namespace zorian::storage
