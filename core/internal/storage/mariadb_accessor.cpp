// MySQLAccessor: the connection and life cycle of the store, and the
// statement helpers every operation runs on. The operations themselves are
// in one mariadb_accessor_<tables>.cpp file per group of tables.

#include "core/internal/storage/mariadb_accessor.h"

#include "core/internal/storage/sql_text.h"
#include "core/pkg/logger/logger.h"

namespace zorian::storage {

// ---- life cycle -------------------------------------------------------------------

MySQLAccessor::MySQLAccessor(MySQLAccessorOptions options)
    : options_(std::move(options)), templates_(options_.templateCacheEntries) {}

// There is no pool if InitializeDatabase never succeeded, so the pointer is checked first.
MySQLAccessor::~MySQLAccessor() {
  if (auto pool = currentPool()) pool->Close();
}

// The schema is left unselected where it may not exist yet. Connections that run several
// statements at once are used for setup and migrations, so they get the migration timeout instead
// of the ordinary one.
MariaDbConnectOptions MySQLAccessor::connectOptions(bool selectDatabase, bool multi) const {
  MariaDbConnectOptions o;
  o.host = options_.host;
  o.user = options_.user;
  o.password = options_.password;
  if (selectDatabase) o.database = options_.dbName;
  o.multiStatements = multi;
  o.connectTimeout = options_.connectTimeout;
  o.ioTimeout = multi ? options_.migrationIoTimeout : options_.ioTimeout;
  return o;
}

// The lock covers only the copy of the pointer. The copy keeps the pool object alive for its user
// even if InitializeDatabase replaces pool_ meanwhile.
std::shared_ptr<ConnectionPool> MySQLAccessor::currentPool() const {
  std::lock_guard lock(poolMu_);
  return pool_;
}

// Creates the schema, migrates it and only then opens and installs the new pool. An error in any
// step returns before the swap, so pool_ is left as it was.
Status MySQLAccessor::InitializeDatabase() {
  log::Info("Initializing MariaDB");
  // The name becomes part of SQL text below, where it cannot be passed as a parameter, so it is
  // checked before any connection is made.
  TRY(ValidateDatabaseName(options_.dbName));
  {
    auto admin = MariaDbConnection::Open(connectOptions(false, true));
    if (!admin) return fail(wrap(admin.error(), "error opening database"));
    auto created = (*admin)->ExecuteScript(
        fmt::format("CREATE SCHEMA IF NOT EXISTS {} DEFAULT CHARACTER SET utf8mb4;",
                    QuoteIdentifier(options_.dbName)));
    if (!created) return fail(wrap(created.error(), "error creating database"));
    auto closed = (*admin)->Close();
    if (!closed) return fail(wrap(closed.error(), "error closing database"));
  }
  {
    auto conn = MariaDbConnection::Open(connectOptions(true, true));
    if (!conn)
      return fail(wrap(conn.error(), fmt::format("error opening database {}", options_.dbName)));
    auto runner = MigrationRunner::Create(**conn, options_.dbName, options_.migration);
    if (!runner) return fail(wrap(runner.error(), "error creating MySQL driver"));
    auto files = TRY(ReadMigrationSource(options_.migrationPath));
    auto applied = runner->Up(files);
    if (!applied) return fail(wrap(applied.error(), "error processing migrations"));
    auto closed = (*conn)->Close();
    if (!closed) return fail(wrap(closed.error(), "error closing database"));
  }
  auto pool = ConnectionPool::Open(connectOptions(true, false), options_.pool);
  if (!pool) {
    // The cause goes to the log only; the caller receives a fixed message, unlike the earlier
    // steps, which wrap the error.
    log::Error("opening the pooled database connection failed",
               {{"error", pool.error().message()}});
    return fail("error opening pooled database connection");
  }
  // Declared outside the locked block so that the old pool is closed after poolMu_ is released and
  // does not hold up callers of currentPool.
  std::shared_ptr<ConnectionPool> old;
  {
    std::lock_guard lock(poolMu_);
    old = std::move(pool_);
    pool_ = std::move(*pool);
  }
  if (old) old->Close();
  return ok();
}

// Opens its own connection without a database, so it works before the schema or pool exists. It
// never returns false: an unreachable server appears as an error.
Result<bool> MySQLAccessor::GetConnectionState() {
  auto conn = TRY(MariaDbConnection::Open(connectOptions(false, false)));
  TRY(conn->Ping());
  TRY(conn->Close());
  return true;
}

Status MySQLAccessor::ResetDatabase() {
  TRY(ValidateDatabaseName(options_.dbName));
  auto admin = TRY(MariaDbConnection::Open(connectOptions(false, true)));
  // There is no IF EXISTS, so a missing database is an error that ends the reset here, before the
  // pool is closed.
  TRY(admin->ExecuteScript(fmt::format("DROP DATABASE {};", QuoteIdentifier(options_.dbName))));
  if (auto pool = currentPool()) pool->Close();
  auto initialized = InitializeDatabase();
  (void)admin->Close();
  return initialized;
}

Status MySQLAccessor::CloseDatabase() {
  if (auto pool = currentPool()) pool->Close();
  return ok();
}

// Before the first successful initialisation there is no pool to ask, and the default State is
// returned.
StoreHealth::State MySQLAccessor::Health() {
  auto pool = currentPool();
  if (!pool) return {};
  return pool->Health();
}

// ---- statement helpers -------------------------------------------------------------------

Result<std::shared_ptr<ConnectionPool>> MySQLAccessor::pool() const {
  auto pool = currentPool();
  if (!pool) return fail(ErrDatabaseClosed);
  return pool;
}

Status MySQLAccessor::run(std::string_view sql, const SqlParams& params) {
  TRY(TRY(pool())->Exec(sql, params));
  return ok();
}

// The id is the one the server generated for an auto-increment column, converted from the client's
// type to the signed type used for ids here.
Result<int64_t> MySQLAccessor::insert(std::string_view sql, const SqlParams& params) {
  const ExecResult done = TRY(TRY(pool())->Exec(sql, params));
  return static_cast<int64_t>(done.lastInsertId);
}

}  // namespace zorian::storage
