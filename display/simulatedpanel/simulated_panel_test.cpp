/*
 * Drives a simulated panel through its lines and SPI device and compares display memory, the
 * picture and the recorded events with hand-worked values. Bench sets the data/command line before
 * each write, because the level during a transfer decides how its bytes are read. Window, re-map
 * and mode commands come before the data that depends on them. The PNG tests add a temporary
 * directory to see when a file is written and how failures show.
 */
#include "display/simulatedpanel/simulated_panel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace zorian::display {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives the panel's lines and SPI device by hand, as a controller sees them.
struct Bench {
  // Looks up the default lines of PanelOptions; options naming other lines would leave dc and
  // reset driving lines the panel does not watch.
  explicit Bench(PanelController controller, PanelOptions options = {})
      : panel(SimulatedPanel::Attach(controller, lines, std::move(options))),
        device(panel->NewDevice()),
        dc(lines.FindLine("GPIO13").value()),
        reset(lines.FindLine("GPIO6").value()) {}

  void command(const Bytes& bytes) {
    ASSERT_TRUE(dc->SetOutput(0));
    ASSERT_TRUE(device->Write(bytes));
  }
  void data(const Bytes& bytes) {
    ASSERT_TRUE(dc->SetOutput(1));
    ASSERT_TRUE(device->Write(bytes));
  }
  uint8_t at(int x, int y) { return panel->Memory()[y * SimulatedPanel::kWidth + x]; }

  // Declared first because members are initialised in declaration order: Attach and both FindLine
  // calls use it, and it is destroyed last.
  SimulatedGpioLines lines;
  std::shared_ptr<SimulatedPanel> panel;
  std::shared_ptr<spi::SimulatedDevice> device;
  std::shared_ptr<GpioLine> dc, reset;
};

TEST(SimulatedPanelTest, SSD1325NibbleOrderFollowsTheRemap) {
  struct Case {
    uint8_t remap;
    uint8_t left, right;
  };
  // Bit 0x02 of the re-map decides: 0x53 and 0x02 have it and put the low nibble of 0xA1 on the
  // left, 0x51 and 0x00 lack it and put 0xA there.
  const Case cases[] = {{0x53, 0x1, 0xA}, {0x51, 0xA, 0x1}, {0x02, 0x1, 0xA}, {0x00, 0xA, 0x1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remap);
    Bench bench(PanelController::SSD1325);
    bench.command({0xA0, c.remap, 0x15, 3, 3, 0x75, 7, 7});
    bench.data({0xA1});
    EXPECT_EQ(bench.at(6, 7), c.left);
    EXPECT_EQ(bench.at(7, 7), c.right);
  }
}

TEST(SimulatedPanelTest, SSD1325WindowWrapsWithinItself) {
  Bench bench(PanelController::SSD1325);
  bench.command({0xA0, 0x53, 0x15, 2, 3, 0x75, 5, 6});
  // Five bytes into a window of 2 x 2 bytes: the fifth lands on the start.
  bench.data({0x21, 0x43, 0x65, 0x87, 0xFF});
  // 0x21 first gives levels 1 and 2 at x 4 and 5 of row 5, then 0xFF turns both into 15. The last
  // three entries lie just outside the window and must stay 0.
  const struct {
    int x, y;
    uint8_t level;
  } expected[] = {{4, 5, 15}, {5, 5, 15}, {6, 5, 3}, {7, 5, 4}, {4, 6, 5}, {5, 6, 6},
                  {6, 6, 7},  {7, 6, 8},  {3, 5, 0}, {8, 5, 0}, {4, 7, 0}};
  for (const auto& e : expected) {
    SCOPED_TRACE(testing::Message() << e.x << "," << e.y);
    EXPECT_EQ(bench.at(e.x, e.y), e.level);
  }
}

TEST(SimulatedPanelTest, CommandArgumentsMayArriveInLaterTransfers) {
  Bench bench(PanelController::SSD1325);
  // Joined, the transfers read 0xA0 0x53, 0x15 10 10, 0x75 0 0, 0x81 0x33; the cuts fall after an
  // opcode and also between two arguments.
  bench.command({0xA0});
  bench.command({0x53, 0x15});
  bench.command({10});
  bench.command({10, 0x75, 0, 0, 0x81});
  bench.command({0x33});
  bench.data({0x0F});
  EXPECT_EQ(bench.at(20, 0), 15);
  EXPECT_EQ(bench.panel->Contrast(), 0x33);
  EXPECT_TRUE(bench.panel->UnknownCommands().empty());
}

TEST(SimulatedPanelTest, ResetRestoresPowerOnRegistersAndIgnoresBytesWhileLow) {
  Bench bench(PanelController::SSD1325);
  bench.command({0xA0, 0x53, 0x81, 0x10, 0xAF, 0x15, 10, 10, 0x75, 3, 3});
  bench.data({0x55});
  ASSERT_TRUE(bench.panel->DisplayOn());
  ASSERT_TRUE(bench.reset->SetOutput(0));
  // Both writes succeed on the bus but must change nothing. The one-cell window would put 0xFF
  // over the earlier 0x55, so the 5 read below shows it was ignored.
  bench.command({0xAF});
  bench.data({0xFF});
  ASSERT_TRUE(bench.reset->SetOutput(1));
  EXPECT_FALSE(bench.panel->DisplayOn());
  EXPECT_EQ(bench.panel->Contrast(), 0x40);
  // Memory survives the reset; the window does not.
  EXPECT_EQ(bench.at(20, 3), 5);
  bench.data({0x21});
  EXPECT_EQ(bench.at(0, 0), 2);  // no nibble re-map after a reset: high nibble left
  EXPECT_EQ(bench.at(1, 0), 1);
  auto events = bench.panel->Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2].kind, PanelEvent::Kind::ResetLow);
}

TEST(SimulatedPanelTest, SSD1309WritesBytesAsColumnsOfEightRows) {
  Bench bench(PanelController::SSD1309);
  bench.command({0x20, 0x00, 0x21, 10, 11, 0x22, 2, 3});
  // A row is page times 8 plus bit number, so 0x80 in page 2 lights row 23. The last byte, 0x02,
  // lights row 17 and clears row 16, as a byte replaces all eight rows.
  bench.data({0x01, 0x80, 0xFF, 0x00, 0x02});
  const struct {
    int x, y;
    uint8_t lit;
  } expected[] = {{10, 16, 0}, {10, 17, 1}, {11, 23, 1}, {11, 16, 0}, {10, 24, 1},
                  {10, 31, 1}, {11, 24, 0}, {9, 17, 0},  {12, 23, 0}};
  // The fifth byte wrapped to column 10 of page 2 and replaced the first.
  for (const auto& e : expected) {
    SCOPED_TRACE(testing::Message() << e.x << "," << e.y);
    EXPECT_EQ(bench.at(e.x, e.y), e.lit);
  }
}

TEST(SimulatedPanelTest, PictureFollowsPowerAndDisplayMode) {
  struct Case {
    PanelController controller;
    Bytes commands;
    uint8_t memoryByte;
    uint8_t shown;
  };
  // Level times 17 spreads 0 to 15 over 0 to 255. 0xA7 inverts, so 8 shows as 7 * 17; 0xA5 lights
  // everything whatever memory holds, even when 0xA7 follows on the SSD1309.
  const Case cases[] = {
      {PanelController::SSD1325, {0xA0, 0x53}, 0x0F, 0},
      {PanelController::SSD1325, {0xA0, 0x53, 0xAF}, 0x08, 8 * 17},
      {PanelController::SSD1325, {0xA0, 0x53, 0xAF, 0xA7}, 0x08, 7 * 17},
      {PanelController::SSD1325, {0xA0, 0x53, 0xAF, 0xA5}, 0x00, 255},
      {PanelController::SSD1325, {0xA0, 0x53, 0xAF, 0xA6}, 0x0F, 0},
      {PanelController::SSD1325, {0xA0, 0x53, 0xAF, 0xAE}, 0x0F, 0},
      {PanelController::SSD1309, {0x20, 0x00, 0xAF}, 0x01, 255},
      {PanelController::SSD1309, {0x20, 0x00, 0xAF, 0xA7}, 0x01, 0},
      {PanelController::SSD1309, {0x20, 0x00, 0xAF, 0xA5, 0xA7}, 0x00, 255},
      {PanelController::SSD1309, {0x20, 0x00}, 0x01, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.commands));
    Bench bench(c.controller);
    bench.command(c.commands);
    bench.data({c.memoryByte});
    EXPECT_EQ(bench.panel->Picture().pixels[0], c.shown);
  }
}

TEST(SimulatedPanelTest, UnknownCommandsAreRecorded) {
  Bench bench(PanelController::SSD1309);
  // 0xAF must still be decoded, so an unknown opcode may not swallow the byte after it.
  bench.command({0x2F, 0xAF});
  EXPECT_EQ(bench.panel->UnknownCommands(), Bytes{0x2F});
  EXPECT_TRUE(bench.panel->DisplayOn());
}

class PanelPngTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("zorian-panel-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PanelPngTest, PictureIsSavedOnEveryChange) {
  auto path = (dir_ / "panel.png").string();
  Bench bench(PanelController::SSD1325, {.pngPath = path});
  bench.command({0xA0, 0x53, 0xAF, 0x15, 0, 63, 0x75, 0, 63});
  bench.data({0x0F, 0xF8});
  auto saved = ReadGreyPng(path);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, bench.panel->Picture());
  EXPECT_EQ(saved->pixels[0], 255);
  EXPECT_EQ(saved->pixels[1], 0);
  EXPECT_EQ(saved->pixels[3], 255);
  EXPECT_EQ(saved->pixels[2], 8 * 17);
  // A transfer that changes nothing visible writes no file.
  std::filesystem::remove(path);
  // Contrast is a register that the picture leaves out, so changing it must not bring the file
  // back.
  bench.command({0x81, 0x20});
  EXPECT_FALSE(std::filesystem::exists(path));
  bench.command({0xAE});
  auto dark = ReadGreyPng(path);
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->pixels, std::vector<uint8_t>(128 * 64, 0));
  EXPECT_EQ(bench.panel->LastSaveError(), "");
}

TEST_F(PanelPngTest, FailedSaveIsReported) {
  auto path = (dir_ / "missing" / "panel.png").string();
  Bench bench(PanelController::SSD1309, {.pngPath = path});
  // Switching on with all pixels lit changes the picture and so forces a save, which fails because
  // the parent directory was never created.
  bench.command({0xAF, 0xA5});
  EXPECT_NE(bench.panel->LastSaveError(), "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PanelPngTest, ReadingAMissingFileFails) {
  auto read = ReadGreyPng((dir_ / "none.png").string());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("none.png"), std::string::npos);
}

}  // namespace
}  // namespace zorian::display
