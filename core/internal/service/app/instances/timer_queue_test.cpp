/*
 * Exercises TimerQueue with real delays: counters record the runs, WaitFor polls them up to a
 * limit, and fixed sleeps give unwanted runs time to show.
 */
#include "core/internal/service/app/instances/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zorian::service {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::atomic<int>& counter, int want, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (counter.load() >= want) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(TimerQueueTest, RunsOnceAfterTheDelay) {
  TimerQueue queue;
  std::atomic<int> runs{0};
  auto start = std::chrono::steady_clock::now();
  auto timer = queue.AfterFunc(30ms, [&] { runs++; });
  ASSERT_TRUE(WaitFor(runs, 1));
  // Only the lower bound is checked, since a busy machine may run the action later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A second run would show within this pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(timer->Restart());
}

TEST(TimerQueueTest, RestartPostponesByTheFullDelay) {
  TimerQueue queue;
  std::atomic<int> runs{0};
  auto timer = queue.AfterFunc(300ms, [&] { runs++; });
  std::this_thread::sleep_for(150ms);
  // Taken before Restart computes the new deadline, so 300 ms from here is a true lower bound. The
  // first deadline was about 150 ms away.
  auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(timer->Restart());
  ASSERT_TRUE(WaitFor(runs, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, 300ms);
}

TEST(TimerQueueTest, TimersFireInDueOrder) {
  TimerQueue queue;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> runs{0};
  // The later timer is created first, so running in creation order would give {2, 1}.
  auto late = queue.AfterFunc(80ms, [&] {
    std::lock_guard l(mu);
    order.push_back(2);
    runs++;
  });
  auto early = queue.AfterFunc(20ms, [&] {
    std::lock_guard l(mu);
    order.push_back(1);
    runs++;
  });
  ASSERT_TRUE(WaitFor(runs, 2));
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TimerQueueTest, DroppedHandleCancels) {
  TimerQueue queue;
  std::atomic<int> runs{0};
  {
    auto timer = queue.AfterFunc(20ms, [&] { runs++; });
  }
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(runs.load(), 0);
}

// The queue's thread waits for the earliest entry's deadline; dropping that
// entry's handle wakes it with the entry gone, and the queue goes on.
TEST(TimerQueueTest, DroppingTheTimerBeingWaitedForKeepsTheQueueRunning) {
  TimerQueue queue;
  std::atomic<int> runs{0};
  for (int i = 0; i < 20; ++i) {
    // The handle dies at the end of each pass, after the sleep gave the worker time to wait on it.
    // A cancelled action that ran would add 100.
    auto awaited = queue.AfterFunc(1h, [&] { runs += 100; });
    std::this_thread::sleep_for(2ms);
  }
  auto timer = queue.AfterFunc(10ms, [&] { runs++; });
  ASSERT_TRUE(WaitFor(runs, 1));
  EXPECT_EQ(runs.load(), 1);
}

TEST(TimerQueueTest, HandleOutlivingTheQueue) {
  std::unique_ptr<OneShotTimer> timer;
  {
    TimerQueue queue;
    timer = queue.AfterFunc(1h, [] {});
  }
  // The handle's weak pointer has expired, so both Restart and the destructor return early.
  EXPECT_FALSE(timer->Restart());
  timer.reset();
}

}  // namespace
}  // namespace zorian::service
