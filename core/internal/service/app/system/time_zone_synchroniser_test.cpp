#include "core/internal/service/app/system/time_zone_synchroniser.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorian::service {
namespace {

// Only SetTimezone is used by the synchroniser.
class ZoneRecorder final : public SystemService {
 public:
  Result<UpdateCheckResult> CheckForUpdates() override { return fail("unused"); }
  Result<SystemHardwareCapabilities> GetHardwareCapabilities() override { return fail("unused"); }
  SupportSession GetSupportSession() override { return {}; }
  Result<bool> GetSystemHealth() override { return false; }
  Result<SystemInfo> GetSystemInfo() override { return fail("unused"); }
  Result<SystemStatus> GetSystemStatus() override { return fail("unused"); }
  Status PerformFactoryReset() override { return fail("unused"); }
  Status PerformUpdate() override { return fail("unused"); }
  void RestartZorian() override {}
  void SetHardwareRevision(const model::HardwareRevision&) override {}
  void SetSystemHealthy(bool) override {}
  Status SetTimezone(const std::string& zone) override {
    zones.push_back(zone);
    if (setFailures > 0) {
      --setFailures;
      return fail("exit status 1");
    }
    return ok();
  }
  Result<SupportSession> StartSupportSession() override { return fail("unused"); }
  Status StopSupportSession() override { return fail("unused"); }

  std::vector<std::string> zones;
  int setFailures = 0;
};

TEST(TimezoneSynchroniser, RetriesEveryThirtyMinutesUntilFirstSuccess) {
  ZoneRecorder system;
  int fetches = 0;
  std::vector<std::chrono::milliseconds> waits;
  TimezoneSynchroniser sync(
      [&]() -> Result<TimezoneData> {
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
  EXPECT_EQ(system.zones, std::vector<std::string>{"Europe/Vienna"});
}

TEST(TimezoneSynchroniser, RoundErrors) {
  ZoneRecorder system;
  system.setFailures = 1;
  TimezoneSynchroniser sync(
      []() -> Result<TimezoneData> {
        return TimezoneData{"", "", "", "UTC"};
      },
      system, [](std::chrono::milliseconds) { return true; });
  auto first = sync.SyncOnce();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "could not update timezone data: exit status 1");
  EXPECT_TRUE(sync.SyncOnce());

  TimezoneSynchroniser failing([]() -> Result<TimezoneData> { return fail("timeout"); }, system);
  auto fetchErr = failing.SyncOnce();
  ASSERT_FALSE(fetchErr);
  EXPECT_EQ(fetchErr.error().message(), "could not fetch timezone data: timeout");
}

TEST(TimezoneSynchroniser, WithoutCloudClientEveryRoundFailsAndStopEndsIt) {
  ZoneRecorder system;
  TimezoneSynchroniser sync({}, system);
  auto round = sync.SyncOnce();
  ASSERT_FALSE(round);
  EXPECT_EQ(round.error().message(), "could not fetch timezone data: cloud client not available");
  // The real wait is 30 minutes; Stop must cut it short.
  sync.Start();
  sync.Stop();
  EXPECT_TRUE(system.zones.empty());
}

TEST(TimezoneSynchroniser, StoppedWaitEndsTheTask) {
  ZoneRecorder system;
  int fetches = 0;
  TimezoneSynchroniser sync(
      [&]() -> Result<TimezoneData> {
        ++fetches;
        return fail("down");
      },
      system, [](std::chrono::milliseconds) { return false; });
  sync.Run();
  EXPECT_EQ(fetches, 1);
}

}  // namespace
}  // namespace zorian::service
