/*
 * Runs MariaDbConnection against a live server and checks what callers depend on: connect errors,
 * session settings, values that come back as they were bound, and the state left by a failed
 * script or a killed link. Tests that create tables do so in a ScratchDatabase; the others send
 * statements that store nothing. A test opens its own connections, so one that breaks a link does
 * not disturb the next.
 */
#include "core/internal/storage/mariadb_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/storage/mariadb_test_support.h"

namespace zorian::storage {
namespace {

using ::testing::HasSubstr;
using testsupport::ScratchDatabase;
using testsupport::ServerOptions;

TEST(MariaDbConnection, WrongPasswordIsTheServersError) {
  auto o = ServerOptions();
  // The suffix makes the password wrong whatever the configured one is, even an empty one.
  o.password += "-wrong";
  auto conn = MariaDbConnection::Open(o);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("Error 1045"));
  EXPECT_THAT(conn.error().message(), HasSubstr("Access denied"));
}

TEST(MariaDbConnection, NoServerListeningIsAnError) {
  auto o = ServerOptions();
  // Nothing is expected to listen on this port, so the connect fails in the client and the code is
  // the client library's, not the server's.
  o.host = "127.0.0.1:1";
  auto conn = MariaDbConnection::Open(o);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("Error 2002"));
}

TEST(MariaDbConnection, SessionRunsInUtcAndUtf8mb4) {
  auto conn = MariaDbConnection::Open(ServerOptions());
  ASSERT_TRUE(conn) << conn.error().message();
  auto r = (*conn)->Query("SELECT @@session.time_zone, @@character_set_client");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(*r->rows[0].Text(0), "+00:00");
  EXPECT_EQ(*r->rows[0].Text(1), "utf8mb4");
}

TEST(MariaDbConnection, BoundTextsArriveUnchanged) {
  ScratchDatabase db;
  auto conn = MariaDbConnection::Open(db.options());
  ASSERT_TRUE(conn) << conn.error().message();
  // LONGTEXT is needed for the 100000-byte text below: a plain TEXT column holds at most 65535
  // bytes.
  ASSERT_TRUE(
      (*conn)->ExecuteScript("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v LONGTEXT)"));
  // The NUL text passes its length of 8 because a constructor given just the pointer would stop at
  // the zero byte and keep "nul". The emoji takes four bytes, which needs utf8mb4.
  const std::string texts[] = {
      "plain",
      "it's",
      "\"double\"",
      "back\\slash\\",
      "'; DROP TABLE t; --",
      "50% of a_b",
      std::string("nul\0byte", 8),
      "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80",
      std::string(100000, 'x'),
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto ins = (*conn)->Exec("INSERT INTO t (v) VALUES (?)", {text});
    ASSERT_TRUE(ins) << ins.error().message();
    auto r =
        (*conn)->Query("SELECT v FROM t WHERE id = ?", {static_cast<int64_t>(ins->lastInsertId)});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->rows.size(), 1u);
    // Text yields no value for NULL, so the last entry also shows that an empty text is stored as
    // empty and not as NULL.
    EXPECT_EQ(*r->rows[0].Text(0), text);
  }
  // Ten texts must leave ten rows; had the DROP TABLE text run as SQL, the table would be gone and
  // this query would fail.
  auto count = (*conn)->Query("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count->rows[0].Int64(0), static_cast<int64_t>(std::size(texts)));
}

TEST(MariaDbConnection, ParameterKindsRoundTrip) {
  auto conn = MariaDbConnection::Open(ServerOptions());
  ASSERT_TRUE(conn) << conn.error().message();
  // The fraction is whole microseconds, .123456, because DATETIME(6) keeps six digits and a finer
  // part would not survive the comparison.
  const Time t = Time::FromUnix(1700000000, 123456000);
  auto r = (*conn)->Query(
      "SELECT ?, ?, ?, ?, ?, CAST(? AS DATETIME(6)), ?",
      {int64_t{-42}, uint64_t{18446744073709551615ull}, 2.5, true, std::string("x"), t, SqlNull{}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 1u);
  const SqlRow& row = r->rows[0];
  EXPECT_EQ(*row.Int64(0), -42);
  // The largest unsigned value must stay in an unsigned cell; std::get throws if the cell holds
  // another type.
  EXPECT_EQ(std::get<uint64_t>(row.Cell(1)), 18446744073709551615ull);
  EXPECT_FALSE(row.Int64(1));  // out of range for a signed read
  EXPECT_DOUBLE_EQ(*row.Float64(2), 2.5);
  EXPECT_TRUE(*row.Bool(3));
  EXPECT_EQ(*row.Text(4), "x");
  EXPECT_EQ(*row.DateTime(5), t);
  EXPECT_TRUE(row.IsNull(6));
  // NULL has two readings: OptionalText succeeds with an empty optional, while Text reports an
  // error.
  EXPECT_FALSE(*row.OptionalText(6));
  EXPECT_FALSE(row.Text(6));
}

TEST(MariaDbConnection, TimesAreUtcWallClock) {
  struct Case {
    Time time;
    std::string text;
  } cases[] = {
      {Time::FromUnix(0), "1970-01-01 00:00:00.000000"},
      {Time::FromUnix(1709251199, 500000000), "2024-02-29 23:59:59.500000"},
      {Time(), "0001-01-01 00:00:00.000000"},
      {Time::FromUnix(-1), "1969-12-31 23:59:59.000000"},
  };
  auto conn = MariaDbConnection::Open(ServerOptions());
  ASSERT_TRUE(conn) << conn.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The server prints a bound time in the first column and parses the same text in the second,
    // so a zone shift that cancels out in a plain round trip would still show.
    auto r = (*conn)->Query("SELECT CAST(CAST(? AS DATETIME(6)) AS CHAR), CAST(? AS DATETIME(6))",
                            {c.time, c.text});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r->rows[0].Text(0), c.text);
    EXPECT_EQ(*r->rows[0].DateTime(1), c.time);
  }
}

TEST(MariaDbConnection, WrongParameterCountIsAnError) {
  auto conn = MariaDbConnection::Open(ServerOptions());
  ASSERT_TRUE(conn);
  auto r = (*conn)->Query("SELECT ?", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("expected 1 arguments, got 0"));
}

TEST(MariaDbConnection, ScriptStopsAtTheFirstFailingStatement) {
  ScratchDatabase db;
  auto conn = MariaDbConnection::Open(db.options(true));
  ASSERT_TRUE(conn) << conn.error().message();
  auto ran = (*conn)->ExecuteScript(
      "CREATE TABLE a (x INT); INSERT INTO a VALUES (1); SELECT * FROM missing; INSERT INTO a "
      "VALUES (2);");
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().message(), HasSubstr("Error 1146"));
  // The connection stays usable after the failed script.
  auto r = (*conn)->Query("SELECT COUNT(*) FROM a");
  ASSERT_TRUE(r) << r.error().message();
  // The first INSERT ran and stays, the one after the failing SELECT did not run: 0 would mean a
  // rollback, 2 that the script went on.
  EXPECT_EQ(*r->rows[0].Int64(0), 1);
}

TEST(MariaDbConnection, OneStatementPerRequestWithoutMultiStatements) {
  auto conn = MariaDbConnection::Open(ServerOptions());
  ASSERT_TRUE(conn);
  auto ran = (*conn)->ExecuteScript("SELECT 1; SELECT 2");
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().message(), HasSubstr("Error 1064"));
}

TEST(MariaDbConnection, AKilledLinkIsReportedAndMarkedBroken) {
  auto victim = MariaDbConnection::Open(ServerOptions());
  // A second connection does the killing, so the victim learns of it from its own next statement.
  auto killer = MariaDbConnection::Open(ServerOptions());
  ASSERT_TRUE(victim && killer);
  auto id = (*victim)->Query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  ASSERT_TRUE((*killer)->ExecuteScript("KILL CONNECTION " + std::to_string(*id->rows[0].Int64(0))));
  auto r = (*victim)->Query("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Error"));
  EXPECT_TRUE((*victim)->Broken());
  // Ping fails as well, so a dead link is not quietly reopened under the caller.
  EXPECT_FALSE((*victim)->Ping());
}

}  // namespace
}  // namespace zorian::storage
