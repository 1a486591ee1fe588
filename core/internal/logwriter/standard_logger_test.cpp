#include "core/internal/logwriter/standard_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/logwriter/com_log_writer.h"
#include "test/support/captured_log.h"
#include "test/support/fake_log_service.h"

namespace zorian::logwriter {
namespace {

using ::testing::HasSubstr;
using zorian::testing::CapturedLog;
using zorian::testing::FakeLogService;

struct Written {
  model::LogSeverity severity;
  std::string category, key;
  LogParameters params;
};

class RecordingWriter : public LogWriter {
 public:
  Status WriteLog(model::LogSeverity severity, const model::LogCategory& category,
                  const model::LogMessageType& key, const LogParameters& params) override {
    written.push_back({severity, category, key, params});
    if (failWith) return fail(*failWith);
    return ok();
  }
  std::vector<Written> written;
  std::optional<Error> failWith;
};

using Call = void (Logger::*)(const model::LogCategory&, const model::LogMessageType&,
                              const LogParameters&);

TEST(StandardLogger, KeepsDebugAndMoreSevereByDefault) {
  struct Case {
    const char* name;
    Call call;
    std::optional<model::LogSeverity> stored;
  } cases[] = {
      {"Critical", &Logger::Critical, 0}, {"Error", &Logger::Error, 1},
      {"Warning", &Logger::Warning, 2},   {"Info", &Logger::Info, 3},
      {"Debug", &Logger::Debug, 4},       {"Trace", &Logger::Trace, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = std::make_shared<RecordingWriter>();
    auto logger = NewStandardLogger(writer.get());
    ((*logger).*c.call)("rs485", "interfaceCreated", {{"id", Dynamic(4.0)}});
    if (!c.stored) {
      EXPECT_TRUE(writer->written.empty());
      continue;
    }
    ASSERT_EQ(writer->written.size(), 1u);
    EXPECT_EQ(writer->written[0].severity, *c.stored);
    EXPECT_EQ(writer->written[0].category, "rs485");
    EXPECT_EQ(writer->written[0].key, "interfaceCreated");
    EXPECT_EQ(writer->written[0].params.at("id"), Dynamic(4.0));
  }
}

TEST(StandardLogger, SetLevelMovesTheThreshold) {
  auto writer = std::make_shared<RecordingWriter>();
  StandardLogger logger(writer.get());
  EXPECT_EQ(logger.Level(), 4);
  logger.SetLevel(1);
  logger.Warning("c", "w", {});
  logger.Error("c", "e", {});
  logger.Critical("c", "x", {});
  ASSERT_EQ(writer->written.size(), 2u);
  EXPECT_EQ(writer->written[0].key, "e");
  logger.SetLevel(5);
  logger.Trace("c", "t", {});
  EXPECT_EQ(writer->written.size(), 3u);
  logger.SetLevel(-1);  // any value is taken: nothing passes
  logger.Critical("c", "x", {});
  EXPECT_EQ(writer->written.size(), 3u);
}

TEST(StandardLogger, WithoutAWriterEntriesAreDroppedWithATextLogLine) {
  CapturedLog textLog;
  StandardLogger logger(nullptr);
  logger.Info("rs485", "interfaceDeleted", {{"id", Dynamic(1.0)}});
  auto lines = textLog.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("using not an initialized logger"));
}

TEST(StandardLogger, AFailedDeliveryIsOneTextLogLineAndNoFailure) {
  CapturedLog textLog;
  auto writer = std::make_shared<RecordingWriter>();
  writer->failWith = Error("Error 2013 (HY000): Lost connection to server during query");
  StandardLogger logger(writer.get());
  logger.Info("rs485", "interfaceChanged", {{"id", Dynamic(4.0)}, {"name", Dynamic("Bus 1")}});
  auto lines = textLog.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr("error sending log: 3 rs485 interfaceChanged map[id:4 name:Bus 1]"));
  EXPECT_THAT(lines[0], HasSubstr("Lost connection"));
  EXPECT_EQ(writer->written.size(), 1u);  // tried once, never again
}

TEST(COMLogWriter, HandsARecordToTheLogService) {
  FakeLogService service;
  const Time now = Time::FromUnix(1700000000, 5000);
  COMLogWriter writer(service, [&] { return now; });
  auto written = writer.WriteLog(3, "rs485", "interfaceCreated",
                                 {{"id", Dynamic(7.0)}, {"name", Dynamic("it's")}});
  ASSERT_TRUE(written);
  ASSERT_EQ(service.entries.size(), 1u);
  const model::Log& entry = service.entries[0];
  EXPECT_EQ(entry.ID, 0);
  EXPECT_EQ(entry.Timestamp, now);
  EXPECT_EQ(entry.LogType, "rs485");
  EXPECT_EQ(entry.Severity, 3);
  EXPECT_EQ(entry.MessageKey, "interfaceCreated");
  EXPECT_EQ(entry.Params.at("name"), Dynamic("it's"));
  EXPECT_FALSE(entry.Params.IsNull());
}

TEST(COMLogWriter, ReturnsTheServicesError) {
  FakeLogService service;
  const Error boom("boom");
  service.failAdd = boom;
  COMLogWriter writer(service);
  auto written = writer.WriteLog(1, "c", "k", {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error() == boom);
  EXPECT_FALSE(service.entries[0].Timestamp.IsZero());
}

}  // namespace
}  // namespace zorian::logwriter
