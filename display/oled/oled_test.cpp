/*
 * Tests both OLED drivers against a simulated panel, from opening the link to closing the display.
 * A Board wires simulated GPIO lines, a panel and the matching driver together; frames and
 * commands pass through the driver and SpiLink to the panel, which records resets, commands and
 * data as events and keeps the resulting pixel memory. Tests compare those events or that memory
 * with values worked out here. Opening a driver already sends the start-up traffic, so tests that
 * look at later events call ClearEvents first.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "display/oled/ssd1309.h"
#include "display/oled/ssd1325.h"
#include "display/simulatedpanel/simulated_panel.h"

namespace zorian::display {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = PanelEvent::Kind;

constexpr int W = OledDisplay::kWidth;
constexpr int H = OledDisplay::kHeight;

// The start-up bytes are spelled out here and not taken from the drivers, so a changed, lost or
// reordered byte makes the comparison fail.
const Bytes kSSD1325StartUp{0xAE, 0xB3, 0xF1, 0xA8, 0x3F, 0xA2, 0x40, 0xA1, 0x00, 0xAD,
                            0x02, 0xA0, 0x53, 0x86, 0xB8, 0x01, 0x11, 0x22, 0x32, 0x43,
                            0x54, 0x65, 0x76, 0xB2, 0x51, 0xB1, 0x55, 0xB4, 0x02, 0xB0,
                            0x28, 0xBC, 0x10, 0xBE, 0x1C, 0xBF, 0x0D, 0xA4};
const Bytes kSSD1309StartUp{0xAE, 0xD5, 0x80, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20,
                            0x00, 0xA1, 0xC8, 0xDA, 0x12, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6};

// A panel of either kind on the simulated board, and the driver for it.
struct Board {
  // The panel attaches before the link opens, so the reset edges made by SpiLink::Open land in its
  // event list. The opened driver is moved into a base-class pointer, which lets one test body run
  // on either controller.
  explicit Board(PanelController controller, std::shared_ptr<spi::Device> device = nullptr)
      : panel(SimulatedPanel::Attach(controller, lines)) {
    if (!device) device = panel->NewDevice();
    auto link = SpiLink::Open(std::move(device), lines);
    EXPECT_TRUE(link);
    if (controller == PanelController::SSD1325) {
      auto opened = SSD1325::Open(std::move(*link));
      EXPECT_TRUE(opened) << opened.error().message();
      if (opened) oled = std::move(*opened);
    } else {
      auto opened = SSD1309::Open(std::move(*link));
      EXPECT_TRUE(opened) << opened.error().message();
      if (opened) oled = std::move(*opened);
    }
  }

  // The member order matters: lines is built first because Attach takes it, and oled is destroyed
  // first, so the driver's closing commands run while the panel and lines still exist.
  SimulatedGpioLines lines;
  std::shared_ptr<SimulatedPanel> panel;
  std::unique_ptr<OledDisplay> oled;
};

Frame ColourFrame() { return Frame::Black(PixelFormat::Rgb24, W, H); }
Frame MonoFrame() { return Frame::Black(PixelFormat::Mono, W, H); }

// Pixels are row-major with three bytes each: (5, 10) starts at byte (10 * 128 + 5) * 3 = 3855.
void SetColour(Frame& f, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = &f.pixels[(static_cast<size_t>(y) * W + x) * 3];
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

// What the panel's memory must hold after `frame` was displayed.
Bytes ExpectedMemory(const Frame& frame) {
  // One entry per pixel for both controllers, unlike the packed bytes on the link: a grey level
  // from 0 to 15, or 0 and 1 for mono.
  Bytes memory(W * H);
  for (int i = 0; i < W * H; ++i) {
    if (frame.format == PixelFormat::Rgb24) {
      const uint8_t* p = &frame.pixels[static_cast<size_t>(i) * 3];
      memory[i] = GreyLevel(p[0], p[1], p[2]);
    } else {
      memory[i] = frame.pixels[i] > 0 ? 1 : 0;
    }
  }
  return memory;
}

// The events of a black frame sent whole: four areas of 64x32 pixels, left before right and top
// before bottom. One column address covers two pixels, so 0x00 to 0x1F spans x 0 to 63, and 32
// columns by 32 rows make 1024 data bytes.
std::vector<PanelEvent> BlackSSD1325Frame() {
  std::vector<PanelEvent> events;
  for (Bytes window :
       {Bytes{0x15, 0x00, 0x1F, 0x75, 0x00, 0x1F}, Bytes{0x15, 0x20, 0x3F, 0x75, 0x00, 0x1F},
        Bytes{0x15, 0x00, 0x1F, 0x75, 0x20, 0x3F}, Bytes{0x15, 0x20, 0x3F, 0x75, 0x20, 0x3F}}) {
    events.push_back({Kind::Command, window});
    events.push_back({Kind::Data, Bytes(32 * 32, 0)});
  }
  return events;
}

// Compares everything the panel saw while the driver opened, in order: the reset pulse, the
// configuration bytes, the contrast, a black frame and only then display on. The SSD1325 takes its
// black frame as four windows, the SSD1309 as one.
TEST(OledStartUpTest, ResetThenTheControllersSequenceByteForByte) {
  struct Case {
    PanelController controller;
    std::vector<PanelEvent> expected;
    int contrast;
  };
  std::vector<PanelEvent> ssd1325{{Kind::ResetLow, {}},
                                  {Kind::ResetHigh, {}},
                                  {Kind::Command, kSSD1325StartUp},
                                  {Kind::Command, {0x81, 0x7F}}};
  for (auto& e : BlackSSD1325Frame()) ssd1325.push_back(e);
  ssd1325.push_back({Kind::Command, {0xAF}});
  std::vector<PanelEvent> ssd1309{{Kind::ResetLow, {}},
                                  {Kind::ResetHigh, {}},
                                  {Kind::Command, kSSD1309StartUp},
                                  {Kind::Command, {0x81, 0xCF}},
                                  {Kind::Command, {0x21, 0x00, 0x7F, 0x22, 0x00, 0x07}},
                                  {Kind::Data, Bytes(1024, 0)},
                                  {Kind::Command, {0xAF}}};
  const Case cases[] = {{PanelController::SSD1325, ssd1325, 0x7F},
                        {PanelController::SSD1309, ssd1309, 0xCF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.controller));
    Board board(c.controller);
    auto events = board.panel->Events();
    // A different count must stop the test here, because the loop below uses one index for both
    // lists.
    ASSERT_EQ(events.size(), c.expected.size());
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(static_cast<int>(events[i].kind), static_cast<int>(c.expected[i].kind));
      EXPECT_EQ(events[i].bytes, c.expected[i].bytes);
    }
    EXPECT_TRUE(board.panel->DisplayOn());
    EXPECT_EQ(board.panel->Contrast(), c.contrast);
    EXPECT_EQ(board.panel->Memory(), Bytes(W * H, 0));
    EXPECT_TRUE(board.panel->UnknownCommands().empty());
  }
}

// GPIO6 is the default reset pin in LinkPins. Only the resting level is checked here; the low edge
// before it is covered by the event list of the start-up test.
TEST(OledStartUpTest, LinkDrivesTheResetLineLowThenHighAndStopsThere) {
  Board board(PanelController::SSD1325);
  EXPECT_EQ(board.lines.OutputLevel("GPIO6"), 1);
}

TEST(OledFrameTest, FramesComeBackPixelExactFromThePanel) {
  for (auto controller : {PanelController::SSD1325, PanelController::SSD1309}) {
    SCOPED_TRACE(static_cast<int>(controller));
    Board board(controller);
    // The fixed seed gives the same frames on each run, so a failing round can be repeated.
    std::mt19937 random(42);
    Frame frame = board.oled->Format() == PixelFormat::Rgb24 ? ColourFrame() : MonoFrame();
    // Whole random frames, then small random edits of the last one, so
    // partial windows of every shape are exercised.
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      if (round < 3) {
        for (auto& b : frame.pixels) b = static_cast<uint8_t>(random());
      } else {
        // One to six bytes change per round. In a colour frame each is a single channel, so an
        // edit may leave the grey level as it was; the memory must match either way.
        int edits = 1 + random() % 6;
        for (int e = 0; e < edits; ++e) {
          size_t i = random() % frame.pixels.size();
          frame.pixels[i] = static_cast<uint8_t>(random());
        }
      }
      ASSERT_TRUE(board.oled->Display(frame));
      // Checked after each round, because a partial update builds on the memory the previous round
      // left.
      ASSERT_EQ(board.panel->Memory(), ExpectedMemory(frame));
    }
    EXPECT_TRUE(board.panel->UnknownCommands().empty());
  }
}

// Start-up leaves the panel black, so the pixels set here are the whole difference the driver has
// to send. The changed box within each area is widened sideways to groups of four pixels, while
// its rows stay exact.
TEST(OledFrameTest, SSD1325SendsOnlyTheWidenedWindowsOfChangedAreas) {
  struct Change {
    int x, y;
  };
  struct Case {
    std::string name;
    std::vector<Change> changes;
    std::vector<Bytes> windows;
  };
  // Window columns count pixel pairs. Pixels 5 and 6 fall in the group 4 to 7, which is columns 2
  // to 3. The box from x 65 to 70 widens to 64 to 71, columns 32 to 35, with rows 35 to 40. Pixels
  // 62 and 65 lie on either side of the area border at 64, so they get a window each.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"pixels 5 and 6 of a row", {{5, 10}, {6, 10}}, {{0x15, 2, 3, 0x75, 10, 10}}},
      {"one pixel on a group edge", {{4, 0}}, {{0x15, 2, 3, 0x75, 0, 0}}},
      {"last pixel", {{127, 63}}, {{0x15, 62, 63, 0x75, 63, 63}}},
      {"a box in one area", {{65, 40}, {70, 35}}, {{0x15, 32, 35, 0x75, 35, 40}}},
      {"across two areas",
       {{62, 3}, {65, 4}},
       {{0x15, 30, 31, 0x75, 3, 3}, {0x15, 32, 33, 0x75, 4, 4}}},
      {"all four areas",
       {{0, 0}, {127, 0}, {0, 63}, {127, 63}},
       {{0x15, 0, 1, 0x75, 0, 0},
        {0x15, 62, 63, 0x75, 0, 0},
        {0x15, 0, 1, 0x75, 63, 63},
        {0x15, 62, 63, 0x75, 63, 63}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(PanelController::SSD1325);
    board.panel->ClearEvents();
    Frame frame = ColourFrame();
    for (auto change : c.changes) SetColour(frame, change.x, change.y, 255, 255, 255);
    ASSERT_TRUE(board.oled->Display(frame));
    std::vector<Bytes> windows;
    for (const auto& e : board.panel->Events()) {
      // Only the window commands are collected; the data sent into them is checked through the
      // panel memory below.
      if (e.kind == Kind::Command) windows.push_back(e.bytes);
    }
    EXPECT_EQ(windows, c.windows);
    EXPECT_EQ(board.panel->Memory(), ExpectedMemory(frame));
  }
}

// The window covers pixels 4 to 7 of row 10, with levels 0, 15, 8 and 0. The left pixel of each
// pair takes the low nibble, so the pairs (0, 15) and (8, 0) become 0xF0 and 0x08.
TEST(OledFrameTest, SSD1325WindowDataIsTwoPixelsPerByteLowNibbleFirst) {
  Board board(PanelController::SSD1325);
  board.panel->ClearEvents();
  Frame frame = ColourFrame();
  SetColour(frame, 5, 10, 255, 255, 255);  // level 15
  SetColour(frame, 6, 10, 128, 128, 128);  // level 8
  ASSERT_TRUE(board.oled->Display(frame));
  auto events = board.panel->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, Kind::Data);
  EXPECT_EQ(events[1].bytes, (Bytes{0xF0, 0x08}));
}

TEST(OledFrameTest, SSD1325RedrawOfAnUnchangedFrameSendsNothing) {
  Board board(PanelController::SSD1325);
  Frame frame = ColourFrame();
  SetColour(frame, 30, 30, 255, 255, 255);
  ASSERT_TRUE(board.oled->Display(frame));
  board.panel->ClearEvents();
  ASSERT_TRUE(board.oled->Display(frame));
  ASSERT_TRUE(board.oled->Clear());
  board.panel->ClearEvents();
  // The panel is already black at this point, so this Clear finds no difference and must leave the
  // event list empty.
  ASSERT_TRUE(board.oled->Clear());
  EXPECT_TRUE(board.panel->Events().empty());
}

// The same frame is shown twice, and the second round must again send the full window and all 1024
// bytes (128 columns by 8 pages), since this driver does not compare with the previous frame.
TEST(OledFrameTest, SSD1309SendsEveryFrameWhole) {
  Board board(PanelController::SSD1309);
  Frame frame = MonoFrame();
  frame.pixels[3 * W + 7] = 1;
  for (int round = 0; round < 2; ++round) {
    board.panel->ClearEvents();
    ASSERT_TRUE(board.oled->Display(frame));
    auto events = board.panel->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, (Bytes{0x21, 0x00, 0x7F, 0x22, 0x00, 0x07}));
    ASSERT_EQ(events[1].bytes.size(), 1024u);
    EXPECT_EQ(events[1].bytes[7], 0x08);  // page 0, column 7, row 3
  }
}

TEST(OledFrameTest, WrongFramesAreRefusedBeforeAnyByteIsSent) {
  struct Case {
    std::string name;
    PanelController controller;
    Frame frame;
  };
  // The shape stays 128x64 rgb24 but 24575 bytes remain instead of 24576, so only the byte count
  // can give this frame away.
  Frame truncated = ColourFrame();
  truncated.pixels.pop_back();
  // Each frame breaks the format, a dimension or the byte count. The empty Frame is rgb24 by
  // default, so for the SSD1325 it is its size that is refused.
  const Case cases[] = {
      {"ssd1325 mono", PanelController::SSD1325, MonoFrame()},
      {"ssd1325 too narrow", PanelController::SSD1325, Frame::Black(PixelFormat::Rgb24, 127, 64)},
      {"ssd1325 too tall", PanelController::SSD1325, Frame::Black(PixelFormat::Rgb24, 128, 65)},
      {"ssd1325 short of bytes", PanelController::SSD1325, truncated},
      {"ssd1325 empty", PanelController::SSD1325, Frame{}},
      {"ssd1309 colour", PanelController::SSD1309, ColourFrame()},
      {"ssd1309 too small", PanelController::SSD1309, Frame::Black(PixelFormat::Mono, 64, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(c.controller);
    board.panel->ClearEvents();
    auto shown = board.oled->Display(c.frame);
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().message().find("refused"), std::string::npos)
        << shown.error().message();
    // The check has to come before the window command; otherwise a refused frame would still leave
    // an event here.
    EXPECT_TRUE(board.panel->Events().empty());
  }
}

// The byte counts follow from the formats: 128 x 64 x 3 = 24576 for the colour frame and 128 x 64
// x 1 = 8192 for the mono panel. The driver's name is put in front by the wrapping of CheckFrame's
// error.
TEST(OledFrameTest, RefusalNamesBothShapes) {
  Board board(PanelController::SSD1309);
  auto shown = board.oled->Display(ColourFrame());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(),
            "ssd1309: frame of 128x64 rgb24 (24576 bytes) refused: the panel takes 128x64 mono "
            "(8192 bytes)");
}

// Runs each action on both controllers, as these commands come from the shared base class and must
// give the same bytes. The raw command shows that bytes passed to Command take effect just like
// those sent by Hide.
TEST(OledControlTest, ShowHideContrastAndRawBytes) {
  struct Case {
    std::string name;
    std::function<Status(OledDisplay&)> action;
    Bytes commands;
    bool on;
  };
  const Case cases[] = {
      {"hide", [](OledDisplay& d) { return d.Hide(); }, {0xAE}, false},
      {"hide and show",
       [](OledDisplay& d) -> Status {
         TRY(d.Hide());
         return d.Show();
       },
       {0xAE, 0xAF},
       true},
      {"contrast", [](OledDisplay& d) { return d.Contrast(0x20); }, {0x81, 0x20}, true},
      {"contrast 255", [](OledDisplay& d) { return d.Contrast(255); }, {0x81, 0xFF}, true},
      {"raw command", [](OledDisplay& d) { return d.Command(Bytes{0xAE}); }, {0xAE}, false},
  };
  for (auto controller : {PanelController::SSD1325, PanelController::SSD1309}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A new board per case starts with the panel on, which is why the contrast cases expect it
      // on without sending a display-on command.
      Board board(controller);
      board.panel->ClearEvents();
      ASSERT_TRUE(c.action(*board.oled));
      EXPECT_EQ(board.panel->CommandBytes(), c.commands);
      EXPECT_EQ(board.panel->DisplayOn(), c.on);
    }
  }
}

// The values next to the range matter most: without the check, the cast to a byte would turn 256
// into 0 and -1 into 255. The panel must keep the start-up contrast of 0x7F.
TEST(OledControlTest, ContrastOutsideTheByteIsRefused) {
  Board board(PanelController::SSD1325);
  board.panel->ClearEvents();
  for (int level : {-1, 256, 1000}) {
    SCOPED_TRACE(level);
    EXPECT_FALSE(board.oled->Contrast(level));
  }
  EXPECT_TRUE(board.panel->Events().empty());
  EXPECT_EQ(board.panel->Contrast(), 0x7F);
}

// The byte 0x21 also opens the SSD1309's window command, so the panel can only record it as data
// by looking at the data/command line, not at the value.
TEST(OledControlTest, RawDataGoesWithTheDataLineHigh) {
  Board board(PanelController::SSD1309);
  board.panel->ClearEvents();
  ASSERT_TRUE(board.oled->Data(Bytes{0x21}));
  auto events = board.panel->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Data);
}

TEST(OledCloseTest, PanelIsLeftDarkAndTheLinkClosed) {
  for (auto controller : {PanelController::SSD1325, PanelController::SSD1309}) {
    SCOPED_TRACE(static_cast<int>(controller));
    Board board(controller);
    Frame frame = board.oled->Format() == PixelFormat::Rgb24 ? ColourFrame() : MonoFrame();
    // Lights the whole panel in either format: 255 in all three channels is grey level 15, and any
    // nonzero mono byte is lit. The black memory after Close can then only come from its clearing
    // frame.
    std::fill(frame.pixels.begin(), frame.pixels.end(), 255);
    ASSERT_TRUE(board.oled->Display(frame));
    board.panel->ClearEvents();
    ASSERT_TRUE(board.oled->Close());
    auto events = board.panel->Events();
    ASSERT_FALSE(events.empty());
    // Display off must be the first thing sent, so the clearing that follows is not seen.
    EXPECT_EQ(events[0].bytes, Bytes{0xAE});
    EXPECT_FALSE(board.panel->DisplayOn());
    EXPECT_EQ(board.panel->Memory(), Bytes(W * H, 0));
    // Closed for good: nothing more reaches the panel, a second close is harmless.
    board.panel->ClearEvents();
    // Both calls fail because the link no longer has a device, while the repeated Close returns ok
    // without sending anything.
    EXPECT_FALSE(board.oled->Show());
    EXPECT_FALSE(board.oled->Display(frame));
    EXPECT_TRUE(board.oled->Close());
    EXPECT_TRUE(board.panel->Events().empty());
  }
}

// Nobody calls Close here, so the destructor has to do it. The board still holds the panel
// afterwards, which is what allows its state to be read once the driver is gone.
TEST(OledCloseTest, DestroyingTheDriverLeavesThePanelDark) {
  Board board(PanelController::SSD1325);
  auto device = board.panel->NewDevice();
  Frame frame = ColourFrame();
  SetColour(frame, 0, 0, 255, 255, 255);
  ASSERT_TRUE(board.oled->Display(frame));
  board.oled.reset();
  EXPECT_FALSE(board.panel->DisplayOn());
  EXPECT_EQ(board.panel->Memory(), Bytes(W * H, 0));
  EXPECT_EQ(board.panel->Picture().pixels, Bytes(W * H, 0));
}

// Passes transfers to the panel's device until told to fail.
class FailingDevice : public spi::Device {
 public:
  explicit FailingDevice(std::shared_ptr<spi::Device> inner) : inner_(std::move(inner)) {}
  Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override {
    // The counter stays at 0, so each later transfer fails too until the test sets a new value.
    // Starting from 2, two transfers pass and the third is refused without reaching the panel's
    // device.
    if (failAfter_ == 0) return fail("bus fault");
    if (failAfter_ > 0) --failAfter_;
    return inner_->Transfer(write, read);
  }
  Status Close() override { return inner_->Close(); }
  const spi::Settings& settings() const override { return inner_->settings(); }
  std::string Name() const override { return inner_->Name(); }
  int failAfter_ = -1;  // transfers still passed; -1 for all

 private:
  std::shared_ptr<spi::Device> inner_;
};

// After a failed write the driver can't rely on its idea of what the panel holds, so the next
// frame must be sent in full even if it is the same frame.
TEST(OledFrameTest, AfterAFailedWriteTheNextFrameIsSentWhole) {
  SimulatedGpioLines lines;
  auto panel = SimulatedPanel::Attach(PanelController::SSD1325, lines);
  // Board is not used because the failing device wraps one made by this very panel. The test keeps
  // its own pointer to switch the fault on and off while the link uses the device.
  auto device = std::make_shared<FailingDevice>(panel->NewDevice());
  auto oled = SSD1325::Open(SpiLink::Open(device, lines).value()).value();
  Frame frame = ColourFrame();
  SetColour(frame, 1, 1, 255, 255, 255);
  SetColour(frame, 100, 50, 255, 255, 255);
  device->failAfter_ = 2;  // the first area's window and data pass, the second area fails
  auto shown = oled->Display(frame);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "bus fault");
  device->failAfter_ = -1;
  panel->ClearEvents();
  ASSERT_TRUE(oled->Display(frame));
  EXPECT_EQ(panel->Memory(), ExpectedMemory(frame));
  int windows = 0;
  for (const auto& e : panel->Events()) windows += e.kind == Kind::Command;
  // The two lit pixels touch only the top left and bottom right areas, so an update by difference
  // would need at most two windows; four prove that the whole frame was sent.
  EXPECT_EQ(windows, 4);
}

TEST(OledLinkTest, MissingLinesAndDevicesFailToOpen) {
  // Only the data/command line exists, so the first lookup succeeds and the error must name the
  // reset line. The wrapped error can still be recognised as ErrGpioLineNotFound.
  SimulatedGpioLines noReset({"GPIO13"});
  auto device = std::make_shared<spi::SimulatedDevice>("sim");
  auto link = SpiLink::Open(device, noReset);
  ASSERT_FALSE(link);
  EXPECT_TRUE(is(link.error(), ErrGpioLineNotFound));
  EXPECT_EQ(link.error().message(), "display reset line: GPIO6: gpio line not found");

  SimulatedGpioLines lines;
  // All lines are present here, so the failure comes from the device path, which is built from
  // port 1 and chip select 2 as spidev1.2.
  auto board = SpiLink::OpenBoard(lines, "/nonexistent");
  ASSERT_FALSE(board);
  EXPECT_EQ(board.error().message(),
            "opening the display: spidev: /nonexistent/spidev1.2: No such file or directory");
}

// The weights 306, 601 and 117 add up to 1024, so an equal grey v gives v * 1024 >> 14, or v / 16
// rounded down: 15 gives 0, 16 gives 1 and 254 gives 15. Pure green is 255 * 601 = 153255, which
// shifts down to 9.
TEST(OledFrameTest, GreyLevelsOfColours) {
  struct Case {
    uint8_t r, g, b, level;
  };
  const Case cases[] = {{0, 0, 0, 0},    {255, 255, 255, 15}, {128, 128, 128, 8},
                        {255, 0, 0, 4},  {0, 255, 0, 9},      {0, 0, 255, 1},
                        {16, 16, 16, 1}, {15, 15, 15, 0},     {254, 254, 254, 15}};
  for (const auto& c : cases) {
    // The casts to int make the trace show numbers; a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    EXPECT_EQ(GreyLevel(c.r, c.g, c.b), c.level);
  }
}

}  // namespace
}  // namespace zorian::display
