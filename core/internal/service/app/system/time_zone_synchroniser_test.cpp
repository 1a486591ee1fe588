/*
 * Drives the synchroniser against a mocked system service, with lambdas for the cloud fetch and
 * mostly for the wait. Run and SyncOnce are called directly on the test's thread, so counters need
 * no lock; one test uses Start and Stop with the real wait.
 */
#include "core/internal/service/app/system/time_zone_synchroniser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "test/mocks/mock_system_service.h"

namespace zorian::service {
namespace {

// The system service as the synchroniser uses it: every zone it sets is
// kept, and the first `setFailures` attempts fail.
class TimezoneSynchroniserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ON_CALL(system, SetTimezone(::testing::_))
        .WillByDefault([this](const std::string& zone) -> Status {
          // Recorded before the failure check, so zones also holds attempts that fail.
          zones.push_back(zone);
          if (setFailures > 0) {
            --setFailures;
            return fail("exit status 1");
          }
          return ok();
        });
  }

  ::testing::NiceMock<zorian::testing::MockSystemService> system;
  std::vector<std::string> zones;
  int setFailures = 0;
};

TEST_F(TimezoneSynchroniserTest, RetriesEveryThirtyMinutesUntilFirstSuccess) {
  int fetches = 0;
  std::vector<std::chrono::milliseconds> waits;
  TimezoneSynchroniser sync(
      [&]() -> Result<TimezoneData> {
        // Fetches 1 and 2 fail and the third succeeds, which gives two waits and a single zone
        // set.
        if (++fetches < 3) return fail("dial tcp: connection refused");
        return TimezoneData{"AT", "de", "203.0.113.7", "Europe/Vienna"};
      },
      system,
      [&](std::chrono::milliseconds d) {
        waits.push_back(d);
        return true;
      });
  sync.Run();
  EXPECT_EQ(fetches, 3);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::minutes(30),
                                                           std::chrono::minutes(30)}));
  EXPECT_EQ(zones, std::vector<std::string>{"Europe/Vienna"});
}

TEST_F(TimezoneSynchroniserTest, RoundErrors) {
  // The first set fails and brings the counter to 0, so the second SyncOnce on the same object
  // succeeds.
  setFailures = 1;
  TimezoneSynchroniser sync(
      []() -> Result<TimezoneData> {
        return TimezoneData{"", "", "", "UTC"};
      },
      system, [](std::chrono::milliseconds) { return true; });
  auto first = sync.SyncOnce();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "could not update timezone data: exit status 1");
  EXPECT_TRUE(sync.SyncOnce());

  // A failed fetch returns before SetTimezone, so the mock plays no part in this error.
  TimezoneSynchroniser failing([]() -> Result<TimezoneData> { return fail("timeout"); }, system);
  auto fetchErr = failing.SyncOnce();
  ASSERT_FALSE(fetchErr);
  EXPECT_EQ(fetchErr.error().message(), "could not fetch timezone data: timeout");
}

TEST_F(TimezoneSynchroniserTest, WithoutCloudClientEveryRoundFailsAndStopEndsIt) {
  // The empty fetch makes each round fail, and the omitted wait selects waitReal.
  TimezoneSynchroniser sync({}, system);
  auto round = sync.SyncOnce();
  ASSERT_FALSE(round);
  EXPECT_EQ(round.error().message(), "could not fetch timezone data: cloud client not available");
  // The real wait is 30 minutes; Stop must cut it short.
  sync.Start();
  // Stop may arrive before the first round or during the wait; both paths end Run, so the join
  // returns.
  sync.Stop();
  EXPECT_TRUE(zones.empty());
}

TEST_F(TimezoneSynchroniserTest, StoppedWaitEndsTheTask) {
  int fetches = 0;
  TimezoneSynchroniser sync(
      [&]() -> Result<TimezoneData> {
        ++fetches;
        // With no successful fetch, only the false from the wait can end Run, after exactly one
        // round.
        return fail("down");
      },
      system, [](std::chrono::milliseconds) { return false; });
  sync.Run();
  EXPECT_EQ(fetches, 1);
}

}  // namespace
}  // namespace zorian::service
