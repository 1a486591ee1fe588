#pragma once
// A thin RAII layer over MariaDB Connector/C: one connection, its prepared
// statements with bound parameters, and rows read back as typed cells.
// Outside values only ever travel as bound parameters; ExecuteScript is for
// the statement texts this program owns (schema files, DDL with validated
// names). Connections run in UTC and utf8mb4.
//
// A connection is used by one thread at a time; the pool hands them out.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/internal/storage/sql_value.h"
#include "core/pkg/errors/error.h"

// Connector/C's handles, kept out of the includers' sight.
struct st_mysql;
struct st_mysql_stmt;

namespace zorian::storage {

struct MariaDbConnectOptions {
  // "host" or "host:port" ("[::1]:3306" for an IPv6 address); always TCP.
  std::string host = "localhost";
  std::string user;
  std::string password;
  // Empty: no database selected.
  std::string database;
  // Lets one request hold several statements (schema files).
  bool multiStatements = false;
  std::chrono::seconds connectTimeout{10};
  // Per read or write on the socket; 0 leaves the library's default (none).
  std::chrono::seconds ioTimeout{60};
};

// Calls mysql_library_init once. The daemon calls it before it starts
// threads; opening a connection calls it too, for tests and tools.
void InitMariaDbLibrary();

class MariaDbConnection;

class PreparedStatement {
 public:
  ~PreparedStatement();
  PreparedStatement(PreparedStatement&&) noexcept;
  PreparedStatement& operator=(PreparedStatement&&) noexcept;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  unsigned ParamCount() const;
  Result<ExecResult> Exec(const SqlParams& params);
  Result<SqlResult> Query(const SqlParams& params);

 private:
  friend class MariaDbConnection;
  PreparedStatement(MariaDbConnection* conn, st_mysql_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Status bindAndExecute(const SqlParams& params);
  Error statementError(std::string_view what);

  MariaDbConnection* conn_ = nullptr;
  st_mysql_stmt* stmt_ = nullptr;
};

class MariaDbConnection {
 public:
  static Result<std::unique_ptr<MariaDbConnection>> Open(const MariaDbConnectOptions& options);
  ~MariaDbConnection();
  MariaDbConnection(const MariaDbConnection&) = delete;
  MariaDbConnection& operator=(const MariaDbConnection&) = delete;

  Status Ping();
  // Runs statement text as is and drains every result; the first failing
  // statement ends it with its error.
  Status ExecuteScript(std::string_view sql);
  Result<PreparedStatement> Prepare(std::string_view sql);
  // Prepare, run once with the parameters, close.
  Result<ExecResult> Exec(std::string_view sql, const SqlParams& params = {});
  Result<SqlResult> Query(std::string_view sql, const SqlParams& params = {});
  // Closes the link and reports a failure to say goodbye; the destructor
  // closes silently.
  Status Close();

  // True after an error that means the link is gone: the pool then drops
  // the connection instead of handing it out again.
  bool Broken() const { return broken_; }
  // The socket of a link that is still believed open, for a caller that
  // watches idle connections without sending anything; -1 when the
  // connection is closed or its link broke.
  int LinkSocket() const;

 private:
  friend class PreparedStatement;
  explicit MariaDbConnection(st_mysql* handle) : handle_(handle) {}
  Error lastError();
  void noteErrno(unsigned code);

  st_mysql* handle_ = nullptr;
  bool broken_ = false;
};

// Formats a server or client error the way the rest of the code base shows
// it: "Error 1045 (28000): Access denied for user ...".
std::string FormatMariaDbError(unsigned code, std::string_view sqlState, std::string_view message);

}  // namespace zorian::storage
