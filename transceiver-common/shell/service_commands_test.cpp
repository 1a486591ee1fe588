/*
 * Drives the service commands, and the daemon's entry function, with real processes in a scratch
 * directory tree. The fixture installs shell scripts as `id` and `systemctl`: SetGid rewrites the
 * first, SetStatus the files that the second answers from. Each run of the `systemctl` script adds
 * its arguments to `calls`. A test sets up the machine, runs a command word and compares the text,
 * the unit files or the recorded calls. Rows of a table share one fixture, so each row first
 * clears what the one before could have left.
 */
#include "transceiver-common/shell/service_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "transceiver-common/shell/daemon_shell.h"
#include "test/support/captured_log.h"
#include "core/pkg/utils/files.h"

namespace zorian::transceiver {
namespace {
namespace fs = std::filesystem;

// The tail of a success line: tabs, then OK in green, switched on by escape code 32 and off by 0.
const std::string kOk = "\t\t\t\t\t[  \033[32mOK\033[0m  ]";

// A file that cannot be read gives an empty string, so Calls() is empty when `systemctl` was not
// run.
std::string ReadFile(const fs::path& p) { return utils::ReadFile(p.string()).value_or(""); }

void WriteScript(const fs::path& p, const std::string& body) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script can be run.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// A scratch machine: recording `id` and `systemctl` in the runner's tool
// root (nothing else can be started), the systemd marker and unit
// directories in a temporary tree.
class ServiceCommandsTest : public ::testing::Test {
 protected:
  // Process ID and test name in the path keep tests that run side by side out of each other's
  // tree. The runner is built from root_, so root_ has to stay declared before it.
  ServiceCommandsTest()
      : root_(fs::temp_directory_path() /
              ("zorian-tsvc-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        runner_((root_ / "tools").string()) {}

  void SetUp() override {
    // A tree left by an earlier process with the same ID would add its calls and units to this
    // test.
    fs::remove_all(root_);
    fs::create_directories(root_ / "tools/bin");
    fs::create_directories(root_ / "tools/usr/bin");
    fs::create_directories(root_ / "run/systemd/system");
    fs::create_directories(root_ / "units");
    // The default machine has a root user and a stopped service; 3 is the exit status systemctl
    // gives for a unit that is not running.
    SetGid("0");
    SetStatus(3, "   Active: inactive (dead)");
    // The script logs every call on a line of its own. For `status` it also prints status.out and
    // exits with the number in status.rc, both read at run time, so SetStatus can change the
    // answer later. Other verbs skip the branch and exit with 0.
    WriteScript(root_ / "tools/bin/systemctl",
                "echo \"$@\" >> " + (root_ / "calls").string() +
                    "\nif [ \"$1\" = status ]; then cat " + (root_ / "status.out").string() +
                    "; exit $(cat " + (root_ / "status.rc").string() + "); fi\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void SetGid(const std::string& gid) {
    // The text is echoed unchecked, so a test can also pass something that is no number, such as
    // "x".
    WriteScript(root_ / "tools/usr/bin/id", "echo " + gid + "\n");
  }
  void SetStatus(int rc, const std::string& out) {
    std::ofstream(root_ / "status.rc") << rc;
    std::ofstream(root_ / "status.out") << out << "\n";
  }
  ServicePaths Paths(bool systemd = true) {
    ServicePaths paths;
    // SetUp does not create run/none, so Paths(false) describes a machine without the systemd
    // marker.
    paths.systemdRunDir = (root_ / (systemd ? "run/systemd/system" : "run/none")).string();
    paths.initctl = (root_ / "sbin/initctl").string();
    // The three kinds of service file share one directory, so emptying it uninstalls whatever was
    // there.
    paths.systemdUnitDir = (root_ / "units").string() + "/";
    paths.upstartJobDir = (root_ / "units").string() + "/";
    paths.sysvScriptDir = (root_ / "units").string() + "/";
    // This path is expected again in the unit's ExecStart line.
    paths.executable = "/usr/local/bin/zorian/zorian-transceiver-rs485";
    return paths;
  }
  std::string Calls() { return ReadFile(root_ / "calls"); }

  // Declared first, so it captures from before the runner is built until after the runner is gone.
  zorian::testing::CapturedLog log_;
  fs::path root_;
  ProcessRunnerImpl runner_;
};

TEST_F(ServiceCommandsTest, InstallWritesTheUnitByteForByte) {
  auto control = ConfigureDaemon(RS485Profile(), Paths(), runner_);
  ASSERT_TRUE(control.has_value());
  auto text = ProcessCommand("install", **control);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            "Install RS485 zorian transceiver - provides communication via RS485 protocols "
            "(Raw/ModbusRTU):" +
                kOk);
  // The comparison is exact: the leading empty line, the empty Requires and After, and the blank
  // after the ExecStart path all count.
  const std::string unit =
      "\n"
      "[Unit]\n"
      "Description=RS485 zorian transceiver - provides communication via RS485 protocols "
      "(Raw/ModbusRTU)\n"
      "Requires=\n"
      "After=\n"
      "\n"
      "[Service]\n"
      "PIDFile=/run/zorian-transceiver-rs485.pid\n"
      "ExecStartPre=/bin/rm -f /run/zorian-transceiver-rs485.pid\n"
      "ExecStart=/usr/local/bin/zorian/zorian-transceiver-rs485 \n"
      "Restart=on-failure\n"
      "KillMode=process\n"
      "StandardOutput=null\n"
      "StandardError=null\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  fs::path file = root_ / "units/zorian-transceiver-rs485.service";
  EXPECT_EQ(ReadFile(file), unit);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions: the owner may write,
  // everyone may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The order counts: systemd has to read the new unit before it is enabled.
  EXPECT_EQ(Calls(), "daemon-reload\nenable zorian-transceiver-rs485.service\n");
}

// Words are matched exactly, so "Install" gives the usage line. A group ID of 1000 is refused for
// lacking root, while "x" is an unsupported system. Start and stop ask for the status first: on an
// inactive unit start goes on to a second call, and stop fails after the first.
TEST_F(ServiceCommandsTest, CommandTable) {
  struct Case {
    const DaemonProfile* profile;
    std::string word;
    bool installed;
    std::string gid;
    std::string statusOut;
    int statusRc;
    // A non-empty wantError selects the failure branch, and wantText is then not compared.
    std::string wantText;   // on success
    std::string wantError;  // on failure
    std::string wantCalls;
  } cases[] = {
      {&RS485Profile(), "Install", false, "0", "", 3,
       "Usage: zorian-transceiver-rs485 install | remove | start | stop | status\n", "", ""},
      {&DALIProfile(), "restart", false, "0", "", 3,
       "Usage: zorian-transceiver-dali install | remove | start | stop | status\n", "", ""},
      {&TCPProfile(), "", false, "0", "", 3,
       "Usage: zorian-transceiver-tcp install | remove | start | stop | status\n", "", ""},
      {&RS485Profile(), "status", false, "0", "", 3, "", "Service is not installed", ""},
      {&RS485Profile(), "install", false, "1000", "", 3, "",
       "You must have root user privileges. Possibly using 'sudo' command should help", ""},
      {&RS485Profile(), "install", false, "x", "", 3, "", "Unsupported system", ""},
      {&RS485Profile(), "install", true, "0", "", 3, "", "Service has already been installed", ""},
      {&TCPProfile(), "status", true, "0", "   Active: active (running)\n Main PID: 4242 (x)", 0,
       "Service (pid  4242) is running...", "", "status zorian-transceiver-tcp.service\n"},
      {&DALIProfile(), "status", true, "0", "   Active: inactive (dead)", 3, "Service is stopped",
       "", "status zorian-transceiver-dali.service\n"},
      {&DALIProfile(), "start", true, "0", "   Active: inactive (dead)", 3,
       "Starting DALI zorian transceiver - provides communication with DALI devices:" + kOk, "",
       "status zorian-transceiver-dali.service\nstart zorian-transceiver-dali.service\n"},
      {&DALIProfile(), "stop", true, "0", "   Active: inactive (dead)", 3, "",
       "Service has already been stopped", "status zorian-transceiver-dali.service\n"},
      {&RS485Profile(), "remove", true, "0", "", 3,
       "Removing RS485 zorian transceiver - provides communication via RS485 protocols "
       "(Raw/ModbusRTU):" +
           kOk,
       "", "disable zorian-transceiver-rs485.service\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile->name + " " + c.word);
    // Removing a file that does not exist is no error, so the first row passes here too.
    fs::remove(root_ / "calls");
    for (auto& entry : fs::directory_iterator(root_ / "units")) fs::remove(entry.path());
    // The file's presence is what marks the service as installed; these rows do not need real unit
    // text in it.
    if (c.installed) std::ofstream(root_ / "units" / (c.profile->name + ".service")) << "x";
    SetGid(c.gid);
    SetStatus(c.statusRc, c.statusOut);
    auto control = ConfigureDaemon(*c.profile, Paths(), runner_);
    ASSERT_TRUE(control.has_value());
    auto text = ProcessCommand(c.word, **control);
    if (c.wantError.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().message();
      EXPECT_EQ(*text, c.wantText);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message(), c.wantError);
    }
    // Checked after failures too: an install refused for its group ID must not have called
    // `systemctl` at all.
    EXPECT_EQ(Calls(), c.wantCalls);
  }
}

TEST_F(ServiceCommandsTest, WithoutSystemdEachDaemonLogsItsOwnLine) {
  struct Case {
    const DaemonProfile* profile;
    bool initctl;
    std::string want;
  } cases[] = {
      {&RS485Profile(), false, "SystemV daemonization not supported"},
      {&RS485Profile(), true, "upstart daemonization not supported"},
      {&DALIProfile(), false, "SystemV daemonization not supported"},
      {&TCPProfile(), false, "systemv deamonization not fully supported"},
      {&TCPProfile(), true, "upstart deamonization not fully supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile->name + " " + c.want);
    // Drops the initctl of an earlier row, so this row's flag alone decides whether it exists.
    fs::remove_all(root_ / "sbin");
    if (c.initctl) {
      fs::create_directories(root_ / "sbin");
      // An empty file will do, as its presence is enough to select the upstart line.
      std::ofstream(root_ / "sbin/initctl") << "";
    }
    // The log runs on through all rows and two of them expect the same SystemV text, so the test
    // looks for one more line, not for the first.
    int before = log_.Count(c.want);
    ASSERT_TRUE(ConfigureDaemon(*c.profile, Paths(false), runner_).has_value());
    EXPECT_EQ(log_.Count(c.want), before + 1) << log_.Text();
  }
}

// The entry function adds a newline to the text: the usage line ends in one already, so two are
// expected. A failure gives status 1, prints nothing and is logged with "main: " in front. Words
// after the first are ignored, as "status extra words" shows.
TEST_F(ServiceCommandsTest, EntryFunctionExitStatusAndOutput) {
  struct Case {
    std::vector<std::string> args;
    bool installed;
    int wantStatus;
    std::string wantPrinted;
    std::string wantLogged;
  } cases[] = {
      {{"Install"},
       false,
       0,
       "Usage: zorian-transceiver-rs485 install | remove | start | stop | status\n\n",
       ""},
      {{"status"}, false, 1, "", "main: Service is not installed"},
      {{"status", "extra", "words"}, true, 0, "Service is stopped\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    for (auto& entry : fs::directory_iterator(root_ / "units")) fs::remove(entry.path());
    if (c.installed) std::ofstream(root_ / "units/zorian-transceiver-rs485.service") << "x";
    std::string printed;
    EntryEnvironment environment{.servicePaths = Paths(),
                                 .runner = &runner_,
                                 .print = [&](const std::string& text) { printed += text; }};
    // The entry function needs an assembly, but a command word should not reach it; Build and
    // Start fail if it does.
    struct NoAssembly : DaemonAssembly {
      Status Build(ShellContext&) override { return fail("not expected"); }
      Status Start() override { return fail("not expected"); }
      void Stop() override {}
      void Teardown() override {}
    } assembly;
    daemon::SignalQueue signals;
    EXPECT_EQ(TransceiverMain(RS485Profile(), c.args, assembly, environment, signals),
              c.wantStatus);
    EXPECT_EQ(printed, c.wantPrinted);
    // An empty wantLogged makes no statement about the log.
    if (!c.wantLogged.empty()) {
      EXPECT_TRUE(log_.Count(c.wantLogged) > 0) << log_.Text();
    }
  }
}

}  // namespace
}  // namespace zorian::transceiver
