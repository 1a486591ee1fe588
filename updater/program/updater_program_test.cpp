/*
 * Runs the whole updater program in the test process, with recording package tools and a fake
 * system log in place of the machine's own, and checks the exit status, the standard error text,
 * the log messages and the commands run. The fixture keeps the log and the source list in the
 * tools' directory; run() calls the program and logged() takes the log's datagrams apart. A test
 * sets the output or exit status of a package command before it calls run().
 */
#include "updater/program/updater_program.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "test/fakes/syslog/fake_syslog.h"
#include "updater/program/command_line.h"
#include "test/fakes/packagetools/recording_package_tools.h"

namespace zorian::updater {
namespace {

namespace fs = std::filesystem;
using zorian::testing::ReadText;
using zorian::testing::RecordingPackageTools;

// One system-log datagram taken apart.
struct LogLine {
  int priority = -1;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// GoogleTest uses this to print a mismatch; PrintToString shows line breaks as escapes, so
// messages of several lines stay readable.
std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << "<" << l.priority << "> " << ::testing::PrintToString(l.message);
}

class UpdaterProgramTest : public ::testing::Test {
 protected:
  UpdaterProgramTest() : log_((tools_.dir() / "log").string()) {
    settings_.syslogSocket = log_.path();
    settings_.effectiveUser = 0;
    settings_.updater.sourceListPath = (tools_.dir() / "zorian.list").string();
    settings_.updater.packageServer = "pkg.example";
  }

  int run(const std::vector<std::string>& args) {
    std::ostringstream errors;
    int status = RunUpdaterProgram(args, settings_, errors);
    errors_ = errors.str();
    return status;
  }

  // What reached the system log, checked for the tag, facility kern and this
  // process's id.
  std::vector<LogLine> logged() {
    // The message part is [\s\S]* because a dot does not match line breaks, and a logged trace may
    // have several lines.
    static const std::regex form(
        R"(<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d zorian-updater\[(\d+)\]: ([\s\S]*))");
    std::vector<LogLine> out;
    for (const auto& datagram : log_.Received()) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(datagram, m, form)) << datagram;
      // The check above has already failed the test; without this the empty groups would go to
      // stoi, which throws.
      if (m.empty()) continue;
      EXPECT_EQ(m[2].str(), std::to_string(::getpid()));
      out.push_back({std::stoi(m[1].str()), m[3].str()});
    }
    return out;
  }

  // A syslog priority is facility * 8 + severity, so with kern as 0 it equals the severity: 0 * 8
  // + 6 = 6.
  static constexpr int kInfo = 6;  // facility kern (0), severity info
  static constexpr int kErr = 3;   // facility kern (0), severity err

  // tools_ must stay declared before log_, whose path is built from tools_.dir() during
  // construction.
  RecordingPackageTools tools_;
  zorian::testing::FakeSyslog log_;
  ProgramSettings settings_;
  std::string errors_;
};

TEST_F(UpdaterProgramTest, ANonRootUserIsRefusedBeforeTheCommandLineIsRead) {
  settings_.effectiveUser = 1000;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"update", "-r", "cecert"}, {"update"}, {"bogus"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Even "bogus" gives the root message and no usage text, which shows the order of the checks.
    EXPECT_EQ(run(args), 255);
    EXPECT_EQ(errors_, "Must be run as root!\n");
  }
  EXPECT_TRUE(tools_.Events().empty());
  EXPECT_FALSE(fs::exists(settings_.updater.sourceListPath));
  EXPECT_TRUE(logged().empty());
}

TEST_F(UpdaterProgramTest, ACommandLineThatDoesNotParsePrintsTheUsageAndEndsWell) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "[sub]Command required"},
      {{"update"}, "[-r|--repo] is required"},
      {{"update", "-r"}, "not enough arguments for -r|--repo"},
      {{"update", "-r", "weekly"},
       "bad value for [-r|--repo]. Allowed values are [release develop nightly staging cecert]"},
      {{"update", "--repo", "cecert", "now", "please"}, "unknown arguments now please"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(errors_, "error parsing arguments: " + c.error + "\n" + UsageText() + "\n");
  }
  EXPECT_NE(UsageText().find("Updates zoRIAN firmware"), std::string::npos);
  EXPECT_NE(UsageText().find("update zoRIAN"), std::string::npos);
  EXPECT_TRUE(tools_.Events().empty());
  EXPECT_FALSE(fs::exists(settings_.updater.sourceListPath));
  EXPECT_TRUE(logged().empty());
}

TEST_F(UpdaterProgramTest, ASuccessfulUpdateLogsItsTraceAndPrintsNothing) {
  tools_.Set("apt-get-update.out", "Hit:1 cecert InRelease\n");
  tools_.Set("apt-get-update.err", "W: an update warning\n");
  tools_.Set("apt-get-install.out", "zorian is already the newest version (1.5.0).\n");
  EXPECT_EQ(run({"update", "-r", "cecert"}), 0);
  EXPECT_EQ(errors_, "");
  EXPECT_EQ(tools_.Events(), (std::vector<std::string>{"dpkg -l", "apt-get update",
                                                       "apt-get --yes install zorian"}));
  EXPECT_EQ(ReadText(settings_.updater.sourceListPath),
            "deb http://pkg.example:8000/armhf/ cecert main\n");
  // Each command's part of the trace starts with a space, and the first shows standard output
  // before the error stream. Both parts go out as a single log message.
  EXPECT_EQ(logged(), (std::vector<LogLine>{{kInfo,
                                             " Hit:1 cecert InRelease\nW: an update warning\n"
                                             " zorian is already the newest version (1.5.0).\n"}}));
}

TEST_F(UpdaterProgramTest, HalfDonePackagesAreRepairedFirst) {
  // In dpkg's list "iF" marks a package that is unpacked but only half configured; it makes the
  // updater run dpkg --configure -a before apt-get.
  tools_.Set("dpkg-list.out", std::string(zorian::testing::kCleanPackageList) +
                                  "iF  zorian         1.5.0        armhf        zoRIAN gateway\n");
  EXPECT_EQ(run({"update", "--repo=cecert"}), 0);
  EXPECT_EQ(tools_.Events(),
            (std::vector<std::string>{"dpkg -l", "dpkg --configure -a", "apt-get update",
                                      "apt-get --yes install zorian"}));
}

TEST_F(UpdaterProgramTest, EachChannelWritesItsOwnLine) {
  for (const auto repo : kRepos) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(run({"update", "-r", std::string(repo)}), 0);
    // The same file is used for every channel, so an exact match shows that a run replaces the
    // former line and does not add to it.
    EXPECT_EQ(ReadText(settings_.updater.sourceListPath),
              "deb http://pkg.example:8000/armhf/ " + std::string(repo) + " main\n");
  }
}

TEST_F(UpdaterProgramTest, AFailedRefreshIsPrintedLoggedAndNeverInstalls) {
  tools_.Set("apt-get-update.out", "Err:1 http://pkg.example:8000/armhf cecert InRelease\n");
  tools_.Set("apt-get-update.err", "E: Failed to fetch\n");
  tools_.Set("apt-get-update.exit", "100");
  EXPECT_EQ(run({"update", "-r", "cecert"}), 254);
  const std::string message = "cannot update repository cache (apt-get update): exit status 100";
  const std::string output =
      "Err:1 http://pkg.example:8000/armhf cecert InRelease\nE: Failed to fetch\n";
  // The output already ends with a line break and the program adds one, hence the empty line at
  // the end.
  EXPECT_EQ(errors_, message + "\n" + output + "\n");
  EXPECT_EQ(logged(), (std::vector<LogLine>{{kErr, message}, {kErr, output}}));
  EXPECT_EQ(tools_.Events(), (std::vector<std::string>{"dpkg -l", "apt-get update"}));
}

TEST_F(UpdaterProgramTest, AFailureBeforeThePackageCommandsHasAnEmptyTrace) {
  // The missing parent directory makes opening the list fail, and the empty event list below shows
  // that this happens before dpkg is asked.
  settings_.updater.sourceListPath = (tools_.dir() / "missing" / "zorian.list").string();
  EXPECT_EQ(run({"update", "-r", "cecert"}), 254);
  const std::string message = "cannot open sources.list file: open " +
                              settings_.updater.sourceListPath + ": No such file or directory";
  EXPECT_EQ(errors_, message + "\n\n");
  // The empty trace is still logged as a message of its own, and printed as an empty line.
  EXPECT_EQ(logged(), (std::vector<LogLine>{{kErr, message}, {kErr, ""}}));
  EXPECT_TRUE(tools_.Events().empty());
}

TEST_F(UpdaterProgramTest, AMissingSystemLogEndsTheRunFirst) {
  log_.Stop();
  // Both users get the same end: the log is connected before the user is checked, so a non-root
  // user gets no root message here.
  for (uid_t user : {0u, 1000u}) {
    SCOPED_TRACE(user);
    settings_.effectiveUser = user;
    EXPECT_EQ(run({"update", "-r", "cecert"}), 253);
    EXPECT_NE(errors_.find(settings_.syslogSocket), std::string::npos) << errors_;
    EXPECT_TRUE(errors_.ends_with("\n")) << errors_;
    EXPECT_EQ(errors_.find("Must be run as root!"), std::string::npos) << errors_;
  }
  EXPECT_TRUE(tools_.Events().empty());
  EXPECT_FALSE(fs::exists(settings_.updater.sourceListPath));
}

}  // namespace
}  // namespace zorian::updater
