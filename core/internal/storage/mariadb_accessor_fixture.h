/*
 * Provides a GoogleTest fixture that runs a MySQLAccessor against a MariaDB test server. SetUp
 * picks a unique name, builds the accessor on it and requires InitializeDatabase to succeed;
 * TearDown closes the accessor first and then drops the database over a separate connection. Sql
 * opens its own connection to the same database, so a test can prepare or alter rows behind the
 * accessor.
 */
#pragma once
// A migrated database of its own for each test, dropped afterwards.

#include <gtest/gtest.h>

#include "core/internal/storage/mariadb_accessor.h"
#include "core/internal/storage/mariadb_test_support.h"

namespace zorian::storage::testsupport {

inline MySQLAccessorOptions AccessorOptions(std::string dbName) {
  auto ep = zorian::testing::TestMariaDb();
  MySQLAccessorOptions o;
  o.host = ep.host + ":" + std::to_string(ep.port);
  o.user = ep.user;
  o.password = ep.password;
  o.dbName = std::move(dbName);
  o.migrationPath = MigrationsDir();
  o.connectTimeout = std::chrono::seconds(5);
  return o;
}

inline void DropDatabase(const std::string& name) {
  auto admin = MariaDbConnection::Open(ServerOptions());
  // Cleanup is best effort: a failed connection or drop is ignored, and IF EXISTS covers a SetUp
  // that stopped before the database was made.
  if (admin) (void)(*admin)->ExecuteScript("DROP DATABASE IF EXISTS " + QuoteIdentifier(name));
}

class AccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbName_ = zorian::testing::UniqueName("acc");
    db_ = std::make_unique<MySQLAccessor>(AccessorOptions(dbName_));
    auto init = db_->InitializeDatabase();
    ASSERT_TRUE(init) << init.error().message();
  }
  void TearDown() override {
    if (db_) (void)db_->CloseDatabase();
    DropDatabase(dbName_);
  }
  // Runs a statement on the test's database outside the accessor.
  void Sql(const std::string& script) {
    auto conn = MariaDbConnection::Open(ServerOptions(dbName_));
    ASSERT_TRUE(conn) << conn.error().message();
    auto ran = (*conn)->ExecuteScript(script);
    ASSERT_TRUE(ran) << ran.error().message();
  }

  std::string dbName_;
  std::unique_ptr<MySQLAccessor> db_;
};

}  // namespace zorian::storage::testsupport
