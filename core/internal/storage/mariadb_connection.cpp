/*
 * Wraps the MariaDB C client: it opens TCP connections, runs scripts as plain text and runs
 * parameterised SQL through prepared statements. The connection's Exec and Query prepare a
 * temporary statement, which binds the parameters, executes, and copies the outcome into plain
 * result objects before it is closed. A prepared statement keeps a raw pointer to its connection,
 * so the connection object must stay alive while the statement is in use. Client errors from both
 * classes pass through noteErrno, which sets broken_ once a code means the link is lost, and
 * LinkSocket then reports -1.
 */
#include "core/internal/storage/mariadb_connection.h"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

namespace zorian::storage {
namespace {

// Days since 1970-01-01 from a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the shifted year.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399: year -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Removes the days before 1970-01-01. That date becomes year 1969 with era 4, yoe 369, doy 306
  // and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 0 gives doe 135080, so (135080 - 92 + 3 -
  // 0) / 365 is year 369 of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

MYSQL_TIME toMysqlTime(const Time& t) {
  MYSQL_TIME out;
  std::memset(&out, 0, sizeof out);
  int64_t secs = t.UnixSeconds();
  // Rounds towards the earlier day so that rem is never negative: -1 second gives day -1 and rem
  // 86399, which is 1969-12-31 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  out.year = static_cast<unsigned>(y);
  out.month = m;
  out.day = d;
  out.hour = static_cast<unsigned>(rem / 3600);
  out.minute = static_cast<unsigned>(rem % 3600 / 60);
  out.second = static_cast<unsigned>(rem % 60);
  // The client's field holds microseconds, so anything finer is cut off.
  out.second_part = static_cast<unsigned long>(t.Nanos() / 1000);
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

Time fromMysqlTime(const MYSQL_TIME& t) {
  // A zero month or day, as in the zero date 0000-00-00, is read as 1 to give the day arithmetic a
  // real date.
  int64_t days = daysFromCivil(t.year, t.month == 0 ? 1 : t.month, t.day == 0 ? 1 : t.day);
  int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return Time::FromUnix(secs, static_cast<int32_t>(t.second_part * 1000));
}

bool isLinkLost(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    // The socket may still be up here, but the command sequence is confused, so the connection
    // counts as lost as well.
    case CR_COMMANDS_OUT_OF_SYNC:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN: return true;
    default: return false;
  }
}

// "host", "host:port", "[v6]:port", "v6" (more than one colon, no brackets).
void splitHostPort(const std::string& text, std::string& host, unsigned& port) {
  host = text;
  port = 3306;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close != std::string::npos) {
      // For "[::1]:3307" the bracket closes at index 4, so the host is "::1" and the port digits
      // start at index 6. Without a readable number the port stays 3306.
      host = text.substr(1, close - 1);
      if (close + 1 < text.size() && text[close + 1] == ':') {
        unsigned p = 0;
        auto tail = text.substr(close + 2);
        if (std::from_chars(tail.data(), tail.data() + tail.size(), p).ec == std::errc{}) port = p;
      }
    }
    return;
  }
  auto colon = text.rfind(':');
  // Differing first and last colons mean a bare IPv6 address, which is kept whole with the default
  // port.
  if (colon == std::string::npos || text.find(':') != colon) return;
  unsigned p = 0;
  auto tail = text.substr(colon + 1);
  // Host and port change together, and only for a number above zero; otherwise the host keeps the
  // full text.
  if (std::from_chars(tail.data(), tail.data() + tail.size(), p).ec == std::errc{} && p > 0) {
    host = text.substr(0, colon);
    port = p;
  }
}

}  // namespace

std::string FormatMariaDbError(unsigned code, std::string_view sqlState, std::string_view message) {
  if (sqlState.empty()) return fmt::format("Error {}: {}", code, message);
  return fmt::format("Error {} ({}): {}", code, sqlState, message);
}

void InitMariaDbLibrary() {
  static std::once_flag once;
  // Library initialisation is not thread-safe, so it runs once, ahead of the first mysql_init.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// ---- connection -----------------------------------------------------------

Result<std::unique_ptr<MariaDbConnection>> MariaDbConnection::Open(const MariaDbConnectOptions& o) {
  InitMariaDbLibrary();
  MYSQL* handle = mysql_init(nullptr);
  if (!handle) return fail("error allocating a database connection");
  // The connection owns the handle from here on, so a failed connect below also closes it.
  std::unique_ptr<MariaDbConnection> conn(new MariaDbConnection(handle));

  // Without this the client would take "localhost" to mean a Unix socket and ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(handle, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned connectTimeout = static_cast<unsigned>(o.connectTimeout.count());
  // A zero timeout sets no option and leaves the client's default in force.
  if (connectTimeout > 0) mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  unsigned ioTimeout = static_cast<unsigned>(o.ioTimeout.count());
  if (ioTimeout > 0) {
    mysql_optionsv(handle, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_optionsv(handle, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  }
  mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Times are written and read as UTC wall-clock values whatever the
  // server's own zone is.
  mysql_optionsv(handle, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  // A silent reconnect would drop prepared statements and any open transaction unnoticed, so a
  // lost link has to surface as an error.
  my_bool reconnect = 0;
  mysql_optionsv(handle, MYSQL_OPT_RECONNECT, &reconnect);

  std::string host;
  unsigned port;
  splitHostPort(o.host.empty() ? std::string("localhost") : o.host, host, port);
  // Makes an UPDATE report the rows it matched, not just those it changed: rewriting a row with
  // the same values still counts as 1.
  unsigned long flags = CLIENT_FOUND_ROWS;
  // ExecuteScript needs this option for text that holds more than one statement.
  if (o.multiStatements) flags |= CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
  if (!mysql_real_connect(handle, host.c_str(), o.user.c_str(), o.password.c_str(),
                          o.database.empty() ? nullptr : o.database.c_str(), port, nullptr,
                          flags)) {
    return fail(conn->lastError());
  }
  return conn;
}

MariaDbConnection::~MariaDbConnection() {
  if (handle_) mysql_close(handle_);
}

Status MariaDbConnection::Close() {
  if (!handle_) return ok();
  mysql_close(handle_);
  // Clearing the pointer makes a second Close harmless and keeps the destructor from closing the
  // handle again.
  handle_ = nullptr;
  return ok();
}

void MariaDbConnection::noteErrno(unsigned code) {
  // The flag is only ever set here, so a later success does not make the connection usable again.
  if (isLinkLost(code)) broken_ = true;
}

// Reads the error of the latest client call on this handle, so it has to run before another call
// overwrites it.
Error MariaDbConnection::lastError() {
  if (!handle_) return Error("sql: connection is already closed");
  unsigned code = mysql_errno(handle_);
  noteErrno(code);
  return Error(FormatMariaDbError(code, mysql_sqlstate(handle_), mysql_error(handle_)));
}

Status MariaDbConnection::Ping() {
  if (!handle_) return fail("sql: connection is already closed");
  if (mysql_ping(handle_) != 0) return fail(lastError());
  return ok();
}

// The descriptor still belongs to the client library; callers may watch it but must not close it.
int MariaDbConnection::LinkSocket() const {
  if (!handle_ || broken_) return -1;
  return static_cast<int>(mysql_get_socket(handle_));
}

Status MariaDbConnection::ExecuteScript(std::string_view sql) {
  if (!handle_) return fail("sql: connection is already closed");
  if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) return fail(lastError());
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(handle_)) {
      // Rows are thrown away, but each result must be read, or the next command on the connection
      // fails as out of sync.
      mysql_free_result(res);
    } else if (mysql_field_count(handle_) != 0) {
      // No result although columns were expected means that reading failed; with zero columns the
      // statement simply returns no rows.
      return fail(lastError());
    }
    // Zero means another result follows, a negative value means the end, and a positive one means
    // a later statement failed after the earlier ones had run.
    int next = mysql_next_result(handle_);
    if (next < 0) return ok();
    if (next > 0) return fail(lastError());
  }
}

Result<PreparedStatement> MariaDbConnection::Prepare(std::string_view sql) {
  if (!handle_) return fail("sql: connection is already closed");
  MYSQL_STMT* stmt = mysql_stmt_init(handle_);
  if (!stmt) return fail(lastError());
  // Takes ownership before preparing, so a failed prepare still closes the statement, after its
  // error text has been read.
  PreparedStatement ps(this, stmt);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0)
    return fail(ps.statementError("prepare"));
  return ps;
}

Result<ExecResult> MariaDbConnection::Exec(std::string_view sql, const SqlParams& params) {
  PreparedStatement stmt = TRY(Prepare(sql));
  return stmt.Exec(params);
}

Result<SqlResult> MariaDbConnection::Query(std::string_view sql, const SqlParams& params) {
  PreparedStatement stmt = TRY(Prepare(sql));
  // The result holds copies, so it outlives the temporary statement closed on return.
  return stmt.Query(params);
}

// ---- prepared statement -----------------------------------------------------

PreparedStatement::~PreparedStatement() {
  if (stmt_) mysql_stmt_close(stmt_);
}

PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_) {
  // The emptied source skips the close in its destructor, leaving one owner.
  other.stmt_ = nullptr;
}

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  // Without this check, self-assignment would close the very statement being kept.
  if (this != &other) {
    if (stmt_) mysql_stmt_close(stmt_);
    conn_ = other.conn_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

unsigned PreparedStatement::ParamCount() const {
  return static_cast<unsigned>(mysql_stmt_param_count(stmt_));
}

// Statement errors are stored apart from the connection's own, so they are read from stmt_, while
// a lost link is still noted on the connection.
Error PreparedStatement::statementError(std::string_view) {
  unsigned code = mysql_stmt_errno(stmt_);
  conn_->noteErrno(code);
  return Error(FormatMariaDbError(code, mysql_stmt_sqlstate(stmt_), mysql_stmt_error(stmt_)));
}

Status PreparedStatement::bindAndExecute(const SqlParams& params) {
  const unsigned want = ParamCount();
  // The client reads one bind per placeholder, so a shorter list would make it run past the end of
  // the array.
  if (params.size() != want)
    return failf("sql: expected {} arguments, got {}", want, params.size());

  // Storage that the bind array points into; sized once, never moved.
  struct Slot {
    long long integer = 0;
    double real = 0;
    signed char flag = 0;
    MYSQL_TIME time{};
    unsigned long length = 0;
  };
  std::vector<Slot> slots(params.size());
  std::vector<MYSQL_BIND> binds(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    Slot& s = slots[i];
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SqlNull>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            s.integer = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &s.integer;
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            // The cast keeps the bit pattern and is_unsigned restores the meaning:
            // 18446744073709551615 is stored as -1 but sent as the large value.
            s.integer = static_cast<long long>(v);
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &s.integer;
            b.is_unsigned = 1;
          } else if constexpr (std::is_same_v<T, double>) {
            s.real = v;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &s.real;
          } else if constexpr (std::is_same_v<T, bool>) {
            s.flag = v ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &s.flag;
          } else if constexpr (std::is_same_v<T, std::string>) {
            s.length = v.size();
            b.buffer_type = MYSQL_TYPE_STRING;
            // The text is not copied, so params must stay unchanged until the execute below; the
            // cast only satisfies the client's non-const field.
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = v.size();
            b.length = &s.length;
          } else if constexpr (std::is_same_v<T, Time>) {
            s.time = toMysqlTime(v);
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &s.time;
          }
        },
        params[i]);
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0)
    return fail(statementError("bind"));
  if (mysql_stmt_execute(stmt_) != 0) return fail(statementError("execute"));
  return ok();
}

Result<ExecResult> PreparedStatement::Exec(const SqlParams& params) {
  TRY(bindAndExecute(params));
  ExecResult out;
  out.affectedRows = mysql_stmt_affected_rows(stmt_);
  out.lastInsertId = mysql_stmt_insert_id(stmt_);
  // A statement that unexpectedly returns rows still has to be drained.
  mysql_stmt_free_result(stmt_);
  return out;
}

Result<SqlResult> PreparedStatement::Query(const SqlParams& params) {
  // Asks the client to work out each column's longest value while storing the result; the byte
  // buffers below are sized from it.
  my_bool updateMax = 1;
  mysql_stmt_attr_set(stmt_, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  TRY(bindAndExecute(params));

  SqlResult out;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (!meta) {
    // Missing metadata is ambiguous: the error code tells a failure from a statement that returns
    // no columns.
    if (mysql_stmt_errno(stmt_) != 0) return fail(statementError("metadata"));
    return out;  // a statement without a result set
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> metaGuard(meta, mysql_free_result);
  if (mysql_stmt_store_result(stmt_) != 0) return fail(statementError("store"));

  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  enum class Kind { Signed, Unsigned, Real, Time, Bytes };
  struct Column {
    Kind kind = Kind::Bytes;
    long long integer = 0;
    double real = 0;
    MYSQL_TIME time{};
    std::vector<char> bytes;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
  };
  // The binds point into these elements, so the vector must not grow after this.
  std::vector<Column> cols(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned i = 0; i < n; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
    Column& c = cols[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        // Every integer width is widened to 64 bits, leaving only the sign to tell apart.
        c.kind = (fields[i].flags & UNSIGNED_FLAG) ? Kind::Unsigned : Kind::Signed;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = c.kind == Kind::Unsigned;
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        c.kind = Kind::Real;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.real;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        c.kind = Kind::Time;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.time;
        break;
      // Other types, such as decimals and times of day, arrive as text or raw bytes, which keeps a
      // decimal's exact digits.
      default:
        c.kind = Kind::Bytes;
        // The extra byte keeps the buffer non-empty even when the longest value has length 0.
        c.bytes.resize(fields[i].max_length + 1);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.bytes.data();
        b.buffer_length = c.bytes.size();
        break;
    }
    b.length = &c.length;
    b.is_null = &c.isNull;
    b.error = &c.error;
  }
  if (n > 0 && mysql_stmt_bind_result(stmt_, binds.data()) != 0)
    return fail(statementError("bind result"));

  for (;;) {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) break;
    // A truncated row has a different return code and carries on; the length check for bytes below
    // picks up values that did not fit.
    if (rc == 1) return fail(statementError("fetch"));
    std::vector<SqlCell> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      Column& c = cols[i];
      // Checked first because the buffers may still hold the previous row's value.
      if (c.isNull) {
        cells[i] = SqlNull{};
        continue;
      }
      switch (c.kind) {
        case Kind::Signed: cells[i] = static_cast<int64_t>(c.integer); break;
        case Kind::Unsigned: cells[i] = static_cast<uint64_t>(c.integer); break;
        case Kind::Real: cells[i] = c.real; break;
        case Kind::Time: cells[i] = fromMysqlTime(c.time); break;
        case Kind::Bytes:
          if (c.length > c.bytes.size()) {
            // Longer than the longest value announced: fetch it whole.
            std::string whole(c.length, '\0');
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            unsigned long len = 0;
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = whole.data();
            one.buffer_length = whole.size();
            one.length = &len;
            if (mysql_stmt_fetch_column(stmt_, &one, i, 0) != 0)
              return fail(statementError("fetch column"));
            cells[i] = std::move(whole);
          } else {
            // Uses the reported length, not a terminator, so zero bytes inside the value survive.
            cells[i] = std::string(c.bytes.data(), c.length);
          }
          break;
      }
    }
    out.rows.emplace_back(std::move(cells));
  }
  // Releases the rows buffered by the client; the returned cells are already copies.
  mysql_stmt_free_result(stmt_);
  return out;
}

}  // namespace zorian::storage
