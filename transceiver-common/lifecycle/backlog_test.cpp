/*
 * Exercises the overflow, close and wake-up rules of Backlog with small queues of integers. A zero
 * timeout turns Pop into a poll, so an empty queue is seen without waiting.
 */
#include "transceiver-common/lifecycle/backlog.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorian::transceiver {
namespace {

using namespace std::chrono_literals;

TEST(BacklogTest, FullBacklogDropsTheOldestAndSaysHowMany) {
  Backlog<int> backlog(2);
  EXPECT_EQ(backlog.Push(1), 0u);
  EXPECT_EQ(backlog.Push(2), 0u);
  EXPECT_EQ(backlog.Push(3), 1u);
  EXPECT_EQ(backlog.Pop(0ms), 2);
  EXPECT_EQ(backlog.Pop(0ms), 3);
  EXPECT_EQ(backlog.Pop(0ms), std::nullopt);
}

TEST(BacklogTest, ClosedBacklogDropsNewEntriesAndHandsOutQueuedOnes) {
  Backlog<int> backlog(4);
  backlog.Push(1);
  backlog.Close();
  EXPECT_EQ(backlog.Push(2), 0u);
  EXPECT_EQ(backlog.Pop(), 1);
  EXPECT_EQ(backlog.Pop(), std::nullopt);
}

TEST(BacklogTest, CloseWakesAWaitingConsumer) {
  Backlog<int> backlog(4);
  // Starts at 7 so that the empty result checked at the end can only have come from Pop.
  std::optional<int> got = 7;
  std::thread consumer([&] { got = backlog.Pop(); });
  std::this_thread::sleep_for(20ms);
  backlog.Close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace zorian::transceiver
