/*
 * Drives LevelPoster with a consumer that blocks inside instance 1's change until the test opens
 * it. With a worker held there, the tests know which changes are waiting when they post more, and
 * then compare the order the consumer recorded.
 */
#include "transceiver-dali/dispatcher/level_poster.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace zorian::dali {
namespace {

// A consumer that holds instance 1's first change until released.
struct GatedConsumer {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool holding = false;
  std::vector<LevelChange> seen;

  void operator()(const LevelChange& c) {
    std::unique_lock lock(mu);
    if (c.InstanceID == 1 && !open) {
      holding = true;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
    }
    seen.push_back(c);
    cv.notify_all();
  }
  // The condition runs with mu held, so it may read seen and holding but must not lock mu itself.
  void WaitFor(std::function<bool()> done) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), done));
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(LevelPosterTest, OneSlowInstanceHoldsUpNoOtherAndKeepsItsOrder) {
  GatedConsumer consumer;
  LevelPoster poster([&](const LevelChange& c) { consumer(c); }, 3, 2);
  poster.Post({1, 10});
  consumer.WaitFor([&] { return consumer.holding; });
  for (int level : {11, 12, 13, 14}) poster.Post({1, level});  // 11 is dropped: backlog 3
  poster.Post({2, 20});
  poster.Post({2, 21});
  consumer.WaitFor([&] { return consumer.seen.size() == 2; });
  EXPECT_EQ(consumer.seen, (std::vector<LevelChange>{{2, 20}, {2, 21}}));
  consumer.Open();
  // Instance 1 got five changes and lost one, so four of its own and two of instance 2 make six.
  consumer.WaitFor([&] { return consumer.seen.size() == 6; });
  EXPECT_EQ(consumer.seen,
            (std::vector<LevelChange>{{2, 20}, {2, 21}, {1, 10}, {1, 12}, {1, 13}, {1, 14}}));
}

TEST(LevelPosterTest, StopDropsWaitingChangesAndPostsNothingAfter) {
  GatedConsumer consumer;
  LevelPoster poster([&](const LevelChange& c) { consumer(c); });
  poster.Post({1, 10});
  consumer.WaitFor([&] { return consumer.holding; });
  poster.Post({1, 11});
  // Runs on its own thread because Stop joins the worker the gate holds; called here, it would
  // never return.
  auto stopped = std::async(std::launch::async, [&] { poster.Stop(); });
  // Stop marks the poster stopping at once, then waits for the held change.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  consumer.Open();
  stopped.get();
  // Turned away, since stopping_ stays set after Stop.
  poster.Post({1, 12});
  poster.Stop();
  std::lock_guard lock(consumer.mu);
  EXPECT_EQ(consumer.seen, (std::vector<LevelChange>{{1, 10}}));
}

}  // namespace
}  // namespace zorian::dali
