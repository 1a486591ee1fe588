/*
 * Drives DefaultZorianLogger through the real service implementation against a fake core, and
 * checks the posted bodies, their order and the lines written to the log. Sending happens on
 * another thread, so each test calls Drain before it looks at the results.
 */
#include "transceiver-common/coreclient/zorian_logger.h"

#include <gtest/gtest.h>

#include "test/fakes/core/fake_core.h"
#include "transceiver-common/coreclient/zorian_service_impl.h"
#include "test/support/captured_log.h"
#include "test/support/recording_sleeper.h"

namespace zorian::transceiver {
namespace {

using zorian::testing::FakeAnswer;
using zorian::testing::FakeCore;

class DefaultZorianLoggerTest : public ::testing::Test {
 protected:
  zorian::testing::CapturedLog log_;
  std::unique_ptr<loopback::Client> client_ = loopback::NewClient();
  zorian::testing::RecordingSleeper sleeper_;
  CancelToken cancel_;
  FakeCore core_;
  // Built from the members above it, so it has to be declared after them.
  ZorianServiceImpl service_{core_.BaseURL(), *client_, sleeper_, cancel_};
  const std::string traces_ = "/com/v1/log/hardware";
};

TEST_F(DefaultZorianLoggerTest, TracesReachTheCoreInOrder) {
  core_.Answer("POST", traces_, 201, "{}");
  DefaultZorianLogger logger(&service_);
  for (int i = 0; i < 3; ++i)
    logger.PostHardwareLog("modbusRTU", "tx", "1 (onboard)", std::to_string(i));
  logger.Drain();
  auto requests = core_.Requests("POST", traces_);
  ASSERT_EQ(requests.size(), 3u);
  const std::string head =
      R"j({"transceiver":"rs485","protocol":"modbusRTU","direction":"tx","bus":"1 (onboard)",)j";
  for (int i = 0; i < 3; ++i) {
    std::string want = head + "\"data\":\"" + std::to_string(i) + "\"}";
    EXPECT_EQ(requests[i].body, want);
  }
}

// With a capacity of 4 and "first" already at the core, entries 0 to 6 are queued behind it.
// Entries 4, 5 and 6 each push out the oldest, so 0, 1 and 2 are lost and 3 to 6 remain: five
// requests in all and a warning that names 3.
TEST_F(DefaultZorianLoggerTest, AFullQueueDropsTheOldestAndSaysHowMany) {
  // The first trace holds the sender at the core until released.
  core_.Script("POST", traces_, {FakeAnswer{.status = 201, .body = "{}", .stall = true}});
  DefaultZorianLogger logger(&service_, 4);
  logger.PostHardwareLog("modbusRTU", "tx", "1", "first");
  // Until this request arrives, "first" may still sit in the queue, take one of the four places
  // and be dropped itself.
  ASSERT_TRUE(core_.WaitForRequests("POST", traces_, 1));
  for (int i = 0; i < 7; ++i) logger.PostHardwareLog("modbusRTU", "tx", "1", std::to_string(i));
  core_.Release();
  logger.Drain();
  auto requests = core_.Requests("POST", traces_);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[0].body.find("\"first\""), std::string::npos);
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(requests[i + 1].body.find("\"data\":\"" + std::to_string(i + 3) + "\""),
              std::string::npos)
        << requests[i + 1].body;
  EXPECT_TRUE(log_.Count("bus traces dropped: 3") > 0) << log_.Text();
}

TEST_F(DefaultZorianLoggerTest, AFailedPostIsLogged) {
  // Both routes fail, because the two kinds of entry go to different paths and have their own
  // error lines.
  core_.Answer("POST", traces_, 500, "{\"error\":\"disk full\"}");
  core_.Answer("POST", "/com/v1/log", 500, "{\"error\":\"disk full\"}");
  DefaultZorianLogger logger(&service_);
  logger.PostHardwareLog("modbusRTU", "rx", "1", "01");
  logger.PostLog("hardware", 1, "busError", {});
  logger.Drain();
  EXPECT_TRUE(log_.Count("error logging hardware log: POST") > 0) << log_.Text();
  EXPECT_TRUE(log_.Count("error logging log: POST") > 0) << log_.Text();
  EXPECT_TRUE(log_.Count("disk full") > 0) << log_.Text();
}

TEST_F(DefaultZorianLoggerTest, WithoutAClientNothingIsSent) {
  DefaultZorianLogger logger(nullptr);
  logger.PostHardwareLog("modbusRTU", "tx", "1", "01");
  // Returns at once: without a service there is no sender thread that could ever signal it.
  logger.Drain();
  EXPECT_TRUE(log_.Count("using notinitialized logger") > 0) << log_.Text();
  EXPECT_TRUE(core_.Requests().empty());
}

}  // namespace
}  // namespace zorian::transceiver
