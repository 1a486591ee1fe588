/*
 * Runs whole updates with the real process runner against scripted package tools, in a directory
 * that also holds the source list. A test sets the output, exit status or delay of a tool, calls
 * run(), then compares the returned trace or failure and the recorded order of commands. The
 * recorded commands matter as much as the result, since they show which steps a failure prevented.
 * Changes to the settings or tools have to come before run().
 */
#include "updater/update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test/fakes/packagetools/recording_package_tools.h"

namespace zorian::updater {
namespace {

using zorian::testing::ReadText;
using zorian::testing::RecordingPackageTools;
using zorian::testing::WriteText;
namespace fs = std::filesystem;

// The refused names cover an unknown word, an empty one, a difference in case only, and a valid
// channel followed by a second source line. The last would get through if only the start of the
// name were compared.
TEST(RepositorySourceTest, EveryChannelHasItsOwnSuite) {
  struct Case {
    std::string repo;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"release", "deb http://pkg.example:8000/armhf/ release main"},
      {"develop", "deb http://pkg.example:8000/armhf/ develop main"},
      {"nightly", "deb http://pkg.example:8000/armhf/ nightly main"},
      {"staging", "deb http://pkg.example:8000/armhf/ staging main"},
      {"cecert", "deb http://pkg.example:8000/armhf/ cecert main"},
      {"weekly", ""},
      {"", ""},
      {"Release", ""},
      {"cecert main\ndeb http://elsewhere/ x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    auto line = RepositorySource("pkg.example", c.repo);
    if (c.want.empty()) {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().message(), "invalid repository: " + c.repo);
    } else {
      ASSERT_TRUE(line) << line.error().message();
      EXPECT_EQ(*line, c.want);
    }
  }
}

// Each test gets its own fixture, so shortened limits and scripted tools don't carry over to the
// next. tools_ is declared first because the constructor asks it for the directory, and so it is
// also destroyed last.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    settings_.sourceListPath = (tools_.dir() / "zorian.list").string();
    settings_.packageServer = "pkg.example";
  }

  // The updater holds settings_ and runner_ by reference, so it sees whatever the test changed
  // before this call. Both belong to the fixture and outlive it.
  tl::expected<std::string, UpdateFailure> run(const std::string& repo = "cecert") {
    Updater updater(repo, settings_, runner_);
    return updater.RunUpdate();
  }
  // The failure of a run that must fail with an UpdateError.
  UpdateError updateError(const tl::expected<std::string, UpdateFailure>& result) {
    // ASSERT macros return without a value and can't be used in a function that returns one. The
    // checks here therefore record the failure and hand back a substitute, so the test goes on
    // without reading an absent error.
    EXPECT_FALSE(result);
    if (result) return {Error("no failure"), ""};
    const auto* err = std::get_if<UpdateError>(&result.error());
    EXPECT_NE(err, nullptr) << FailureError(result.error()).message();
    if (err == nullptr) return {FailureError(result.error()), ""};
    return *err;
  }

  RecordingPackageTools tools_;
  UpdaterSettings settings_;
  ProcessRunnerImpl runner_;
};

TEST_F(UpdaterTest, CleanPackagesAreRefreshedAndInstalledWithoutRepair) {
  tools_.Set("apt-get-update.out", "Hit:1 http://pkg.example:8000/armhf cecert InRelease\n");
  tools_.Set("apt-get-install.out", "Setting up zorian (1.5.0) ...\n");
  auto trace = run();
  ASSERT_TRUE(trace) << FailureError(trace.error()).message();
  EXPECT_EQ(*trace,
            " Hit:1 http://pkg.example:8000/armhf cecert InRelease\n"
            " Setting up zorian (1.5.0) ...\n");
  // No "dpkg --configure -a" between the listing and the refresh: a count of 0 makes grep end with
  // status 1, which means no repair.
  EXPECT_EQ(tools_.Events(), (std::vector<std::string>{"dpkg -l", "apt-get update",
                                                       "apt-get --yes install zorian"}));
}

// The count runs the real bash and grep over the listing: only a capital
// status letter (second column) asks for the repair.
TEST_F(UpdaterTest, RepairRunsFirstOnlyWhenAPackageIsHalfDone) {
  struct Case {
    std::string name;
    std::string line;
    bool repair;
  };
  // With "iU" the second letter is a capital, so grep counts 1, ends with status 0 and the repair
  // runs. With "rc" the second letter is small and the count stays 0.
  const Case cases[] = {
      {"unpacked", "iU  zorian  1.5.0  armhf  zoRIAN gateway\n", true},
      {"half-configured", "iF  zorian  1.5.0  armhf  zoRIAN gateway\n", true},
      {"half-installed", "iH  zorian  1.5.0  armhf  zoRIAN gateway\n", true},
      {"awaiting triggers", "iW  man-db  2.11  armhf  manuals\n", true},
      {"triggers pending", "iT  man-db  2.11  armhf  manuals\n", true},
      {"config files only", "rc  oldpkg  0.1  armhf  removed\n", false},
      {"not installed", "un  other  <none>  <none>  none\n", false},
      {"installed", "ii  other  1.0  armhf  fine\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so without this the commands of earlier cases would still be in
    // the log and the comparison below would fail from the second case on.
    fs::remove(tools_.dir() / "events.log");
    tools_.Set("dpkg-list.out", std::string(zorian::testing::kCleanPackageList) + c.line);
    auto trace = run();
    ASSERT_TRUE(trace) << FailureError(trace.error()).message();
    std::vector<std::string> want{"dpkg -l"};
    if (c.repair) want.push_back("dpkg --configure -a");
    want.insert(want.end(), {"apt-get update", "apt-get --yes install zorian"});
    EXPECT_EQ(tools_.Events(), want);
  }
}

TEST_F(UpdaterTest, AFailedRepairStillGoesOnToTheInstall) {
  tools_.Set("dpkg-list.out",
             std::string(zorian::testing::kCleanPackageList) + "iU  zorian 1.5.0\n");
  // A non-zero exit is not an error to fixDPKG, which fails only when the runner itself reports
  // one. The run therefore reaches both apt-get commands and succeeds.
  tools_.Set("dpkg-configure.exit", "1");
  tools_.Set("dpkg-configure.err", "dpkg: error processing package zorian\n");
  auto trace = run();
  ASSERT_TRUE(trace) << FailureError(trace.error()).message();
  EXPECT_EQ(tools_.Events(),
            (std::vector<std::string>{"dpkg -l", "dpkg --configure -a", "apt-get update",
                                      "apt-get --yes install zorian"}));
}

TEST_F(UpdaterTest, TheSourceListIsRewrittenWholeWithTheChannelsLine) {
  // The old text is longer than the new line, so anything left behind by a write without
  // truncation would show up in the comparison.
  WriteText(settings_.sourceListPath,
            "deb http://old.example/ a main\ndeb http://old.example/ b main\n"
            "# a longer file than the new one\n");
  ASSERT_TRUE(run("staging"));
  EXPECT_EQ(ReadText(settings_.sourceListPath),
            "deb http://pkg.example:8000/armhf/ staging main\n");
}

TEST_F(UpdaterTest, ANewSourceListIsReadableByAll) {
  // With a umask of 0 the file gets exactly the mode passed to open; a umask of 022 would turn
  // 0664 into 0644. The umask belongs to the whole process, so it is put back before the first
  // assertion that could leave the test.
  mode_t saved = ::umask(0);
  auto trace = run();
  ::umask(saved);
  ASSERT_TRUE(trace) << FailureError(trace.error()).message();
  struct stat st;
  ASSERT_EQ(::stat(settings_.sourceListPath.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(UpdaterTest, AnUnknownChannelIsAPlainErrorAndTouchesNothing) {
  auto trace = run("weekly");
  ASSERT_FALSE(trace);
  ASSERT_TRUE(std::holds_alternative<Error>(trace.error()));
  EXPECT_EQ(FailureError(trace.error()).message(), "invalid repository: weekly");
  EXPECT_FALSE(fs::exists(settings_.sourceListPath));
  EXPECT_TRUE(tools_.Events().empty());
}

TEST_F(UpdaterTest, ASourceListThatCannotBeOpenedStopsBeforeThePackageTools) {
  // A directory in place of the file makes opening it for writing fail for root too, where missing
  // permissions would not.
  fs::create_directory(settings_.sourceListPath);
  auto err = updateError(run());
  EXPECT_EQ(err.Err.message(),
            "cannot open sources.list file: open " + settings_.sourceListPath + ": Is a directory");
  EXPECT_EQ(err.Trace, "");
  EXPECT_TRUE(tools_.Events().empty());
}

TEST_F(UpdaterTest, ACountThatIsNoNumberFails) {
  // The replacement ends with status 0, so the run gets past the exit check and reaches the
  // parsing. The message quotes "many" without its line break because the output is trimmed first.
  tools_.Replace("grep", "echo many\n");
  auto err = updateError(run());
  EXPECT_EQ(err.Err.message(),
            "cannot check dpkg if fix is needed: count \"many\" is not a decimal integer");
  EXPECT_EQ(err.Trace, "");
  EXPECT_EQ(tools_.Events(), std::vector<std::string>{"dpkg -l"});
}

TEST_F(UpdaterTest, ACountThatOverstaysFails) {
  // The listing is what stalls, but the message names /bin/bash, the program the runner started
  // for the whole pipeline.
  settings_.limits.count = std::chrono::milliseconds(300);
  tools_.Set("dpkg-list.sleep", "20");
  auto err = updateError(run());
  EXPECT_EQ(err.Err.message(),
            "cannot check dpkg if fix is needed: /bin/bash: timed out after 300 ms");
  EXPECT_EQ(tools_.Events(), std::vector<std::string>{"dpkg -l"});
}

TEST_F(UpdaterTest, ARepairThatOverstaysFails) {
  settings_.limits.repair = std::chrono::milliseconds(300);
  tools_.Set("dpkg-list.out",
             std::string(zorian::testing::kCleanPackageList) + "iU  zorian 1.5.0\n");
  tools_.Set("dpkg-configure.sleep", "20");
  auto err = updateError(run());
  // Unlike a repair that ends non-zero, one that runs out of time stops the update: neither
  // apt-get command is recorded.
  EXPECT_EQ(err.Err.message(), "cannot fix dpkg: dpkg: timed out after 300 ms");
  EXPECT_EQ(tools_.Events(), (std::vector<std::string>{"dpkg -l", "dpkg --configure -a"}));
}

TEST_F(UpdaterTest, AFailedRefreshCarriesItsOutputAndNeverInstalls) {
  tools_.Set("apt-get-update.out", "Err:1 http://pkg.example:8000/armhf cecert InRelease\n");
  tools_.Set("apt-get-update.err", "E: Failed to fetch InRelease\n");
  tools_.Set("apt-get-update.exit", "100");
  auto err = updateError(run());
  EXPECT_EQ(err.Err.message(), "cannot update repository cache (apt-get update): exit status 100");
  // Standard output and error arrive as one text. There is no leading blank, as that is added only
  // when the refresh succeeds.
  EXPECT_EQ(err.Trace,
            "Err:1 http://pkg.example:8000/armhf cecert InRelease\n"
            "E: Failed to fetch InRelease\n");
  EXPECT_EQ(tools_.Events(), (std::vector<std::string>{"dpkg -l", "apt-get update"}));
}

TEST_F(UpdaterTest, AFailedInstallCarriesItsOwnOutput) {
  // This output must not show up in the expected trace below, which holds only what the install
  // printed.
  tools_.Set("apt-get-update.out", "Hit:1 cecert\n");
  tools_.Set("apt-get-install.out", "Unpacking zorian (1.5.0) ...\n");
  tools_.Set("apt-get-install.err", "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
  tools_.Set("apt-get-install.exit", "100");
  auto err = updateError(run());
  EXPECT_EQ(err.Err.message(),
            "cannot update zorian package (apt-get install zorian): exit status 100");
  EXPECT_EQ(err.Trace,
            "Unpacking zorian (1.5.0) ...\n"
            "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
}

TEST_F(UpdaterTest, AnInstallThatOverstaysFails) {
  // Only the install limit is shortened, so the listing and the refresh run under their usual
  // limits and the failure can come only from the last step.
  settings_.limits.install = std::chrono::milliseconds(300);
  tools_.Set("apt-get-install.sleep", "20");
  auto err = updateError(run());
  EXPECT_EQ(err.Err.message(),
            "cannot update zorian package (apt-get install zorian): apt-get: timed out after 300 "
            "ms");
}

// The tests run as root: a package tool that is not the fake must fail to
// start, never reach the machine's own.
TEST_F(UpdaterTest, AMissingPackageToolFailsToStart) {
  // The listing doesn't need apt-get, so the refresh is the first step to notice. Its trace is
  // empty because a command that never started has no output.
  tools_.Remove("apt-get");
  auto err = updateError(run());
  EXPECT_EQ(err.Err.message(),
            "cannot update repository cache (apt-get update): exec: \"apt-get\": No such file or "
            "directory");
  EXPECT_EQ(err.Trace, "");
}

}  // namespace
}  // namespace zorian::updater
