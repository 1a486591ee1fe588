/*
 * Runs ServiceControl against a scratch directory tree with shell scripts in place of the system
 * tools. The fixture writes the scripts and their canned answers, control() builds the object
 * under test on those paths, and calls() returns what the fake systemctl was asked. The answers
 * live in files that are read at each call, so a test can change the machine's state between two
 * commands on the same object.
 */
#include "core/pkg/process/service_control.h"
#include "core/pkg/utils/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zorian {
namespace {
namespace fs = std::filesystem;

// The stream is a temporary, so the file is written and closed by the end of that statement,
// before the mode changes and before anything runs it.
void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// A scratch machine: fake `id` and `systemctl` in the runner's tool root,
// recording what they are asked (any other tool fails to start); the systemd
// marker directory and unit directory in a temporary tree.
class ServiceControlTest : public ::testing::Test {
 protected:
  // Process id and test name keep tests that run at the same time in separate trees. The runner's
  // root is built from root_, so root_ must stay declared before runner_.
  ServiceControlTest()
      : root_(fs::temp_directory_path() /
              ("zorian-svc-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        runner_((root_ / "tools").string()) {}

  // Clears leftovers of an earlier run, then sets the defaults: group id 0 and an inactive
  // service. Tests change only what they need.
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(root_ / "tools/bin");
    fs::create_directories(root_ / "tools/usr/bin");
    fs::create_directories(root_ / "run/systemd/system");
    fs::create_directories(root_ / "units");
    setGid("0");
    setSystemctlStatus(3, "   Active: inactive (dead)");
    // Every call appends its arguments to the calls file. For status it also prints status.out and
    // exits with the code in status.rc; other subcommands succeed without changing that state.
    writeScript(root_ / "tools/bin/systemctl", "echo \"$@\" >> " + (root_ / "calls").string() +
                                                   "\n"
                                                   "if [ \"$1\" = status ]; then cat " +
                                                   (root_ / "status.out").string() +
                                                   "; exit $(cat " +
                                                   (root_ / "status.rc").string() + "); fi\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Rewrites the fake id script. This affects objects already built, because privileges are
  // checked at each command.
  void setGid(const std::string& gid) {
    writeScript(root_ / "tools/usr/bin/id", "echo " + gid + "\n");
  }
  // The exit code counts as much as the text: output is searched for "Active: active" only when
  // the code is 0.
  void setSystemctlStatus(int rc, const std::string& out) {
    std::ofstream(root_ / "status.rc") << rc;
    std::ofstream(root_ / "status.out") << out << "\n";
  }
  // A fixed executable keeps the rendered unit independent of the PATH of the machine running the
  // tests. The unit directory gets its trailing slash here because UnitPath adds none.
  ServiceControl control() {
    ServicePaths paths;
    paths.systemdRunDir = (root_ / "run/systemd/system").string();
    paths.systemdUnitDir = (root_ / "units").string() + "/";
    paths.executable = "/usr/local/bin/zorian/zorian-api-com";
    return ServiceControl(
        {.name = "zorian-api-com",
         .description = "zoRIAN API module for low-level cross-module interaction",
         .unitTemplate = kDefaultUnitTemplate},
        paths, runner_);
  }
  // The file does not exist until systemctl is first called; that reads as an empty string.
  std::string calls() { return utils::ReadFile(root_ / "calls").value_or(""); }

  fs::path root_;
  ProcessRunnerImpl runner_;
};

TEST_F(ServiceControlTest, UnknownWordGivesUsage) {
  auto svc = control();
  EXPECT_EQ(svc.Command("restart").value(),
            "Usage: zorian-api-com install | remove | start | stop | status\n");
  // An unknown word must return before any systemctl call.
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceControlTest, InstallWritesTheUnitAndEnablesIt) {
  auto svc = control();
  ASSERT_EQ(svc.initSystem(), InitSystem::Systemd);
  mode_t old = umask(022);
  auto text = svc.Command("install");
  // The mask belongs to the whole process, so it is restored before the first assertion that could
  // leave the test.
  umask(old);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "Install zoRIAN API module for low-level cross-module interaction:\t\t\t\t\t[  "
            "\033[32mOK\033[0m  ]");
  fs::path unit = root_ / "units/zorian-api-com.service";
  // With no dependencies or arguments given, "Requires=" and "After=" stay bare and ExecStart ends
  // in a blank.
  EXPECT_EQ(
      utils::ReadFile(unit).value_or(""),
      "\n[Unit]\nDescription=zoRIAN API module for low-level cross-module "
      "interaction\nRequires=\nAfter=\n\n"
      "[Service]\nPIDFile=/run/zorian-api-com.pid\nExecStartPre=/bin/rm -f "
      "/run/zorian-api-com.pid\n"
      "ExecStart=/usr/local/bin/zorian/zorian-api-com \nRestart=on-failure\nKillMode=process\n"
      "StandardOutput=null\nStandardError=null\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // The exact comparison also fixes the order, reload before enable.
  EXPECT_EQ(calls(), "daemon-reload\nenable zorian-api-com.service\n");

  auto again = svc.Command("install");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Service has already been installed");
}

// A unit file is readable by everyone and writable by root only, whatever
// file-creation mask the installing shell has.
TEST_F(ServiceControlTest, UnitFileIsReadableByAllWhateverTheUmask) {
  const fs::perms want = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  // A mask applied to mode 0644 would show here: 0077 would leave 0600, and 0277 would leave 0400.
  for (mode_t mask : {0000, 0002, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    fs::path unit = root_ / "units/zorian-api-com.service";
    // Without this, the second round would be refused as already installed.
    fs::remove(unit);
    auto svc = control();
    mode_t old = umask(mask);
    auto text = svc.Install();
    umask(old);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all, want);
    EXPECT_EQ(utils::ReadFile(unit).value_or(""), svc.RenderUnit());
  }
}

TEST_F(ServiceControlTest, PrivilegeCheckComesFirst) {
  setGid("1000");
  auto svc = control();
  auto r = svc.Command("install");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "You must have root user privileges. Possibly using 'sudo' command should help");
  // The refusal must come before the unit file is written.
  EXPECT_FALSE(fs::exists(root_ / "units/zorian-api-com.service"));
  // strtol stops at the first letter, so the text is not taken for group 0.
  setGid("not-a-number");
  EXPECT_EQ(svc.Command("status").error().message(), "Unsupported system");
}

// One sequence in which each step relies on the state left by the one before. Starting or stopping
// does not change the fake's answer; only setSystemctlStatus does.
TEST_F(ServiceControlTest, StatusStartStopRemoveTable) {
  auto svc = control();
  EXPECT_EQ(svc.Command("status").error().message(), "Service is not installed");
  EXPECT_EQ(svc.Command("start").error().message(), "Service is not installed");
  EXPECT_EQ(svc.Command("remove").error().message(), "Service is not installed");
  ASSERT_TRUE(svc.Install());

  // The default exit code 3 makes the service count as stopped, which is a value and not an error.
  EXPECT_EQ(svc.Command("status").value(), "Service is stopped");
  EXPECT_EQ(svc.Command("stop").error().message(), "Service has already been stopped");
  EXPECT_TRUE(svc.Command("start"));

  setSystemctlStatus(0, "   Active: active (running)\n Main PID: 4242 (zorian-api-com)");
  EXPECT_EQ(svc.Command("status").value(), "Service (pid  4242) is running...");
  EXPECT_EQ(svc.Command("start").error().message(), "Service is already running");
  // Active without a pid line selects the text that has no number.
  setSystemctlStatus(0, "   Active: active (running)");
  EXPECT_EQ(svc.Command("status").value(), "Service is running...");
  // Stop is accepted because the fake still reports the service as active.
  EXPECT_EQ(svc.Command("stop").value(),
            "Stopping zoRIAN API module for low-level cross-module interaction:\t\t\t\t\t[  "
            "\033[32mOK\033[0m  ]");

  EXPECT_TRUE(svc.Command("remove"));
  EXPECT_FALSE(fs::exists(root_ / "units/zorian-api-com.service"));
  // These searches check that each call was made, not the order of the calls.
  std::string log = calls();
  EXPECT_NE(log.find("start zorian-api-com.service\n"), std::string::npos);
  EXPECT_NE(log.find("stop zorian-api-com.service\n"), std::string::npos);
  EXPECT_NE(log.find("disable zorian-api-com.service\n"), std::string::npos);
}

// The script fails on daemon-reload, the first call after the unit is written. The error carries
// the exit status and not the tool's own "boom", and the written file is not taken back.
TEST_F(ServiceControlTest, FailingSystemctlFailsTheCommandAndKeepsTheUnit) {
  writeScript(root_ / "tools/bin/systemctl", "echo boom >&2; exit 1\n");
  auto svc = control();
  auto r = svc.Install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
  EXPECT_TRUE(fs::exists(root_ / "units/zorian-api-com.service"));
}

// With the marker directory gone, detection goes on to initctl, whose path control() leaves at the
// default. The expected result therefore assumes a host without /sbin/initctl.
TEST_F(ServiceControlTest, WithoutSystemdFallsBackToSystemV) {
  fs::remove_all(root_ / "run/systemd");
  auto svc = control();
  EXPECT_EQ(svc.initSystem(), InitSystem::SystemV);
}

TEST_F(ServiceControlTest, AChosenInitSystemHoldsWhateverTheMachineHas) {
  fs::remove_all(root_ / "run/systemd");
  ServicePaths paths;
  paths.systemdRunDir = (root_ / "run/systemd/system").string();
  paths.systemdUnitDir = (root_ / "units").string() + "/";
  paths.executable = "/usr/bin/x";
  // The marker directory is missing, so detection alone would not give Systemd; the preset value
  // has to win.
  paths.initSystem = InitSystem::Systemd;
  // A template may leave out placeholders; those it lacks are simply not replaced.
  ServiceControl svc({.name = "x", .description = "d", .unitTemplate = "ExecStart={{.Path}}\n"},
                     paths, runner_);
  EXPECT_EQ(svc.initSystem(), InitSystem::Systemd);
  EXPECT_EQ(svc.UnitPath(), (root_ / "units/x.service").string());
  EXPECT_EQ(svc.RenderUnit(), "ExecStart=/usr/bin/x\n");
}

}  // namespace
}  // namespace zorian
