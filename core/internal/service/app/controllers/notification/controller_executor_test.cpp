/*
 * Checks the executor with real threads: order, replacement, parallelism, dropping and thread
 * lifetime. Several tests submit a call held by a Gate, wait until it is inside, submit more while
 * the worker is pinned, then open the gate and wait for idle before looking at what ran. The gate
 * is declared before the executor, so it outlives the calls that point to it. Thread counts come
 * from /proc, which ties those tests to Linux.
 */
#include "core/internal/service/app/controllers/notification/controller_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/support/captured_log.h"

namespace zorian::service::notification {
namespace {

using namespace std::chrono_literals;

// Holds the calls that wait on it until Open(); remembers what ran, in order.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // A call that records `name`, then waits for the gate.
  std::function<void()> Held(std::string name) {
    // The name is captured by value because the call runs after Held has returned; the gate is
    // captured by pointer and must outlive the call.
    return [this, name] {
      {
        std::unique_lock lock(mu_);
        ran_.push_back(name);
        ++inside_;
        // Keeps the highest number of calls that were inside together, so it stays 1 when calls
        // ran strictly one after another.
        maxInside_ = std::max(maxInside_, inside_);
        changed_.notify_all();
        // The time limit lets a call return even if a failed assertion leaves the test before
        // Open, so the executor's destructor does not wait forever.
        changed_.wait_for(lock, 10s, [this] { return open_; });
        --inside_;
      }
    };
  }
  // Waits for exactly n calls inside, and gives up with false after five seconds.
  bool WaitForInside(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return inside_ == n; });
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  int MaxInside() {
    std::lock_guard lock(mu_);
    return maxInside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
  int maxInside_ = 0;
  std::vector<std::string> ran_;
};

size_t Threads() {
  size_t n = 0;
  // Each entry of this directory is one thread of the process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The process's threads as a baseline. A thread made and joined first lets
// runtimes that start a helper thread with the first new thread
// (ThreadSanitizer does) do so before the count is taken.
size_t BaselineThreads() {
  std::thread([] {}).join();
  return Threads();
}

bool WaitForThreads(size_t n) {
  // Polls for up to 500 times 10 ms, five seconds, since a worker may still be ending after the
  // executor reports idle.
  for (int i = 0; i < 500; ++i) {
    if (Threads() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// t=1 is running, t=2 waits, and t=3 takes the place of t=2, so t=2 never runs. Four workers are
// allowed, so a maximum of one inside shows that the shared target, not the worker limit, keeps
// the calls apart.
TEST(ControllerExecutorTest, ANewerCallOfATargetReplacesTheWaitingOneAndRunsAfterTheRunningOne) {
  Gate gate;
  ControllerExecutor executor("test", {.workers = 4, .capacity = 16});
  executor.Submit("global zo_1_t", gate.Held("t=1"));
  ASSERT_TRUE(gate.WaitForInside(1));
  executor.Submit("global zo_1_t", gate.Held("t=2"));
  executor.Submit("global zo_1_t", gate.Held("t=3"));
  EXPECT_EQ(1u, executor.Waiting());
  gate.Open();
  ASSERT_TRUE(executor.WaitIdle(5s));
  EXPECT_EQ((std::vector<std::string>{"t=1", "t=3"}), gate.Ran());
  EXPECT_EQ(1, gate.MaxInside());
}

TEST(ControllerExecutorTest, DifferentTargetsRunInParallelUpToTheWorkers) {
  Gate gate;
  ControllerExecutor executor("test", {.workers = 2, .capacity = 16});
  executor.Submit("a", gate.Held("a"));
  executor.Submit("b", gate.Held("b"));
  executor.Submit("c", gate.Held("c"));
  ASSERT_TRUE(gate.WaitForInside(2));
  // Both workers are held inside the gate, so the third call has to wait although its target is
  // free.
  EXPECT_EQ(1u, executor.Waiting());
  EXPECT_EQ(2u, executor.Running());
  gate.Open();
  ASSERT_TRUE(executor.WaitIdle(5s));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), gate.Ran());
}

TEST(ControllerExecutorTest, AWaitingCallOfABusyTargetDoesNotHoldUpOthers) {
  Gate gate;
  std::atomic<bool> otherRan{false};
  ControllerExecutor executor("test", {.workers = 2, .capacity = 16});
  executor.Submit("a", gate.Held("a1"));
  ASSERT_TRUE(gate.WaitForInside(1));
  // This call stands ahead of b in the queue, so b can run only if the search skips calls whose
  // target is busy.
  executor.Submit("a", gate.Held("a2"));  // waits for a1
  executor.Submit("b", [&] { otherRan = true; });
  // WaitIdle is no use here, because the executor cannot become idle while a1 is held.
  for (int i = 0; i < 500 && !otherRan; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(otherRan);
  gate.Open();
  ASSERT_TRUE(executor.WaitIdle(5s));
  EXPECT_EQ((std::vector<std::string>{"a1", "a2"}), gate.Ran());
}

TEST(ControllerExecutorTest, AFullQueueDropsItsOldestCallWithAWarning) {
  zorian::testing::CapturedLog log;
  Gate gate;
  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
  };
  // With the only worker held, nothing leaves the queue by being run, which makes the drops
  // predictable: b and c fill the two places, d pushes out b, and e pushes out c.
  ControllerExecutor executor("notifications to controller 7", {.workers = 1, .capacity = 2});
  executor.Submit("held", gate.Held("held"));
  ASSERT_TRUE(gate.WaitForInside(1));
  auto before = std::chrono::steady_clock::now();
  executor.Submit("b", record("b"));
  executor.Submit("c", record("c"));
  executor.Submit("d", record("d"));
  executor.Submit("e", record("e"));
  // The caller never waits for the call that holds the only worker.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(2u, executor.Waiting());
  EXPECT_EQ(2u, executor.Dropped());
  EXPECT_EQ(1, log.Count("notifications to controller 7: 2 calls waiting, dropped the oldest "
                         "one (b); 1 dropped so far"));
  EXPECT_EQ(1, log.Count("dropped the oldest one (c); 2 dropped so far"));
  gate.Open();
  ASSERT_TRUE(executor.WaitIdle(5s));
  // Read without the test's mutex: the calls have finished, and WaitIdle saw that under the
  // executor's own lock.
  EXPECT_EQ((std::vector<std::string>{"d", "e"}), ran);
}

TEST(ControllerExecutorTest, AnIdleExecutorHoldsNoThread) {
  // Taken before the executor exists, so any worker that stays alive shows up as a difference.
  size_t before = BaselineThreads();
  ControllerExecutor executor("test", {.workers = 3, .capacity = 16});
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) executor.Submit(std::to_string(i), [&] { ++ran; });
  ASSERT_TRUE(executor.WaitIdle(5s));
  EXPECT_EQ(10, ran);
  // An ended thread leaves the task directory even before it is joined, so the count can fall back
  // without another Submit or Stop.
  EXPECT_TRUE(WaitForThreads(before));
  // It starts workers again for later calls.
  executor.Submit("again", [&] { ++ran; });
  ASSERT_TRUE(executor.WaitIdle(5s));
  EXPECT_EQ(11, ran);
}

TEST(ControllerExecutorTest, StopDropsWaitingCallsWaitsForRunningOnesAndRefusesLaterOnes) {
  size_t before = BaselineThreads();
  Gate gate;
  std::atomic<int> others{0};
  auto executor = std::make_unique<ControllerExecutor>(
      "test", ControllerExecutorLimits{.workers = 1, .capacity = 16});
  executor->Submit("held", gate.Held("held"));
  ASSERT_TRUE(gate.WaitForInside(1));
  executor->Submit("waiting", [&] { ++others; });
  std::thread stopper([&] { executor->Stop(); });
  // Gives Stop time to clear the queue before the gate opens; otherwise the worker could finish
  // the held call and run the waiting one first.
  std::this_thread::sleep_for(50ms);
  gate.Open();
  stopper.join();
  executor->Submit("late", [&] { ++others; });
  EXPECT_EQ(0, others);
  EXPECT_EQ((std::vector<std::string>{"held"}), gate.Ran());
  // Compared at once and without polling, because Stop has already joined the worker.
  EXPECT_EQ(before, Threads());
}

// The single worker is busy with the submitting call, so the three row calls can start only after
// it returns. This would deadlock if Submit waited for a worker or if the executor's lock were
// held during a call.
TEST(ControllerExecutorTest, ACallMaySubmitFurtherCalls) {
  ControllerExecutor executor("test", {.workers = 1, .capacity = 16});
  std::atomic<int> rows{0};
  executor.Submit("variable", [&] {
    for (int i = 0; i < 3; ++i) executor.Submit("row " + std::to_string(i), [&] { ++rows; });
  });
  for (int i = 0; i < 500 && rows < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(executor.WaitIdle(5s));
  EXPECT_EQ(3, rows);
}

}  // namespace
}  // namespace zorian::service::notification
