/*
 * Runs HealthWait with the real core client against a scripted fake core, while a sleeper records
 * the waits instead of spending them. One test counts the requests and waits up to the first
 * healthy answer. The other gives the client no usable address and checks that polling goes on.
 */
#include "transceiver-common/shell/health_wait.h"

#include <gtest/gtest.h>

#include "test/fakes/core/fake_core.h"
#include "transceiver-common/coreclient/zorian_service_impl.h"
#include "test/support/captured_log.h"
#include "test/support/recording_sleeper.h"

namespace zorian::transceiver {
namespace {

using namespace std::chrono_literals;
using zorian::testing::FakeAnswer;
using zorian::testing::FakeCore;

TEST(HealthWaitTest, ReadyAtTheFirstHealthyAnswer) {
  // The row whose body says not healthy still expects one request: the status code decides, not
  // the body.
  struct Case {
    std::string name;
    std::vector<FakeAnswer> answers;
    size_t requests;
  } cases[] = {
      {"healthy at once", {{.status = 200, .body = "{\"healthy\":true}"}}, 1},
      {"204 with no body", {{.status = 204, .body = ""}}, 1},
      {"200 that says not healthy", {{.status = 200, .body = "{\"healthy\":false}"}}, 1},
      {"503 twice, then 200", {{.status = 503}, {.status = 503}, {.status = 200, .body = "{}"}}, 3},
      {"500 and HTML, then 200",
       {{.status = 500}, {.status = 502, .body = "<html>"}, {.status = 200, .body = "{}"}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    core.Script("GET", "/com/v1/health", c.answers);
    auto client = loopback::NewClient();
    zorian::testing::RecordingSleeper sleeper;
    CancelToken cancel;
    ZorianServiceImpl service(core.BaseURL(), *client, sleeper, cancel);
    {
      // The inner block destroys the waiter, which joins its thread, before the counts are read.
      HealthWait wait(service, sleeper, cancel);
      EXPECT_TRUE(wait.WaitReady(10s));
    }
    EXPECT_EQ(core.Requests("GET", "/com/v1/health").size(), c.requests);
    // Waits fall between requests, so 3 requests mean 2 waits.
    EXPECT_EQ(sleeper.Waits(), std::vector<std::chrono::milliseconds>(c.requests - 1, 5s));
  }
}

TEST(HealthWaitTest, AnUnreachableCoreIsTriedUntilCancelled) {
  zorian::testing::CapturedLog log;
  auto client = loopback::NewClient();
  zorian::testing::RecordingSleeper sleeper(1ms);
  CancelToken cancel;
  // An empty base address: every request goes to a bare path and fails.
  ZorianServiceImpl service("", *client, sleeper, cancel);
  HealthWait wait(service, sleeper, cancel);
  EXPECT_FALSE(wait.WaitReady(100ms));
  // Without this the waiter's destructor would join a loop that goes on polling.
  cancel.Cancel();
  EXPECT_TRUE(log.WaitFor("error api health endpoint: ")) << log.Text();
  EXPECT_GE(sleeper.Waits().size(), 2u);
}

}  // namespace
}  // namespace zorian::transceiver
