#include "core/pkg/signals/signal_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace zorian::daemon {
namespace {
using namespace std::chrono_literals;

// Each case runs in a process of its own (one CTest entry each), so the
// signals sent here reach only this queue.
TEST(SignalQueue, DeliversSignalsSentToTheProcess) {
  SignalQueue queue;
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_EQ(queue.Next(5s), sig);
  }
  EXPECT_EQ(queue.Next(50ms), std::nullopt);
}

// Only the queue itself may end its signal thread: a SIGUSR2 from outside
// is dropped, and stop signals still arrive after it.
TEST(SignalQueue, OutsideWakeUpSignalIsIgnored) {
  SignalQueue queue;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_EQ(queue.Next(5s), sig);
  }
  EXPECT_EQ(queue.Next(50ms), std::nullopt);
}

}  // namespace
}  // namespace zorian::daemon
