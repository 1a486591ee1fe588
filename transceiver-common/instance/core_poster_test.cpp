/*
 * Checks order, failure reports, overflow and stopping with a core that runs in memory and can
 * block the sender. Tests wait for posts to arrive through a condition variable, then call Stop,
 * whose join ensures that the last post and its report are finished before anything is compared.
 */
#include "transceiver-common/instance/core_poster.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "test/support/captured_log.h"
#include "transceiver-common/coreclient/stub_zorian_service.h"

namespace zorian::transceiver {
namespace {

// A core that records what reaches it, fails the instances it is told to,
// and can hold every post until it is released.
class RecordingCore : public StubZorianService {
 public:
  Status PostOutputValue(const OutputValue& value) override {
    return record(value.InstanceID, "value " + value.Name);
  }
  Status PostState(int instanceID, DeviceState state) override {
    return record(instanceID, "state " + std::to_string(state));
  }

  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `count` posts have reached the core (or one is held there).
  bool WaitForPosts(size_t count) {
    // The five-second limit turns a post that never arrives into a failed assertion instead of a
    // hang.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= count; });
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Read by the sender without a lock of its own for writers, so it is set before the poster and
  // its thread exist.
  int failing = -1;  // instance whose posts the core refuses

 private:
  // The arrival is counted before the hold, so a test can see that the sender is blocked here.
  // Without a hold the lock is kept from the count to the push, so whoever sees the count also
  // finds the text.
  Status record(int instanceID, std::string what) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    received_.push_back(std::to_string(instanceID) + " " + what);
    if (instanceID == failing) return fail("500 Internal Server Error");
    return ok();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  size_t arrived_ = 0;
  std::vector<std::string> received_;
};

OutputValue value(int instanceID, std::string name) {
  OutputValue out;
  out.InstanceID = instanceID;
  out.Name = std::move(name);
  return out;
}

// Only the failure callbacks are set; the two sending callbacks stay empty, which the poster
// accepts.
CorePosterReport loggingReport() {
  return {
      .stateFailed =
          [](int id, DeviceState state, const Error& error) {
            log::Error("state " + std::to_string(id) + "/" + std::to_string(state) + ": " +
                       error.message());
          },
      .valueFailed =
          [](const OutputValue& v, const Error& error) {
            log::Error("value " + v.Name + ": " + error.message());
          },
  };
}

TEST(CorePosterTest, StatesAndValuesReachTheCoreInTheOrderTheyWereComputed) {
  RecordingCore core;
  CorePoster poster(core, 16, {"module", "test"}, {});
  poster.PostState(1, 0);
  poster.PostOutputValue(value(1, "power"));
  poster.PostState(2, -1);
  poster.PostOutputValue(value(1, "energy"));
  ASSERT_TRUE(core.WaitForPosts(4));
  poster.Stop();
  EXPECT_EQ(core.Received(), (std::vector<std::string>{"1 state 0", "1 value power", "2 state -1",
                                                       "1 value energy"}));
}

// Instance 7 fails for both a state and a value, so each failure callback runs once. The post for
// instance 8 arriving third proves that the sender survived both errors.
TEST(CorePosterTest, AFailedPostIsReportedAndTheNextOnesStillGo) {
  testing::CapturedLog log;
  RecordingCore core;
  core.failing = 7;
  CorePoster poster(core, 16, {"module", "test"}, loggingReport());
  poster.PostState(7, -1);
  poster.PostOutputValue(value(7, "power"));
  poster.PostOutputValue(value(8, "power"));
  ASSERT_TRUE(core.WaitForPosts(3));
  poster.Stop();
  EXPECT_EQ(core.Received().size(), 3u);
  EXPECT_EQ(log.Count("state 7/-1: 500 Internal Server Error"), 1);
  EXPECT_EQ(log.Count("value power: 500 Internal Server Error"), 1);
}

// The held "first" has already left the queue, so "a" and "b" fill its two places and "c" drops
// exactly one entry. These pushes return while the core is still blocked.
TEST(CorePosterTest, AFullBacklogDropsTheOldestAndWarnsWithoutMakingTheProducerWait) {
  testing::CapturedLog log;
  RecordingCore core;
  core.Hold();
  CorePoster poster(core, 2, {"module", "test"}, {});
  poster.PostOutputValue(value(1, "first"));
  ASSERT_TRUE(core.WaitForPosts(1));  // the sender now waits inside the core
  poster.PostOutputValue(value(1, "a"));
  poster.PostOutputValue(value(1, "b"));
  poster.PostOutputValue(value(1, "c"));  // pushes "a" out
  // The core has to be released before this, since the join waits for the post held inside it.
  core.Release();
  ASSERT_TRUE(core.WaitForPosts(3));
  poster.Stop();
  EXPECT_EQ(core.Received(), (std::vector<std::string>{"1 value first", "1 value b", "1 value c"}));
  EXPECT_EQ(log.Count("post backlog full, 1 oldest entries dropped"), 1);
}

// The first Stop finds the queue open and returns true, the second finds it closed. With the
// sender joined, the later state has no way to reach the core.
TEST(CorePosterTest, StopSaysOnceThatItStoppedAndDropsLaterPosts) {
  RecordingCore core;
  CorePoster poster(core, 4, {"module", "test"}, {});
  EXPECT_TRUE(poster.Stop());
  EXPECT_FALSE(poster.Stop());
  poster.PostState(1, 0);
  EXPECT_TRUE(core.Received().empty());
}

}  // namespace
}  // namespace zorian::transceiver
