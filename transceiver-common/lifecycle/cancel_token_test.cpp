/*
 * Checks that a cancel ends waits early and that subscribed callbacks run once, using real threads
 * and real time with wide margins.
 */
#include "transceiver-common/lifecycle/cancel_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zorian::transceiver {
namespace {

using namespace std::chrono_literals;

TEST(CancelTokenTest, CancelEndsAWaitEarly) {
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(token.WaitFor(60s));
  // The wait asks for sixty seconds, so finishing within ten proves that the cancel woke it, with
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  EXPECT_FALSE(token.WaitFor(1h)) << "a cancelled token never waits again";
}

TEST(CancelTokenTest, UncancelledWaitRunsOut) {
  CancelToken token;
  EXPECT_TRUE(token.WaitFor(1ms));
  EXPECT_FALSE(token.Cancelled());
}

TEST(CancelTokenTest, CallbacksRunOnceAndNotAfterUnsubscribe) {
  CancelToken token;
  int first = 0, second = 0, late = 0;
  token.Subscribe([&] { ++first; });
  auto id = token.Subscribe([&] { ++second; });
  // Removed before the cancel, so second must stay 0; the repeated Cancel below must not bring
  // first to 2.
  token.Unsubscribe(id);
  token.Cancel();
  token.Cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  token.Subscribe([&] { ++late; });
  EXPECT_EQ(late, 1) << "subscribing to a cancelled token calls back at once";
}

}  // namespace
}  // namespace zorian::transceiver
