/*
 * Starts real child processes through ProcessRunnerImpl and checks how their end is reported: by
 * exit status, by signal, and when one thread kills while another waits. A program that cannot be
 * started must fail in Start itself, not later in Wait.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/pkg/process/process_runner.h"

namespace zorian {
namespace {

TEST(ChildProcess, WaitGivesExitState) {
  ProcessRunnerImpl runner;
  struct Case {
    std::vector<std::string> argv;
    std::string state;  // ExitError text, empty for success
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, ""},
      {{"sh", "-c", "exit 255"}, "exit status 255"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: Terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto child = runner.Start(c.argv);
    ASSERT_TRUE(child) << child.error().message();
    auto r = (*child)->Wait();
    auto err = r.ExitError();
    EXPECT_EQ(err ? "" : err.error().message(), c.state);
    // A reaped child cannot be killed (its id may belong to another process).
    EXPECT_FALSE((*child)->Kill());
  }
}

TEST(ChildProcess, KillWhileAnotherThreadWaits) {
  ProcessRunnerImpl runner;
  auto child = runner.Start({"sleep", "600"});
  ASSERT_TRUE(child);
  EXPECT_GT((*child)->Pid(), 0);
  RunResult result;
  std::thread waiter([&] { result = (*child)->Wait(); });
  // The kill may come before or after the waiter enters Wait; both orders must end the wait long
  // before the 600 seconds.
  ASSERT_TRUE((*child)->Kill());
  waiter.join();
  EXPECT_TRUE(result.signaled);
  EXPECT_EQ(result.ExitError().error().message(), "signal: killed");
}

TEST(ChildProcess, StartFailsForMissingProgram) {
  ProcessRunnerImpl runner;
  EXPECT_FALSE(runner.Start({"/nonexistent/zorian-no-such-tool"}));
}

}  // namespace
}  // namespace zorian
