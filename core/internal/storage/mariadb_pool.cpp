/*
 * Lends connections out under one mutex: Acquire takes the most recently returned idle connection,
 * opens a new one while open_ is below maxOpen, or waits on freed_ until the deadline. A lease's
 * destructor leads through release to giveBack, which stores or drops the connection and wakes a
 * waiter. Exec and Query wrap that cycle around one statement and record its outcome, which Health
 * combines with a look at the idle sockets.
 */
#include "core/internal/storage/mariadb_pool.h"

#include <poll.h>

#include <algorithm>
#include <vector>

namespace zorian::storage {

const Error ErrDatabaseClosed("sql: database is closed");

// The lease already held goes back first; a memberwise move would destroy its connection without
// giveBack and leave open_ one too high.
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

// A moved-from lease has null pointers and returns nothing. pool_ is reset after giveBack because
// it may be the last reference to the pool.
void PooledConnection::release() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::Open(MariaDbConnectOptions connect,
                                                             PoolOptions options) {
  if (options.maxOpen < 1) options.maxOpen = 1;
  // From here maxIdle has a value, which giveBack relies on: unset with maxOpen 6 gives 6, and 10
  // with maxOpen 2 gives 2.
  options.maxIdle = std::clamp(options.maxIdle.value_or(options.maxOpen), 0, options.maxOpen);
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(connect), options));
  auto first = TRY(MariaDbConnection::Open(pool->connect_));
  pool->open_ = 1;
  pool->idle_.push_back({std::move(first), std::chrono::steady_clock::now()});
  return pool;
}

Result<PooledConnection> ConnectionPool::Acquire() {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + options_.acquireWait;
  for (;;) {
    if (closed_) return fail(ErrDatabaseClosed);
    if (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      const bool check = std::chrono::steady_clock::now() - entry.since >= options_.checkAfterIdle;
      lock.unlock();
      if (check && !entry.conn->Ping()) {
        // The server went away while the connection sat idle.
        entry.conn.reset();
        lock.lock();
        --open_;
        continue;
      }
      return PooledConnection(shared_from_this(), std::move(entry.conn));
    }
    if (open_ < options_.maxOpen) {
      // The slot is claimed before unlocking, so threads opening at the same moment cannot
      // together pass maxOpen; a failed open hands it back.
      ++open_;
      lock.unlock();
      auto conn = MariaDbConnection::Open(connect_);
      if (!conn) {
        lock.lock();
        --open_;
        freed_.notify_one();
        return fail(conn.error());
      }
      return PooledConnection(shared_from_this(), std::move(*conn));
    }
    // A timeout ends the wait just when nothing can be had; if a connection or slot came free at
    // the last moment, or the pool closed, the loop runs again.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.maxOpen && !closed_) {
      return failf("sql: no database connection became free within {} ms",
                   options_.acquireWait.count());
    }
  }
}

Result<ExecResult> ConnectionPool::Exec(std::string_view sql, const SqlParams& params) {
  auto conn = Acquire();
  if (!conn) {
    noteOutcome(false);
    return fail(conn.error());
  }
  auto done = (*conn)->Exec(sql, params);
  noteOutcome(done.has_value());
  return done;
}

Result<SqlResult> ConnectionPool::Query(std::string_view sql, const SqlParams& params) {
  auto conn = Acquire();
  if (!conn) {
    noteOutcome(false);
    return fail(conn.error());
  }
  auto done = (*conn)->Query(sql, params);
  noteOutcome(done.has_value());
  return done;
}

void ConnectionPool::noteOutcome(bool succeeded) {
  std::lock_guard lock(mu_);
  // Counts the step into failure, not each failed statement: two failures in a row add one.
  if (!succeeded && !failing_) ++failures_;
  failing_ = !succeeded;
}

StoreHealth::State ConnectionPool::Health() {
  std::lock_guard lock(mu_);
  if (closed_ || failing_) return {false, failures_};
  // With every connection leased, the statements running on them tell.
  if (idle_.empty()) return {true, failures_};
  // One look at every idle socket at once, without waiting: the server never
  // speaks first, so anything to read on an idle link is its goodbye (end of
  // stream, a shutdown notice) or an error.
  watched_.clear();
  bool lost = false;
  for (const auto& entry : idle_) {
    const int fd = entry.conn->LinkSocket();
    // poll skips negative descriptors, so a link known to be broken has to be caught here.
    if (fd < 0) {
      lost = true;
      break;
    }
    watched_.push_back({.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0});
  }
  // An error from poll itself (-1) also counts as lost. The held lock keeps these connections from
  // being leased meanwhile.
  if (!lost) lost = ::poll(watched_.data(), watched_.size(), 0) != 0;
  if (lost) {
    failing_ = true;
    ++failures_;
    return {false, failures_};
  }
  return {true, failures_};
}

void ConnectionPool::giveBack(std::unique_ptr<MariaDbConnection> conn) {
  std::unique_lock lock(mu_);
  if (closed_ || conn->Broken() || static_cast<int>(idle_.size()) >= *options_.maxIdle) {
    --open_;
    lock.unlock();
    freed_.notify_one();
    conn.reset();
    return;
  }
  idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
  lock.unlock();
  freed_.notify_one();
}

void ConnectionPool::Close() {
  std::deque<Idle> toClose;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    toClose.swap(idle_);
    // Leased connections stay in open_ until giveBack; the idle ones close when toClose goes out
    // of scope, after the lock is released.
    open_ -= static_cast<int>(toClose.size());
  }
  freed_.notify_all();
}

bool ConnectionPool::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

ConnectionPool::Stats ConnectionPool::GetStats() const {
  std::lock_guard lock(mu_);
  return {open_, static_cast<int>(idle_.size())};
}

}  // namespace zorian::storage
