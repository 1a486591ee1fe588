/*
 * Tests the signal-aware sleeper with real signals sent to the test process, and the button
 * control with a real FIFO in the temporary directory. The flags behind the handlers are shared by
 * the whole process, so each sleeper test takes up the signals it raised before it ends. Button
 * presses are observed from the test's thread by polling the simulated lines while the control's
 * own thread changes them.
 */
#include "display/app/agent_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "display/app/panel_button_control.h"

namespace zorian::display {
namespace {

using namespace std::chrono_literals;

TEST(SignalSleeperTest, HangUpReloadsNothingAndStopSignalsTerminate) {
  InstallSignalHandlers();
  std::ostringstream out;
  int terminated = 0;
  SignalSleeper sleeper(out, [&] { ++terminated; });

  sleeper.Sleep(1ms);
  EXPECT_EQ(out.str(), "");
  std::raise(SIGHUP);
  sleeper.Sleep(1ms);
  EXPECT_EQ(out.str(), "reload config\n");
  EXPECT_EQ(terminated, 0);
  for (int signal : {SIGTERM, SIGINT}) {
    std::raise(signal);
    sleeper.Sleep(1ms);
  }
  // Both stop signals asked to end; the agent's clean-up ends the process at
  // the first.
  EXPECT_EQ(out.str(), "reload config\nterminate\nterminate\n");
  EXPECT_EQ(terminated, 2);
  // One more sleep without a new signal shows that a noted stop is used up once acted on.
  sleeper.Sleep(1ms);
  EXPECT_EQ(terminated, 2);
}

TEST(SignalSleeperTest, ASignalDuringALongSleepIsTakenAtOnce) {
  InstallSignalHandlers();
  std::ostringstream out;
  bool terminated = false;
  SignalSleeper sleeper(out, [&] { terminated = true; });
  std::thread sender([] {
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGHUP);
  });
  auto started = std::chrono::steady_clock::now();
  sleeper.Sleep(400ms);
  sender.join();
  // The signal takes nothing off the sleep: eight slices of 50 ms still add up to 400 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(out.str(), "reload config\n");
  EXPECT_FALSE(terminated);
}

// Waits until the line reads `level`, polling as the panel would.
bool waitFor(GpioLine& line, int level) {
  // Gives up after 300 looks 5 ms apart, at least 1.5 s, well beyond the 200 ms for which a press
  // holds its level.
  for (int i = 0; i < 300; ++i) {
    auto read = line.ReadInput();
    if (read && *read == level) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(PanelButtonControlTest, WordsInTheFifoPressTheButtons) {
  auto path = std::filesystem::temp_directory_path() /
              ("zorian-panel-buttons-" + std::to_string(::getpid()));
  SimulatedGpioLines lines;
  {
    auto control = PanelButtonControl::Open(path.string(), lines);
    ASSERT_TRUE(control) << control.error().message();
    auto left = *lines.FindLine("GPIO24");
    auto right = *lines.FindLine("GPIO25");
    EXPECT_EQ(*left->ReadInput(), 1);
    EXPECT_EQ(*right->ReadInput(), 1);

    // Opening for writing alone does not block here, because the control already holds the FIFO
    // open for reading.
    int fifo = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    std::string words = "right\nbogus\nL\n";
    ASSERT_EQ(::write(fifo, words.data(), words.size()), static_cast<ssize_t>(words.size()));
    ::close(fifo);
    // The waits follow the order of the words. Each level lasts 200 ms, so looks 5 ms apart catch
    // it, and "bogus" adds no press between the two.
    EXPECT_TRUE(waitFor(*right, 0));
    EXPECT_TRUE(waitFor(*right, 1));
    EXPECT_TRUE(waitFor(*left, 0));
    EXPECT_TRUE(waitFor(*left, 1));
  }
  // The control left its scope above, and its destructor removed the FIFO.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zorian::display
