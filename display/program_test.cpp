// The program zorian-display as the service manager runs it: on the
// simulated board, against a fake core, driven through the panel's button
// control and ended by signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "display/raster/png_sampler.h"
#include "test/fakes/core/fake_core.h"

namespace zorian::display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so Shows can poll panel.txt before the
// program has written it.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of its statement, so the script is complete on disk
// before it is made executable.
void writeTool(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

// Owns one run of the program: its directory tree, the child process and the read end of the pipe
// that carries its output. pid_ is above 0 while the child still has to be reaped and goes back to
// -1 once Wait has collected it.
class Program {
 public:
  // The process id and the test's name keep the directories of tests running side by side apart.
  explicit Program(const std::string& coreUrl)
      : dir_(fs::temp_directory_path() /
             ("zorian-display-program-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        sim_(dir_ / "simulation") {
    // Clears what an earlier process with the same id may have left, so that Shows cannot match an
    // old panel.txt.
    fs::remove_all(dir_);
    fs::create_directories(sim_);
    fs::create_directories(dir_ / "root/etc/zorian");
    fs::copy_file(fs::path(ZORIAN_SOURCE_ROOT) / "test/fixtures/secure-element/simulated-chip.json",
                  sim_ / "secure-element.json");
    std::ofstream(dir_ / "root/etc/zorian/display.conf") << "[DEFAULT]\nDisplayTestMode = yes\n";
    // This version is the one the first test looks for in the start message and on the info
    // screen.
    writeTool(sim_ / "tools/usr/bin/dpkg", "echo 'Version: 2.0.1'");
    writeTool(sim_ / "tools/bin/ping", "exit 1");

    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    // Only the child changes its environment, so the test process keeps its own. Both output
    // streams go into the one pipe. If the program cannot be executed, _exit leaves without
    // running the test framework's exit handlers, and Wait reports 127.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(out[0]);
      ::setenv("ZORIAN_SIMULATION", sim_.c_str(), 1);
      ::setenv("ZORIAN_ROOT", (dir_ / "root").c_str(), 1);
      ::setenv("ZORIAN_DISPLAY_CORE_URL", coreUrl.c_str(), 1);
      ::execl(ZORIAN_DISPLAY_PROGRAM, ZORIAN_DISPLAY_PROGRAM, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Non-blocking, so that Output returns with what has arrived instead of waiting for the child
    // to print more.
    output_ = out[0];
    ::fcntl(output_, F_SETFL, O_NONBLOCK);
  }

  ~Program() {
    // After a successful Wait pid_ is -1, and kill(-1) would signal every process the user may
    // signal, so the check must stay. The child is killed and reaped before its directory is
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
    fs::remove_all(dir_);
  }

  // Waits until the panel's last screen holds `text`.
  bool Shows(const std::string& text, std::chrono::seconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (readFile(sim_ / "panel.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string Panel() const { return readFile(sim_ / "panel.txt"); }

  // Opening a FIFO for writing without blocking fails when nobody reads it, so a press fails the
  // test instead of hanging it. Wait with Shows until the program is up before the first press.
  void Press(const std::string& word) {
    int fifo = ::open((sim_ / "panel-buttons").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    std::string line = word + "\n";
    EXPECT_EQ(::write(fifo, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fifo);
  }

  // Drains the pipe into output_text_, which keeps everything since the start. Text still in the
  // pipe can be read after the child has ended.
  std::string Output() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(output_, buffer, sizeof buffer)) > 0) output_text_.append(buffer, n);
    return output_text_;
  }
  // Searches the whole output so far, so a message printed before the call counts too and a second
  // occurrence cannot be told from the first.
  bool Said(const std::string& text, std::chrono::seconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Call it only before Wait has collected the child, while pid_ still names it.
  void Signal(int signal) { ::kill(pid_, signal); }
  // The exit status, or -1 when it did not end normally in time.
  int Wait(std::chrono::seconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The id may be reused once the child is reaped, so it is forgotten here and the
        // destructor leaves it alone.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool Running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  fs::path Simulation() const { return sim_; }

 private:
  fs::path dir_;
  fs::path sim_;
  pid_t pid_ = -1;
  int output_ = -1;
  std::string output_text_;
};

TEST(DisplayProgramTest, RunsTheMenuOnTheSimulatedPanelAndEndsOnTerminate) {
  zorian::testing::FakeCore core;
  Program program(core.BaseURL());
  ASSERT_TRUE(program.Shows("Select option:")) << program.Panel() << program.Output();
  EXPECT_TRUE(program.Said("5: Display module v.2.0.1 started"));
  EXPECT_TRUE(program.Said("3: unknown display 'ST7789' (6), defaulting to ssd1325"));
  // The start-up asked the core for its health and the access point.
  EXPECT_GE(core.Requests("GET", "/com/v1/health").size(), 1u);
  EXPECT_EQ(core.Requests("GET", "/com/v1/network/access-point/status").size(), 1u);

  program.Press("left");
  program.Press("right");  // "zoRIAN info"
  ASSERT_TRUE(program.Shows("SN: 4D5E6F\nFW: 2.0.1\nHW Rev: 06")) << program.Panel();

  program.Signal(SIGHUP);
  EXPECT_TRUE(program.Said("reload config\n"));
  EXPECT_TRUE(program.Running());

  // Once Wait has returned, the program can no longer be writing panel.png, so the picture decoded
  // below is its final one.
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_TRUE(program.Said("terminate\n"));
  // The panel was left dark.
  auto picture = DecodeGreyPng(readFile(program.Simulation() / "panel.png"));
  ASSERT_TRUE(picture) << picture.error().message();
  EXPECT_EQ(std::count(picture->pixels.begin(), picture->pixels.end(), 0),
            static_cast<long>(picture->pixels.size()));
}

TEST(DisplayProgramTest, WaitsForTheCoreAndEndsOnInterrupt) {
  zorian::testing::FakeCore core;
  // Scripted before the program starts, so that its first health request already meets the 503.
  core.Script("GET", "/com/v1/health", {{.status = 503}});
  Program program(core.BaseURL());
  ASSERT_TRUE(program.Shows("Initializing...")) << program.Panel() << program.Output();
  EXPECT_TRUE(program.Said("5: waiting for API: 1 seconds"));
  // The signal arrives while the program is still waiting for the core, so this covers ending
  // before the menu was reached.
  program.Signal(SIGINT);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_TRUE(program.Said("terminate\n"));
}

TEST(DisplayProgramTest, AnUnknownFirstArgumentPrintsTheUsage) {
  // Both streams are merged, so the usage text is found whichever one it is printed to.
  std::string command = std::string(ZORIAN_DISPLAY_PROGRAM) + " bogus 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  std::string text;
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
  EXPECT_NE(text.find("Usage"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorian::display
