#include <gtest/gtest.h>

#include <vector>

#include "core/pkg/gpio/gpio_lines.h"
#include "core/pkg/gpio/simulated_gpio_lines.h"

namespace zorian {
namespace {

TEST(SimulatedGpioLines, OutputsRememberTheirLevel) {
  SimulatedGpioLines board;
  EXPECT_FALSE(board.OutputLevel("GPIO17"));
  auto line = board.FindLine("GPIO17");
  ASSERT_TRUE(line);
  ASSERT_TRUE((*line)->SetOutput(1));
  EXPECT_EQ(board.OutputLevel("GPIO17"), 1);
  ASSERT_TRUE((*line)->SetOutput(0));
  EXPECT_EQ(board.OutputLevel("GPIO17"), 0);
}

TEST(SimulatedGpioLines, InputsReadWhatTheSimulationSets) {
  SimulatedGpioLines board({"BUTTON"});
  auto line = board.FindLine("BUTTON").value();
  EXPECT_EQ(line->ReadInput().value(), 0);
  board.SetInputLevel("BUTTON", 1);
  EXPECT_EQ(line->ReadInput().value(), 1);
}

TEST(SimulatedGpioLines, WatchersSeeEveryLevelDriven) {
  SimulatedGpioLines board;
  std::vector<int> seen;
  board.WatchOutput("GPIO6", [&](int level) { seen.push_back(level); });
  auto reset = board.FindLine("GPIO6").value();
  auto other = board.FindLine("GPIO13").value();
  ASSERT_TRUE(reset->SetOutput(0));
  ASSERT_TRUE(other->SetOutput(0));
  ASSERT_TRUE(reset->SetOutput(1));
  ASSERT_TRUE(reset->SetOutput(1));
  // A pulse leaves the line where it started; only a watcher sees it.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 1}));
}

TEST(GpioLines, UnknownLineIsNotFound) {
  SimulatedGpioLines board({"GPIO4"});
  auto missing = board.FindLine("GPIO17");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrGpioLineNotFound));
  // This machine has no GPIO chips: the real registry finds nothing either,
  // and says so rather than pretending.
  auto real = NewGpiodLines("zorian-test")->FindLine("GPIO17");
  ASSERT_FALSE(real);
}

}  // namespace
}  // namespace zorian
