#pragma once
// Test helpers: connection options for the private test server, and a
// database of its own for each test that is dropped again afterwards.

#include <gtest/gtest.h>

#include <string>

#include "core/internal/storage/mariadb_connection.h"
#include "core/internal/storage/sql_text.h"
#include "test/support/test_stores.h"

namespace zorian::storage::testsupport {

inline MariaDbConnectOptions ServerOptions(std::string database = "") {
  auto ep = zorian::testing::TestMariaDb();
  MariaDbConnectOptions o;
  o.host = ep.host + ":" + std::to_string(ep.port);
  o.user = ep.user;
  o.password = ep.password;
  o.database = std::move(database);
  o.connectTimeout = std::chrono::seconds(5);
  return o;
}

inline std::string MigrationsDir() { return zorian::testing::SourceDir() + "/core/migrations"; }

// Creates a fresh, empty database and drops it when the test ends.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(std::string_view prefix = "sql")
      : name_(zorian::testing::UniqueName(prefix)) {
    auto admin = MariaDbConnection::Open(ServerOptions());
    if (!admin) throw std::runtime_error(admin.error().message());
    auto made = (*admin)->ExecuteScript("CREATE DATABASE " + QuoteIdentifier(name_) +
                                        " DEFAULT CHARACTER SET utf8mb4");
    if (!made) throw std::runtime_error(made.error().message());
  }
  ~ScratchDatabase() {
    auto admin = MariaDbConnection::Open(ServerOptions());
    if (admin) (void)(*admin)->ExecuteScript("DROP DATABASE IF EXISTS " + QuoteIdentifier(name_));
  }
  const std::string& name() const { return name_; }
  MariaDbConnectOptions options(bool multi = false) const {
    auto o = ServerOptions(name_);
    o.multiStatements = multi;
    return o;
  }

 private:
  std::string name_;
};

}  // namespace zorian::storage::testsupport
