/*
 * Drives DaemonRunner and RunServiceCommand against shell scripts that stand in for `id` and
 * `systemctl`. The scripts append each call to a file and answer from files that a test prepares
 * through Machine, so a test can check the printed text, the exit status and the exact order of
 * tool calls. One table covers the refusals and outcomes of the actions; the tests after it look
 * at the unit file that Install writes and Remove deletes.
 */
#include "display/service/daemon_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/pkg/utils/files.h"

namespace zorian::display {
namespace {
namespace fs = std::filesystem;

// The whole rendered unit, compared byte for byte: Requires= and After= are empty, and the space
// after the program stays because there are no arguments.
const char* const kExpectedUnit =
    "[Unit]\n"
    "Description=Provides support for OLED display and menu\n"
    "Requires=\n"
    "After=\n"
    "\n"
    "[Service]\n"
    "PIDFile=/run/zorian-display.pid\n"
    "ExecStartPre=/bin/rm -f /run/zorian-display.pid\n"
    "ExecStart=/usr/local/bin/zorian/zorian-display \n"
    "Restart=on-failure\n"
    "KillMode=process\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// A scratch machine: recording fakes of `id` and `systemctl` in the runner's
// tool root (nothing else can start), and a unit directory of its own.
// systemctl's answers per verb are files: <verb>.exit, <verb>.out.
class Machine {
 public:
  // The process id and the test name keep test programs running side by side out of each other's
  // directories.
  Machine()
      : root_(fs::temp_directory_path() /
              ("zorian-display-svc-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        runner_((root_ / "tools").string()) {
    // The table test builds a Machine per case under the same name, so whatever an earlier one
    // left behind must go first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "tools/usr/bin");
    fs::create_directories(root_ / "units");
    SetGid("0");
    // The default is a stopped service; status 3 is what systemctl gives for one.
    Answer("status", 3, "   Active: inactive (dead)\n");
    const std::string r = root_.string();
    // The call is logged before the answer is given, so Calls() shows the arguments too.
    script("id", "echo \"id $*\" >> " + r + "/calls\ncat " + r + "/gid\n");
    // $1 is the verb. Its .out file is printed if there is one, then its .exit file sets the
    // status; a verb without files, such as daemon-reload, prints nothing and exits with 0.
    script("systemctl", "echo \"systemctl $*\" >> " + r +
                            "/calls\n"
                            "[ -f " +
                            r + "/$1.out ] && cat " + r +
                            "/$1.out\n"
                            "[ -f " +
                            r + "/$1.exit ] && exit $(cat " + r +
                            "/$1.exit)\n"
                            "exit 0\n");
  }
  ~Machine() { fs::remove_all(root_); }

  // Ends in a line break as the real `id` does, so privileged() has to strip it.
  void SetGid(const std::string& gid) { std::ofstream(root_ / "gid") << gid << "\n"; }
  void Answer(const std::string& verb, int exit, const std::string& out) {
    std::ofstream(root_ / (verb + ".exit")) << exit;
    std::ofstream(root_ / (verb + ".out")) << out;
  }
  void Running() { Answer("status", 0, "   Active: active (running) since Fri\n"); }
  // Only the file's presence matters to the checks; its content is never a valid unit.
  void Installed() { std::ofstream(unitFile()) << "old unit\n"; }
  void RemoveTool(const std::string& name) { fs::remove(root_ / "tools/usr/bin" / name); }
  // No tool run means no calls file, which reads as an empty string.
  std::string Calls() const { return utils::ReadFile((root_ / "calls").string()).value_or(""); }
  fs::path unitFile() const { return root_ / "units/zorian-display.service"; }

  // The DaemonRunner keeps references to runner_ and `out`, so both must outlive it.
  DaemonRunner Runner(std::ostream& out) {
    return DaemonRunner(runner_, out,
                        {.unitDir = (root_ / "units").string() + "/",
                         .executable = "/usr/local/bin/zorian/zorian-display"});
  }

 private:
  void script(const std::string& name, const std::string& body) {
    auto path = root_ / "tools/usr/bin" / name;
    // The first line and the execute permission set below let the script be started like a
    // program.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  // Declared before runner_, whose initializer uses it.
  fs::path root_;
  ProcessRunnerImpl runner_;
};

TEST(DaemonRunnerTest, ServiceActions) {
  // The state of the machine before the command runs; the switch below puts it in place.
  enum Setup { Stopped, Running, NotInstalled, RunningStopFails, NotRoot, NoIdTool };
  struct Case {
    const char* name;
    const char* word;
    Setup setup;
    // Tool output keeps its own line break and the command line adds another, hence the double
    // ones in the table.
    const char* printed;  // what the command line prints
    int exit;
    const char* calls;  // the tools run, in order
  } cases[] = {
      {"start", "start", Stopped, "4\n", 0,
       "id -g\nsystemctl status zorian-display.service\nsystemctl start zorian-display.service\n"},
      {"start running", "start", Running, "Service already running\n", 255,
       "id -g\nsystemctl status zorian-display.service\n"},
      {"start not installed", "start", NotInstalled, "Service not installed\n", 255, "id -g\n"},
      {"stop", "stop", Running, "stop output\n\n", 0,
       "id -g\nsystemctl status zorian-display.service\nsystemctl stop zorian-display.service\n"},
      {"stop stopped", "stop", Stopped, "Service already stopped\n", 255,
       "id -g\nsystemctl status zorian-display.service\n"},
      {"stop failing", "stop", RunningStopFails, "Can not stop service\n", 255,
       "id -g\nsystemctl status zorian-display.service\nsystemctl stop zorian-display.service\n"},
      {"status running", "status", Running, "   Active: active (running) since Fri\n\n", 0,
       "id -g\nsystemctl status zorian-display.service\n"},
      {"status stopped", "status", Stopped, "Can not get status\n", 255,
       "id -g\nsystemctl status zorian-display.service\n"},
      {"status not installed", "status", NotInstalled, "Service not installed\n", 255, "id -g\n"},
      {"remove", "remove", Stopped, "disable: 1\nService removed\n", 0,
       "id -g\nsystemctl disable zorian-display.service\n"},
      {"remove not installed", "remove", NotInstalled, "Service not installed\n", 255, "id -g\n"},
      {"install installed", "install", Stopped, "Service already installed\n", 255, "id -g\n"},
      {"start not root", "start", NotRoot, "Permission denied\n", 255, "id -g\n"},
      {"stop not root", "stop", NotRoot, "Permission denied\n", 255, "id -g\n"},
      {"status not root", "status", NotRoot, "Permission denied\n", 255, "id -g\n"},
      {"install not root", "install", NotRoot, "Permission denied\n", 255, "id -g\n"},
      {"remove not root", "remove", NotRoot, "Permission denied\n", 255, "id -g\n"},
      {"no id tool", "status", NoIdTool, "Permission denied\n", 255, ""},
      {"unknown word", "restart", Running,
       "Usage: zoRIAN-display start | stop | install | remove | status\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    // Every case starts from an installed, stopped service with a root caller; the setups change
    // only what differs.
    machine.Installed();
    // A nonzero status shows that Start reports the number instead of failing on it.
    machine.Answer("start", 4, "");
    machine.Answer("stop", 0, "stop output\n");
    // Remove must print this status and still delete the unit.
    machine.Answer("disable", 1, "");
    switch (c.setup) {
      case Stopped: break;
      case Running: machine.Running(); break;
      case NotInstalled: fs::remove(machine.unitFile()); break;
      case RunningStopFails:
        machine.Running();
        machine.Answer("stop", 1, "Failed to stop\n");
        break;
      case NotRoot: machine.SetGid("1000"); break;
      case NoIdTool: machine.RemoveTool("id"); break;
    }
    std::ostringstream out;
    // Runner and command line share one stream, so "disable: 1" has to come out ahead of the
    // message.
    auto runner = machine.Runner(out);
    EXPECT_EQ(RunServiceCommand(runner, c.word, out), c.exit);
    EXPECT_EQ(out.str(), c.printed);
    // Also shows that a refused action ends early: without root, `id -g` is the only call.
    EXPECT_EQ(machine.Calls(), c.calls);
  }
}

TEST(DaemonRunnerTest, InstallWritesTheUnitOnceWithItsMode) {
  Machine machine;
  machine.Answer("enable", 1, "");  // its status is not looked at
  std::ostringstream out;
  auto runner = machine.Runner(out);
  // Under this mask a plainly created file would get 0644 & ~0077 = 0600, so the mode test below
  // shows that Install sets the mode itself. The old mask is put back before any check can end the
  // test.
  const mode_t old = ::umask(0077);
  auto first = runner.Install();
  ::umask(old);
  EXPECT_EQ(first, (ServiceResult{true, "Service installed"}));
  EXPECT_EQ(utils::ReadFile(machine.unitFile().string()).value_or(""), kExpectedUnit);
  struct stat st {};
  ASSERT_EQ(::stat(machine.unitFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(machine.Calls(),
            "id -g\nsystemctl daemon-reload\nsystemctl enable zorian-display.service\n");

  // The added line would be lost if the second Install wrote the file again.
  std::ofstream(machine.unitFile(), std::ios::app) << "# kept\n";
  EXPECT_EQ(runner.Install(), (ServiceResult{false, "Service already installed"}));
  EXPECT_EQ(utils::ReadFile(machine.unitFile().string()).value_or(""),
            std::string(kExpectedUnit) + "# kept\n");
}

TEST(DaemonRunnerTest, InstallFailsWhenTheToolsCannotStart) {
  Machine machine;
  // `id` still works, so Install gets past its checks and fails at daemon-reload.
  machine.RemoveTool("systemctl");
  std::ostringstream out;
  auto runner = machine.Runner(out);
  EXPECT_EQ(runner.Install(), (ServiceResult{false, "Service could not be installed"}));
}

TEST(DaemonRunnerTest, RemoveKeepsTheServiceRunning) {
  Machine machine;
  machine.Installed();
  machine.Running();
  std::ostringstream out;
  auto runner = machine.Runner(out);
  EXPECT_EQ(runner.Remove(), (ServiceResult{true, "Service removed"}));
  EXPECT_FALSE(fs::exists(machine.unitFile()));
  EXPECT_EQ(out.str(), "disable: 0\n");
  // No stop among the calls: the service is disabled and its file deleted while it runs on.
  EXPECT_EQ(machine.Calls(), "id -g\nsystemctl disable zorian-display.service\n");
}

}  // namespace
}  // namespace zorian::display
