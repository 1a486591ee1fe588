/*
 * Runs real programs through ProcessRunnerImpl, mostly small sh commands, and checks results,
 * limits and where programs are looked up. Tests of the tool root build a directory of fake
 * scripts that print which of them ran, so the output tells the fake from the machine's own
 * program. Temporary paths carry this process's pid, which keeps test processes running side by
 * side from sharing files.
 */
#include "core/pkg/process/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace zorian {
namespace {

TEST(ProcessRunner, CapturesOutputErrorAndStatus) {
  ProcessRunnerImpl runner;
  struct Case {
    const char* name;
    RunOptions options;
    int exit;
    const char* out;
    const char* err;
    const char* exitError;
  } cases[] = {
      {"stdout", {.argv = {"sh", "-c", "echo hello"}}, 0, "hello\n", "", nullptr},
      {"stderr apart",
       {.argv = {"sh", "-c", "echo oops >&2; exit 3"}},
       3,
       "",
       "oops\n",
       "exit status 3"},
      {"combined",
       {.argv = {"sh", "-c", "echo a; echo b >&2"}, .mergeStderr = true},
       0,
       "a\nb\n",
       "",
       nullptr},
      {"input", {.argv = {"cat"}, .input = std::string("typed")}, 0, "typed", "", nullptr},
      {"arguments are not re-split",
       {.argv = {"printf", "%s|", "a b", "$(id)"}},
       0,
       "a b|$(id)|",
       "",
       nullptr},
  };
  // A non-zero exit still gives a result, which is why the case with exit 3 passes the assertion
  // on r and shows its failure through ExitError.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner.Run(c.options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, c.exit);
    EXPECT_EQ(r->output, c.out);
    EXPECT_EQ(r->errorOutput, c.err);
    auto exitError = r->ExitError();
    if (c.exitError) {
      ASSERT_FALSE(exitError);
      EXPECT_EQ(exitError.error().message(), c.exitError);
    } else {
      EXPECT_TRUE(exitError);
    }
  }
}

TEST(ProcessRunner, MissingProgramIsAnError) {
  ProcessRunnerImpl runner;
  auto r = runner.Run({.argv = {"/nonexistent/zorian-tool"}});
  ASSERT_FALSE(r);
  // The message has to name the program, so that a failed start can be told from its log line
  // alone.
  EXPECT_NE(r.error().message().find("/nonexistent/zorian-tool"), std::string::npos);
  // An empty argument vector is refused before anything is started.
  EXPECT_FALSE(runner.Run({.argv = {}}));
}

TEST(ProcessRunner, TimeLimitKillsTheWholeGroup) {
  ProcessRunnerImpl runner;
  auto marker =
      std::filesystem::temp_directory_path() / ("zorian-grandchild-" + std::to_string(getpid()));
  // A marker left over from an earlier run with the same pid would fail the last check.
  std::filesystem::remove(marker);
  // The grandchild would write the marker after 2 s unless the group dies.
  auto r = runner.Run({.argv = {"sh", "-c", "(sleep 2; touch " + marker.string() + ") & sleep 30"},
                       .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos);
  // The kill comes after about 300 ms and the grandchild's write would come at 2 s, so waiting
  // another 2.5 s passes the moment when the marker would appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunner, OutputCapKeepsTheHeadAndDrainsTheRest) {
  ProcessRunnerImpl runner;
  // A million bytes are far more than a pipe holds. If Run stopped reading at the cap, head would
  // block and the run would end at its time limit, so exit code 0 shows that the rest was drained.
  auto r = runner.Run({.argv = {"sh", "-c", "head -c 1000000 /dev/zero"}, .outputCap = 100});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output.size(), 100u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->exitCode, 0);
}

TEST(ProcessRunner, SignalledChildReportsTheSignal) {
  ProcessRunnerImpl runner;
  // The shell expands $$ to its own pid and so kills itself, which must not be reported as a
  // failure to run.
  auto r = runner.Run({.argv = {"sh", "-c", "kill -9 $$"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->signaled);
  EXPECT_EQ(r->ExitError().error().message(), "signal: killed");
}

TEST(ProcessRunner, ToolRootPrefixesAbsolutePaths) {
  auto root = std::filesystem::temp_directory_path() / ("zorian-tools-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "sbin");
  {
    // The inner scope closes the stream before the script runs: the text has to be written out,
    // and Linux refuses to execute a file that is open for writing.
    std::ofstream script(root / "sbin" / "reboot");
    script << "#!/bin/sh\necho fake reboot \"$@\"\n";
  }
  std::filesystem::permissions(root / "sbin" / "reboot", std::filesystem::perms::owner_all);
  ProcessRunnerImpl runner(root.string());
  auto r = runner.Run({.argv = {"/sbin/reboot", "now"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "fake reboot now\n");
  std::filesystem::remove_all(root);
}

// Under a tool root every program, by bare name or by absolute path, is
// started from inside it; a program that is not there fails to start and
// never falls through to the machine's own (sh is on every PATH here).
TEST(ProcessRunner, ToolRootHoldsEveryProgramItStarts) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("zorian-tool-root-" + std::to_string(getpid()));
  fs::remove_all(root);
  // Writes an executable script that prints its own path below the root and its arguments, so a
  // case can tell which of several files was started.
  auto fake = [&](const fs::path& relative) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << "#!/bin/sh\necho \"" << relative.string() << " $*\"\n";
    fs::permissions(root / relative, fs::perms::owner_all);
  };
  fake("sbin/zorian-fake-halt");
  fake("usr/bin/zorian-fake-tool");
  fake("bin/zorian-fake-tool");  // later in the search order than usr/bin
  fake("usr/local/bin/zorian/zorian-fake-updater");
  // This directory and the plain file below sit in usr/sbin, a directory that the lookup does
  // search, so they are found by name and must be rejected for what they are.
  fs::create_directories(root / "usr/sbin/zorian-fake-dir");
  std::ofstream(root / "usr/sbin/zorian-fake-plain") << "not executable\n";

  struct Case {
    const char* name;
    std::string program;
    const char* output;  // nullptr: the start fails
  } cases[] = {
      {"bare name from sbin", "zorian-fake-halt", "sbin/zorian-fake-halt x\n"},
      {"absolute path", "/sbin/zorian-fake-halt", "sbin/zorian-fake-halt x\n"},
      {"bare name, first directory wins", "zorian-fake-tool", "usr/bin/zorian-fake-tool x\n"},
      {"absolute path, own directory", "/bin/zorian-fake-tool", "bin/zorian-fake-tool x\n"},
      {"absolute path deep down", "/usr/local/bin/zorian/zorian-fake-updater",
       "usr/local/bin/zorian/zorian-fake-updater x\n"},
      {"dot-dot stays inside", "/../../sbin/zorian-fake-halt", "sbin/zorian-fake-halt x\n"},
      {"bare name only on the machine", "sh", nullptr},
      {"absolute path only on the machine", "/bin/sh", nullptr},
      {"dot-dot cannot climb out", "/sbin/../../bin/sh", nullptr},
      {"relative path", "./zorian-fake-halt", nullptr},
      {"a directory", "zorian-fake-dir", nullptr},
      {"not executable", "zorian-fake-plain", nullptr},
  };
  // The trailing slash checks that the constructor accepts a root written that way.
  ProcessRunnerImpl runner(root.string() + "/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run, Start and StartDetached must agree on every case, since a single path that skipped the
    // lookup could start the machine's own program.
    auto ran = runner.Run({.argv = {c.program, "x"}});
    std::unique_ptr<ChildProcess> started;
    if (auto child = runner.Start({c.program, "x"})) started = std::move(*child);
    auto detached = runner.StartDetached({c.program, "x"});
    if (c.output) {
      ASSERT_TRUE(ran) << ran.error().message();
      EXPECT_EQ(ran->output, c.output);
      EXPECT_TRUE(started);
      if (started) {
        // Start gives no output to compare, so a clean exit stands as the evidence that the script
        // ran.
        EXPECT_TRUE(started->Wait().Succeeded());
      }
      EXPECT_TRUE(detached);
    } else {
      EXPECT_FALSE(ran) << ran->output;
      EXPECT_FALSE(started);
      EXPECT_FALSE(detached);
    }
  }
  fs::remove_all(root);
}

// A run that bypasses the tool root starts the machine's program even when
// the tool root holds one of the same path; other runs of the same runner
// still resolve inside the tool root.
TEST(ProcessRunner, BypassToolRootRunsTheProgramAsItStands) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("zorian-tool-bypass-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin/sh") << "#!/bin/true\n";
  fs::permissions(root / "bin/sh", fs::perms::owner_all);
  ProcessRunnerImpl runner(root.string());

  auto bypassed = runner.Run({.argv = {"/bin/sh", "-c", "echo machine"}, .bypassToolRoot = true});
  ASSERT_TRUE(bypassed) << bypassed.error().message();
  EXPECT_EQ(bypassed->output, "machine\n");
  // Repeats the same command without the bypass, to show that the option holds for one run and
  // leaves the runner unchanged.
  auto inside = runner.Run({.argv = {"/bin/sh", "-c", "echo machine"}});
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(inside->output, "");
  fs::remove_all(root);
}

TEST(ProcessRunner, DetachedChildGetsItsOwnGroup) {
  ProcessRunnerImpl runner;
  auto dir =
      std::filesystem::temp_directory_path() / ("zorian-detached-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / "pgid";
  // The shell reports its own group through a file because a detached child's standard output goes
  // to /dev/null.
  auto pid = runner.StartDetached({"sh", "-c", "ps -o pgid= -p $$ > " + out.string()});
  ASSERT_TRUE(pid) << pid.error().message();
  // The shell creates the file before ps writes to it, so existence is not enough and the size has
  // to be above zero.
  auto written = [&] {
    std::error_code ec;
    auto size = std::filesystem::file_size(out, ec);
    return !ec && size > 0;
  };
  // Nothing signals the end of a detached child, so the test polls for up to 5 s, 100 rounds of 50
  // ms.
  for (int i = 0; i < 100 && !written(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(out);
  long pgid = 0;
  in >> pgid;
  // A group id equal to the returned pid shows that the child leads its own group, so a signal
  // sent to the test's group does not reach it.
  EXPECT_EQ(pgid, *pid);
  EXPECT_NE(pgid, getpgrp());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorian
