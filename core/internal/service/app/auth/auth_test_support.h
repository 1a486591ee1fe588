#pragma once
// Test helpers of the auth service: a migrated database of its own per test
// with the service on top of it under a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/internal/service/app/auth/auth_service_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "test/support/test_stores.h"

namespace zorian::service::testsupport {

inline constexpr const char* kSigningKey = "dGVzdC1zaWduaW5nLWtleS1vZi00My1jaGFyYWN0ZXI";

inline std::chrono::system_clock::time_point At(int64_t unixSeconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
}

class AuthStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbName_ = zorian::testing::UniqueName("auth");
    accessor_ =
        std::make_shared<storage::MySQLAccessor>(storage::testsupport::AccessorOptions(dbName_));
    auto init = accessor_->InitializeDatabase();
    ASSERT_TRUE(init) << init.error().message();
    service_ = MakeService(kSigningKey);
  }
  void TearDown() override {
    if (accessor_) (void)accessor_->CloseDatabase();
    storage::testsupport::DropDatabase(dbName_);
  }

  // Runs a statement on the test's database outside the service.
  void Sql(const std::string& script) {
    auto conn = storage::MariaDbConnection::Open(storage::testsupport::ServerOptions(dbName_));
    ASSERT_TRUE(conn) << conn.error().message();
    auto ran = (*conn)->ExecuteScript(script);
    ASSERT_TRUE(ran) << ran.error().message();
  }

  std::unique_ptr<AuthServiceImpl> MakeService(std::string key) {
    return std::make_unique<AuthServiceImpl>(std::move(key), *accessor_, random_,
                                             [this] { return now_; });
  }

  std::string dbName_;
  std::shared_ptr<storage::MySQLAccessor> accessor_;
  crypto::SecureRandom random_;
  std::chrono::system_clock::time_point now_ = At(1700000000);
  std::unique_ptr<AuthServiceImpl> service_;
};

}  // namespace zorian::service::testsupport
