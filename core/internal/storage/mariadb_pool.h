#pragma once
// A bounded pool of connections to one database. Any thread may Acquire; a
// caller waits at most `acquireWait` for a free connection when `maxOpen` are
// in use. A connection whose link broke is dropped when it comes back, so
// the next caller gets a fresh one after the server restarted. After Close
// every Acquire fails with ErrDatabaseClosed; connections still leased are
// closed when they come back.
//
// Exec, Query, QueryRows and QueryOne run one statement on a connection
// leased for just that statement; rows are decoded after it is back.
//
// Health: a statement that fails (or cannot get a connection) marks the pool
// failing until a statement succeeds, and counts a failure. Health() also
// looks at the idle connections' sockets without sending anything, so that a
// server that went away shows before any statement runs into it.
//
// Locking: one mutex guards the idle list, the counts and the health; no
// connection is opened or closed while it is held.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <poll.h>

#include "core/internal/storage/mariadb_connection.h"
#include "core/internal/storage/sql_errors.h"
#include "core/internal/storage/store_health.h"

namespace zorian::storage {

struct PoolOptions {
  int maxOpen = 8;
  // Connections kept open while nobody uses them; unset keeps all of them,
  // so a busy daemon reuses its connections instead of opening and closing
  // one per statement whenever more than a few requests run at once.
  std::optional<int> maxIdle;
  std::chrono::milliseconds acquireWait{10000};
  // An idle connection older than this is pinged before it is handed out.
  std::chrono::seconds checkAfterIdle{30};
};

class ConnectionPool;

// The record type a row decoder (Result<T>(const SqlRow&)) gives.
template <typename Decode>
using DecodedRow = typename std::invoke_result_t<const Decode&, const SqlRow&>::value_type;

// A leased connection; gives it back to the pool when it goes out of scope.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  MariaDbConnection* operator->() const { return conn_.get(); }
  MariaDbConnection& operator*() const { return *conn_; }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<MariaDbConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void release();

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<MariaDbConnection> conn_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Opens one connection at once, so a wrong address or account shows here.
  static Result<std::shared_ptr<ConnectionPool>> Open(MariaDbConnectOptions connect,
                                                      PoolOptions options);

  Result<PooledConnection> Acquire();

  Result<ExecResult> Exec(std::string_view sql, const SqlParams& params = {});
  Result<SqlResult> Query(std::string_view sql, const SqlParams& params = {});
  // Every row the query finds, each turned into a record by `decode`; the
  // first row that does not decode ends the read with its error.
  template <typename Decode>
  Result<std::vector<DecodedRow<Decode>>> QueryRows(std::string_view sql, const SqlParams& params,
                                                    const Decode& decode);
  // The first row the query finds, decoded; ErrNoRows when it finds none.
  template <typename Decode>
  Result<DecodedRow<Decode>> QueryOne(std::string_view sql, const SqlParams& params,
                                      const Decode& decode);

  void Close();
  bool Closed() const;

  // Usable: open, no failing statement since the last one that succeeded,
  // and every idle socket still open (a broken one counts as a failure).
  // Failures: how many times the pool began to fail.
  StoreHealth::State Health();

  struct Stats {
    int open = 0;
    int idle = 0;
  };
  Stats GetStats() const;

 private:
  friend class PooledConnection;
  ConnectionPool(MariaDbConnectOptions connect, PoolOptions options)
      : connect_(std::move(connect)), options_(options) {}
  void giveBack(std::unique_ptr<MariaDbConnection> conn);
  // Records a statement's outcome.
  void noteOutcome(bool succeeded);

  struct Idle {
    std::unique_ptr<MariaDbConnection> conn;
    std::chrono::steady_clock::time_point since;
  };

  const MariaDbConnectOptions connect_;
  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;
  // Health's view of the idle sockets, kept to spare an allocation per look.
  std::vector<pollfd> watched_;
  int open_ = 0;  // leased + idle + being opened
  bool closed_ = false;
  bool failing_ = false;
  uint64_t failures_ = 0;
};

// The pool's answer once it is closed.
extern const Error ErrDatabaseClosed;

template <typename Decode>
Result<std::vector<DecodedRow<Decode>>> ConnectionPool::QueryRows(std::string_view sql,
                                                                  const SqlParams& params,
                                                                  const Decode& decode) {
  const SqlResult result = TRY(Query(sql, params));
  std::vector<DecodedRow<Decode>> out;
  out.reserve(result.rows.size());
  for (const auto& row : result.rows) out.push_back(TRY(decode(row)));
  return out;
}

template <typename Decode>
Result<DecodedRow<Decode>> ConnectionPool::QueryOne(std::string_view sql, const SqlParams& params,
                                                    const Decode& decode) {
  const SqlResult result = TRY(Query(sql, params));
  if (result.rows.empty()) return fail(ErrNoRows);
  return decode(result.rows.front());
}

}  // namespace zorian::storage
