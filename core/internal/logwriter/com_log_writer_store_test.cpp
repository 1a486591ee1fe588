// The front end over the real store: what a service logs ends up in the
// event-log table, and a store failure never reaches the caller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/logwriter/com_log_writer.h"
#include "core/internal/logwriter/standard_logger.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "test/support/captured_log.h"

namespace zorian::logwriter {
namespace {

using ::testing::HasSubstr;

// Stores entries the way the log service does, without its subscribers.
class StoringLogService : public service::LogService {
 public:
  explicit StoringLogService(storage::Accessor& db) : db_(db) {}
  Status AddLog(const model::Log& entry) override { return db_.AddLog(entry); }
  Status AddHardwareLog(const service::HardwareLog&) override { return ok(); }
  Result<service::LogPage> GetLogs(const service::LogSearchRequest& r) override {
    return db_.GetLogs(r);
  }
  Result<std::vector<model::Log>> GetRecentLogs(int64_t n) override { return db_.GetRecentLogs(n); }
  std::string RegisterNewLogCallback(service::NewLogCallbackFunc) override { return "unused"; }

 private:
  storage::Accessor& db_;
};

class FrontEndOverStore : public storage::testsupport::AccessorTest {};

TEST_F(FrontEndOverStore, DebugIsStoredAndTraceIsNot) {
  StoringLogService service(*db_);
  COMLogWriter writer(service);
  auto logger = NewStandardLogger(&writer);
  logger->Trace("rs485", "traced", {});
  logger->Debug("rs485", "interfaceChanged",
                {{"id", Dynamic(2.0)}, {"name", Dynamic("Bus \"2\"")}});
  auto logs = db_->GetRecentLogs(10);
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].Severity, 4);
  EXPECT_EQ((*logs)[0].MessageKey, "interfaceChanged");
  EXPECT_EQ((*logs)[0].Params.at("name"), Dynamic("Bus \"2\""));
}

TEST_F(FrontEndOverStore, AStoreFailureIsOneTextLogLine) {
  zorian::testing::CapturedLog textLog;
  StoringLogService service(*db_);
  COMLogWriter writer(service);
  auto logger = NewStandardLogger(&writer);
  ASSERT_TRUE(db_->CloseDatabase());
  logger->Info("rs485", "interfaceDeleted", {{"id", Dynamic(3.0)}});
  std::vector<std::string> sending = textLog.Lines("error sending log");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_THAT(sending[0], HasSubstr("error sending log: 3 rs485 interfaceDeleted map[id:3]"));
  EXPECT_THAT(sending[0], HasSubstr("database is closed"));
}

}  // namespace
}  // namespace zorian::logwriter
