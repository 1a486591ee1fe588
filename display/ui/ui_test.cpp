/*
 * Tests the panel's user interface against a simulated panel and simulated button lines, without
 * real waiting. Bench builds the chain of panel, SPI link, driver and UIWrapper, with ScriptedUser
 * as the sleeper. Each Sleep of the interface moves the test's clock and may release or press a
 * button, and a scripted press stores what the panel showed just before it. Most screen tests
 * therefore script their presses, call a blocking screen, then check the returned key, the stored
 * screens and the clock. Helpers read rows and text widths back from panel memory, and whole
 * screens are compared with stored pictures.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <stdexcept>

#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "display/oled/ssd1309.h"
#include "display/oled/ssd1325.h"
#include "display/simulatedpanel/simulated_panel.h"
#include "display/ui/ui_menu.h"
#include "display/ui/ui_wrapper.h"

namespace zorian::display {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// One press of a button: `after` the previous release (or the start), held
// for `hold`.
struct Press {
  Key key;
  // Both defaults span several 10 ms polls, so the interface sees the button down and then up
  // between two presses.
  milliseconds after = 50ms;
  milliseconds hold = 50ms;
};

// The user at the panel on a clock of the test's own: time passes only when
// the user interface sleeps, and the buttons go down and up at their times.
// What the panel showed at each press is kept.
class ScriptedUser : public Sleeper {
 public:
  // Copies taken at the press, before the button goes down, so later drawing does not change them.
  struct Seen {
    std::vector<uint8_t> memory;
    GreyImage picture;
    bool displayOn;
    milliseconds at;
  };

  // Both lines start high: with the pull-up, a released button reads 1.
  ScriptedUser(SimulatedGpioLines& lines, SimulatedPanel& panel) : lines_(lines), panel_(panel) {
    lines_.SetInputLevel("GPIO24", 1);
    lines_.SetInputLevel("GPIO25", 1);
  }

  // Replaces the presses but keeps the clock, the last release and the screens already seen. A
  // second script therefore counts its first `after` from the last release, and its screens follow
  // on in seen.
  void Script(std::vector<Press> presses) { script_.assign(presses.begin(), presses.end()); }
  // The button is already down when the screen opens; it goes up at `until`.
  void HoldAtStart(Key key, milliseconds until) {
    // This hold is not a scripted press: it adds nothing to seen, and the script waits until it
    // ends.
    down_ = key;
    releaseAt_ = until;
    lines_.SetInputLevel(line(key), 0);
  }

  // The clock jumps by the whole duration, so an event happens at the end of the sleep in which it
  // falls due. A press due at 60.5 s, within a sleep from 60.01 s to 61.21 s, goes down at 61.21
  // s.
  void Sleep(milliseconds duration) override {
    now_ += duration;
    // The release is handled first, so one sleep can end a press and begin the next without two
    // buttons being down together.
    if (down_ != Key::None && now_ >= releaseAt_) {
      lines_.SetInputLevel(line(down_), 1);
      down_ = Key::None;
      lastRelease_ = now_;
    }
    if (down_ == Key::None && !script_.empty() && now_ >= lastRelease_ + script_.front().after) {
      Press press = script_.front();
      script_.pop_front();
      seen.push_back({panel_.Memory(), panel_.Picture(), panel_.DisplayOn(), now_});
      lines_.SetInputLevel(line(press.key), 0);
      down_ = press.key;
      // Counted from the actual press, not from the time it was due, so a long sleep does not
      // shorten the hold.
      releaseAt_ = now_ + press.hold;
    }
    // A user interface that never returns fails the test instead of hanging.
    if (script_.empty() && down_ == Key::None && now_ > lastRelease_ + 1h)
      throw std::runtime_error("the screen waited an hour after the last press");
  }

  milliseconds Now() const { return now_; }
  std::vector<Seen> seen;

 private:
  static std::string line(Key key) { return key == Key::Left ? "GPIO24" : "GPIO25"; }

  SimulatedGpioLines& lines_;
  SimulatedPanel& panel_;
  std::deque<Press> script_;
  Key down_ = Key::None;
  milliseconds releaseAt_{0};
  milliseconds lastRelease_{0};
  milliseconds now_{0};
};

class FakeNetwork : public NetworkInterfaces {
 public:
  // operator[] adds a default state for a name the test did not set.
  InterfaceState State(const std::string& name) override { return states[name]; }
  std::map<std::string, InterfaceState> states;
};

// A panel of either kind behind its driver, the user interface on it.
struct Bench {
  explicit Bench(PanelController controller = PanelController::SSD1325)
      : panel(SimulatedPanel::Attach(controller, lines)), user(lines, *panel) {
    auto link = SpiLink::Open(panel->NewDevice(), lines);
    // EXPECT_ is used because the ASSERT_ macros do not compile in a constructor.
    EXPECT_TRUE(link);
    if (controller == PanelController::SSD1325) {
      auto opened = SSD1325::Open(std::move(*link));
      EXPECT_TRUE(opened);
      oled = std::move(*opened);
    } else {
      auto opened = SSD1309::Open(std::move(*link));
      EXPECT_TRUE(opened);
      oled = std::move(*opened);
    }
    auto created = UIWrapper::Create(*oled, lines, network, user);
    EXPECT_TRUE(created) << created.error().message();
    ui = std::move(*created);
  }

  // Members are built in the order of declaration: the lines before the panel that attaches to
  // them, and both before the user. ui comes last and so is destroyed first, while the driver,
  // network and clock it was given still exist.
  SimulatedGpioLines lines;
  std::shared_ptr<SimulatedPanel> panel;
  ScriptedUser user;
  FakeNetwork network;
  std::unique_ptr<OledDisplay> oled;
  std::unique_ptr<UIWrapper> ui;
};

constexpr int kW = 128;
// Panel memory is read as one byte per pixel, row after row, on either kind of panel.
uint8_t at(const std::vector<uint8_t>& memory, int x, int y) { return memory[y * kW + x]; }
// Both corners are included: columns 0 to 60 and rows 51 to 63 make 61 * 13 pixels.
int count(const std::vector<uint8_t>& memory, int x0, int y0, int x1, int y1, uint8_t level) {
  int n = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) n += at(memory, x, y) == level ? 1 : 0;
  return n;
}
// The rightmost pixel of rows y0..y1 that differs from `background`; -1 if none.
int rightmostInk(const std::vector<uint8_t>& memory, int y0, int y1, uint8_t background) {
  int right = -1;
  for (int y = y0; y <= y1; ++y)
    for (int x = 0; x < kW; ++x)
      if (at(memory, x, y) != background) right = std::max(right, x);
  return right;
}

// Menu entries of clearly different widths, so a row tells which it shows.
std::vector<std::string> entries(int n) {
  std::vector<std::string> names;
  // Entry i carries i letters M ("1.M", "2.MM", "3.MMM"), so neighbours differ by about the width
  // of one M.
  for (int i = 1; i <= n; ++i) names.push_back(std::to_string(i) + "." + std::string(i, 'M'));
  return names;
}

// Levels as the default Bench's SSD1325 stores them; the SSD1309 tests compare with 1 and 0
// instead.
constexpr uint8_t kPanelWhite = 15, kPanelGray = 8;

// Which entry a menu row shows (by its text's width), and whether it is the
// highlighted one. Rows are 12 pixels apart from y = 12.
struct Row {
  int entry;
  bool highlighted;
};
// Finds the entry by the right edge of its ink, which should lie near 2 plus the width of its
// name. The scan starts one pixel line below the row's top, because the bar of the row above
// reaches onto that line. If even the nearest name is more than 3 pixels off, the test fails.
Row readRow(const std::vector<uint8_t>& memory, int row, const Font& font,
            const std::vector<std::string>& names) {
  int top = (row + 1) * 12;
  bool highlighted = at(memory, 126, top + 1) == kPanelGray;
  // On the highlighted row the bar itself is the background, so ink is whatever differs from grey.
  int ink = rightmostInk(memory, top + 1, top + 10, highlighted ? kPanelGray : 0);
  int best = -1, bestDistance = 1000;
  for (size_t i = 0; i < names.size(); ++i) {
    int distance = std::abs(ink - (2 + font.Width(names[i])));
    if (distance < bestDistance) best = static_cast<int>(i), bestDistance = distance;
  }
  EXPECT_LE(bestDistance, 3) << "row " << row;
  return {best, highlighted};
}

TEST(UIWrapperTest, MenuMovesWrapsAndSelects) {
  struct Case {
    int entries;
    size_t initial;
    int downs;
    size_t chosen;
    std::vector<int> shown;  // entry index per row on the last screen
    int highlightedRow;
  };
  // With nine entries the window begins at 0, 1, 2. Two downs show 1, 2, 3 with the middle row
  // highlighted, and the highlight stays there up to the seventh. The eighth moves it to the
  // bottom row on 6, 7, 8, and the ninth wraps to the first entry. An initial choice of 20 is cut
  // to 8, the last index.
  const Case cases[] = {
      {1, 0, 0, 0, {0}, 0},       {1, 0, 1, 0, {0}, 0},        {2, 0, 1, 1, {0, 1}, 1},
      {2, 0, 2, 0, {0, 1}, 0},    {3, 0, 2, 2, {0, 1, 2}, 2},  {3, 0, 3, 0, {0, 1, 2}, 0},
      {9, 0, 1, 1, {0, 1, 2}, 1}, {9, 0, 2, 2, {1, 2, 3}, 1},  {9, 0, 7, 7, {6, 7, 8}, 1},
      {9, 0, 8, 8, {6, 7, 8}, 2}, {9, 0, 9, 0, {0, 1, 2}, 0},  {9, 4, 0, 4, {3, 4, 5}, 1},
      {9, 1, 0, 1, {0, 1, 2}, 1}, {9, 20, 0, 8, {6, 7, 8}, 2}, {9, 20, 1, 0, {0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.entries << " entries from " << c.initial << ", " << c.downs << " downs");
    Bench bench;
    auto names = entries(c.entries);
    // Each down is one press of Left; the Right added after them selects.
    std::vector<Press> presses(static_cast<size_t>(c.downs), Press{Key::Left});
    presses.push_back({Key::Right});
    bench.user.Script(presses);
    auto chosen = bench.ui->DisplayMenu("Select option:", names, c.initial);
    ASSERT_TRUE(chosen) << chosen.error().message();
    ASSERT_TRUE(chosen->has_value());
    EXPECT_EQ(**chosen, c.chosen);
    // The menu returned on the last press and not on an earlier one.
    ASSERT_EQ(bench.user.seen.size(), presses.size());
    // The screen stored at the Right press is the menu after all the downs.
    const auto& last = bench.user.seen.back().memory;
    for (size_t row = 0; row < c.shown.size(); ++row) {
      Row seen = readRow(last, static_cast<int>(row), bench.ui->TextFont(), names);
      EXPECT_EQ(seen.entry, c.shown[row]) << "row " << row;
      EXPECT_EQ(seen.highlighted, static_cast<int>(row) == c.highlightedRow) << "row " << row;
    }
    // Rows past the list stay empty above the label bar.
    if (c.shown.size() < 3) {
      int below = (static_cast<int>(c.shown.size()) + 1) * 12 + 1;
      EXPECT_EQ(count(last, 0, below, 127, 50, 0), 128 * (50 - below + 1));
    }
    EXPECT_EQ(count(bench.panel->Memory(), 0, 0, 127, 63, 0), 128 * 64) << "cleared";
  }
}

TEST(UIWrapperTest, EmptyMenuReturnsNothingAtOnce) {
  Bench bench;
  auto chosen = bench.ui->DisplayMenu("Menu", {});
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->has_value());
  // The clock did not move, so the empty menu never slept to poll for a key.
  EXPECT_EQ(bench.user.Now(), 0ms);
}

TEST(UIWrapperTest, MenuScreenLayout) {
  Bench bench;
  bench.user.Script({{Key::Right}});
  // Initial choice 1 puts the bar on the second row.
  ASSERT_TRUE(bench.ui->DisplayMenu("Select option:", entries(3), 1));
  const auto& screen = bench.user.seen.at(0).memory;
  const Font& font = bench.ui->TextFont();
  // Title in white on the top line.
  EXPECT_GT(count(screen, 2, 0, 2 + font.Width("Select option:"), 11, kPanelWhite), 20);
  // The grey bar of the second row spans the width, rows 24 to 36.
  for (int x : {0, 64, 127}) {
    EXPECT_EQ(at(screen, x, 24), kPanelGray);
    EXPECT_EQ(at(screen, x, 36), kPanelGray);
    EXPECT_EQ(at(screen, x, 23), 0);
    EXPECT_EQ(at(screen, x, 37), 0);
  }
  // Black text on the bar.
  EXPECT_GT(count(screen, 2, 25, 40, 35, 0), 10);
  // "Down" and "Select" in black on white boxes.
  int down = font.Width("Down"), select = font.Width("Select");
  // The left box ends at the text width plus 3, and the right one starts at 128 minus the width
  // minus 5. The columns just outside, at plus 4 and minus 6, must be black.
  EXPECT_EQ(at(screen, 0, 51), kPanelWhite);
  EXPECT_EQ(at(screen, down + 3, 63), kPanelWhite);
  EXPECT_EQ(at(screen, down + 4, 57), 0);
  EXPECT_EQ(at(screen, 128 - select - 5, 51), kPanelWhite);
  EXPECT_EQ(at(screen, 127, 63), kPanelWhite);
  EXPECT_EQ(at(screen, 128 - select - 6, 57), 0);
  EXPECT_GT(count(screen, 2, 52, down + 1, 62, 0), 5);
  EXPECT_GT(count(screen, 128 - select - 2, 52, 126, 62, 0), 5);
}

TEST(UIWrapperTest, MonochromeMenuInvertsTheSelectedRow) {
  Bench bench(PanelController::SSD1309);
  bench.user.Script({{Key::Right}});
  ASSERT_TRUE(bench.ui->DisplayMenu("Menu", entries(2)));
  const auto& screen = bench.user.seen.at(0).memory;
  EXPECT_EQ(at(screen, 127, 12), 1);
  EXPECT_EQ(at(screen, 127, 24), 1);
  EXPECT_EQ(at(screen, 127, 30), 0);
  EXPECT_GT(count(screen, 2, 13, 30, 23, 0), 10);  // dark text on the lit bar
  EXPECT_GT(count(screen, 2, 25, 30, 35, 1), 10);  // lit text on the dark row
}

TEST(UIWrapperTest, DialogReturnsTheKeyAfterItsRelease) {
  const struct {
    Key press;
    Key expected;
  } cases[] = {{Key::Left, Key::Left}, {Key::Right, Key::Right}};
  for (const auto& c : cases) {
    SCOPED_TRACE(KeyCode(c.press));
    Bench bench;
    // Goes down at 0.5 s and up at 1.2 s.
    bench.user.Script({{c.press, 500ms, 700ms}});
    auto key =
        bench.ui->DisplayDialog("Reboot zoRIAN?\nThis may take up to\n30 seconds.", "No", "Yes");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, c.expected);
    EXPECT_GE(bench.user.Now(), 1200ms);  // returned only once the button was up
    const auto& screen = bench.user.seen.at(0).memory;
    EXPECT_GT(count(screen, 0, 0, 127, 12, kPanelWhite), 20);   // first line
    EXPECT_GT(count(screen, 0, 26, 127, 38, kPanelWhite), 20);  // third line
    int no = bench.ui->TextFont().Width("No");
    EXPECT_EQ(at(screen, no + 3, 51), kPanelWhite);
    EXPECT_EQ(at(screen, no + 4, 51), 0);
    EXPECT_EQ(count(bench.panel->Memory(), 0, 0, 127, 63, 0), 128 * 64);
  }
}

TEST(UIWrapperTest, DialogWithoutLabelsDrawsNoBoxes) {
  Bench bench;
  bench.user.Script({{Key::Right}});
  ASSERT_TRUE(bench.ui->DisplayDialog("x", "", "Back"));
  const auto& screen = bench.user.seen.at(0).memory;
  // Columns 0 to 60 of the label band, 61 by 13 pixels, stay dark because the left label is empty.
  EXPECT_EQ(count(screen, 0, 51, 60, 63, 0), 61 * 13);
  EXPECT_EQ(at(screen, 127, 51), kPanelWhite);
}

TEST(UIWrapperTest, ButtonHeldWhenTheScreenOpensIsIgnored) {
  {
    Bench bench;
    // Right follows 300 ms after Left's release at 2 s. If the hold were taken as an answer, the
    // dialog would return Left.
    bench.user.HoldAtStart(Key::Left, 2s);
    bench.user.Script({{Key::Right, 300ms}});
    auto key = bench.ui->DisplayDialog("Open Support\nSession?", "No", "Yes");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, Key::Right);
  }
  {
    Bench bench;
    bench.user.HoldAtStart(Key::Right, 2s);
    // If the held Right counted, entry 0 would be chosen before Left could move the menu to entry
    // 1.
    bench.user.Script({{Key::Left}, {Key::Right}});
    auto chosen = bench.ui->DisplayMenu("Menu", entries(3));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->value(), 1u);
  }
}

TEST(UIWrapperTest, ScreenSaverEndsADialogWithX) {
  Bench bench;
  bench.network.states["eth0"] = {true, "192.168.1.20"};
  // The first scroll takes 128 steps of 20 ms, from 81.21 s to 83.77 s, so a press at 100 s falls
  // into the dark stretch after it.
  bench.user.Script({{Key::Left, 100s}});
  auto key = bench.ui->DisplayDialog("Reset LAN settings\nto IP from DHCP?", "No", "Yes");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, Key::Saver);
  EXPECT_EQ(KeyCode(*key), "X");
  EXPECT_FALSE(bench.user.seen.at(0).displayOn);  // the press met a dark panel
  EXPECT_TRUE(bench.panel->DisplayOn());
}

TEST(UIWrapperTest, ScreenSaverShowsThenDarkensThenScrollsItsMessage) {
  // Idle polls of 10 ms pass the 60 s time-out at 60.01 s; the message stays
  // at the top for 1.2 s, the panel is dark for 20 s, then the message rises
  // from y = 64 by one pixel every 20 ms: 0.6 s later its top is near y = 34.
  const struct {
    milliseconds press;
    bool on, topLit, bottomLit;  // rows 0..24 and 34..63
  } cases[] = {
      {60'500ms, true, true, false},
      {70'000ms, false, false, false},
      {81'810ms, true, false, true},
  };
  // The first press falls due during the 1.2 s sleep and lands at its end, 61.21 s, just before
  // the panel goes dark. The scroll starts at 81.21 s, and when its thirtieth step ends at 81.81 s
  // the frame drawn at y = 35 is still on the panel.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.press.count());
    Bench bench;
    bench.user.Script({{Key::Right, c.press}});
    auto key = bench.ui->DisplayDialog("Enable WiFi\nAccess Point?", "No", "Yes");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, Key::Saver);
    const auto& seen = bench.user.seen.at(0);
    EXPECT_EQ(seen.displayOn, c.on);
    int top = 0, bottom = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 128; ++x) {
        // Lit pixels are taken from the picture, not from the memory, because the dark case must
        // show next to none.
        bool lit = seen.picture.pixels[y * 128 + x] > 0;
        if (y <= 24) top += lit;
        if (y >= 34) bottom += lit;
      }
    }
    EXPECT_EQ(top > 50, c.topLit) << top;
    EXPECT_EQ(bottom > 50, c.bottomLit) << bottom;
    EXPECT_TRUE(bench.panel->DisplayOn());
  }
}

TEST(UIWrapperTest, ScreenSaverPressSelectsNothingInAMenu) {
  Bench bench;
  // The press at 90 s only ends the saver and must not move the menu down. Right, one second after
  // that release, then chooses entry 0.
  bench.user.Script({{Key::Left, 90s}, {Key::Right, 1s}});
  auto chosen = bench.ui->DisplayMenu("Menu", entries(3));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->value(), 0u);
  // The menu was drawn again after the saver: the second press saw it.
  const auto& screen = bench.user.seen.at(1).memory;
  EXPECT_TRUE(bench.user.seen.at(1).displayOn);
  EXPECT_EQ(at(screen, 127, 12), kPanelGray);
}

TEST(UIWrapperTest, IdleTimeAddsUpAcrossScreensAndStopsWhenDisabled) {
  {
    // 40 s on one dialog and 40 s on the next: the saver starts on the second.
    Bench bench;
    // The press at 40 s sets the idle count back to zero, so 45 s on the second dialog stay below
    // the 60 s time-out and Right comes back. On the third dialog 100 s exceed it, and the key is
    // Saver.
    bench.user.Script({{Key::Right, 40s}});
    ASSERT_EQ(bench.ui->DisplayDialog("a", "", "Ok").value(), Key::Right);
    bench.user.Script({{Key::Right, 45s}});
    EXPECT_EQ(bench.ui->DisplayDialog("b", "", "Ok").value(), Key::Right);
    bench.user.Script({{Key::Right, 100s}});
    EXPECT_EQ(bench.ui->DisplayDialog("c", "", "Ok").value(), Key::Saver);
  }
  {
    Bench bench;
    bench.ui->SetScreenSaverEnabled(false);
    // More than three times the time-out passes before the press, yet the panel must still be on.
    bench.user.Script({{Key::Right, 200s}});
    auto key = bench.ui->DisplayDialog("EMC test", "", "Stop");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, Key::Right);
    EXPECT_TRUE(bench.user.seen.at(0).displayOn);
  }
}

TEST(UIWrapperTest, RefreshingDialogRedrawsAndNeverStartsTheSaver) {
  Bench bench;
  int calls = 0;
  bench.user.Script({{Key::Right, 200s}});
  auto key = bench.ui->DisplayRefreshingDialog("", "Stop", [&] {
    // This dialog does not sleep between two refreshes, so the callback has to move the clock;
    // without that the press would never fall due and the loop would not end. 200 s in steps of
    // 200 ms make the 1000 calls expected below.
    bench.user.Sleep(200ms);
    return "count " + std::to_string(++calls);
  });
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, Key::Right);
  EXPECT_GE(calls, 1000);
  EXPECT_TRUE(bench.user.seen.at(0).displayOn);
  EXPECT_EQ(count(bench.panel->Memory(), 0, 0, 127, 63, 0), 128 * 64);
}

TEST(UIWrapperTest, ScrollingLogShowsTheLastFourLines) {
  Bench bench;
  for (const char* line : {"one", "two", "three", "four", "five", "six"})
    ASSERT_TRUE(bench.ui->AppendAndScrollDisplay(line));
  auto shown = bench.panel->Memory();
  EXPECT_EQ(bench.ui->TestStory().size(), 6u);
  // The same four lines drawn as a plain message must give identical memory, down to the last
  // pixel.
  ASSERT_TRUE(bench.ui->DisplayInfo("three\nfour\nfive\nsix\n"));
  EXPECT_EQ(bench.panel->Memory(), shown);
  // A different message must change the memory, which shows that the comparison above can fail.
  ASSERT_TRUE(bench.ui->DisplayInfo("four\nfive\nsix\nseven\n"));
  EXPECT_NE(bench.panel->Memory(), shown);
}

TEST(UIWrapperTest, InfoSleepsItsDisplayTime) {
  Bench bench;
  ASSERT_TRUE(bench.ui->DisplayInfo("Initializing...", 3s));
  EXPECT_EQ(bench.user.Now(), 3s);
  ASSERT_TRUE(bench.ui->DisplayInfo("Restarting zoRIAN"));
  // Without a display time the call does not sleep, so the clock stays at 3 s.
  EXPECT_EQ(bench.user.Now(), 3s);
}

TEST(UIWrapperTest, PicturesOnBothPanels) {
  {
    Bench bench;
    ASSERT_TRUE(bench.ui->DisplayImage("zoTreeNeg.png", 3s));
    auto memory = bench.panel->Memory();
    EXPECT_EQ(at(memory, 64, 50), kPanelWhite);  // trunk
    EXPECT_EQ(at(memory, 39, 21), 8);            // grey crown: level 140 of 255
    EXPECT_EQ(at(memory, 2, 2), 0);
    EXPECT_EQ(bench.user.Now(), 3s);
  }
  {
    Bench bench(PanelController::SSD1309);
    ASSERT_TRUE(bench.ui->DisplayImage("zoTreeNeg.png"));
    auto memory = bench.panel->Memory();
    EXPECT_EQ(at(memory, 64, 50), 1);
    // Level 140 of 255 is about 55 percent, or some 19 of 35 pixels once the grey is spread as
    // dots; the bounds leave room for the pattern.
    int lit = count(memory, 37, 18, 41, 24, 1);  // 35 pixels of the grey crown
    EXPECT_GT(lit, 10);
    EXPECT_LT(lit, 28);
  }
}

TEST(UIWrapperTest, MissingPictureIsAnError) {
  Bench bench;
  auto shown = bench.ui->DisplayImage("zoNothing.png");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "image file /images/zoNothing.png does not exist");
}

TEST(UIWrapperTest, MissingFontStopsTheStart) {
  SimulatedGpioLines lines;
  auto panel = SimulatedPanel::Attach(PanelController::SSD1325, lines);
  auto oled = SSD1325::Open(SpiLink::Open(panel->NewDevice(), lines).value()).value();
  FakeNetwork network;
  ScriptedUser user(lines, *panel);
  auto ui = UIWrapper::Create(*oled, lines, network, user, {.fontName = "arialbd.ttf"});
  ASSERT_FALSE(ui);
  // Create puts "font: " in front of the error from reading the file.
  EXPECT_EQ(ui.error().message(), "font: open /fonts/arialbd.ttf: file does not exist");
}

TEST(UIWrapperTest, CentringAndTheSaverMessage) {
  // A text of 19 characters gets 1 / 2 + 1 = 1 space, and the empty one 20 / 2 + 1 = 11. A text
  // that fills the row gets none, not even the extra one.
  const struct {
    std::string text, centred;
  } centring[] = {{"Screen saver active", " Screen saver active"},
                  {"Press any key", "    Press any key"},
                  {"exactly twenty chars", "exactly twenty chars"},
                  {"", std::string(11, ' ')}};
  for (const auto& c : centring) EXPECT_EQ(UIWrapper::CenterText(c.text), c.centred);

  // A single interface that is up takes the third line, whichever it is. Up without an address
  // shows the bare label; down shows nothing, even when an address is set.
  const struct {
    InterfaceState eth0, wlan0;
    std::string lines34;
  } messages[] = {
      {{true, "10.0.0.2"}, {true, "192.168.4.1"}, "    LAN: 10.0.0.2\n  WiFi: 192.168.4.1"},
      {{false, ""}, {true, "192.168.4.1"}, "  WiFi: 192.168.4.1\n"},
      {{true, ""}, {false, ""}, "        LAN: \n"},
      {{false, "10.0.0.2"}, {false, ""}, "\n"},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.lines34);
    FakeNetwork network;
    network.states = {{"eth0", m.eth0}, {"wlan0", m.wlan0}};
    EXPECT_EQ(ScreenSaverMessage(network, 20),
              " Screen saver active\n    Press any key\n" + m.lines34);
  }
}

// Whole screens against pictures reviewed by eye under test/fixtures/display
// (same font, same raster: the output is exact). ZORIAN_WRITE_PANEL_PICTURES=1
// writes them anew after a deliberate change of the drawing.
void expectPicture(const GreyImage& picture, const std::string& name) {
  const char* root = std::getenv("ZORIAN_SOURCE_DIR");
  // A failed ASSERT_ leaves only this helper; the calling test goes on with its next step.
  ASSERT_NE(root, nullptr);
  std::string path = std::string(root) + "/test/fixtures/display/" + name;
  // After writing, the file is read back and compared as usual, so this mode also checks that the
  // picture survives the round trip through PNG.
  if (std::getenv("ZORIAN_WRITE_PANEL_PICTURES")) {
    ASSERT_TRUE(WriteGreyPng(path, picture));
  }
  auto reviewed = ReadGreyPng(path);
  ASSERT_TRUE(reviewed) << reviewed.error().message();
  EXPECT_TRUE(*reviewed == picture) << name << " differs from the reviewed picture";
}

TEST(UIWrapperTest, ScreensMatchTheReviewedPictures) {
  for (auto controller : {PanelController::SSD1325, PanelController::SSD1309}) {
    std::string kind = controller == PanelController::SSD1325 ? "ssd1325" : "ssd1309";
    SCOPED_TRACE(kind);
    Bench bench(controller);
    UIMenu menu(*bench.ui, "Select option:");
    for (const char* entry :
         {"Network status", "zoRIAN info", "Update", "SSH tunnel", "Wifi AP wizard",
          "Network reset", "Factory reset", "zoRIAN reboot", "Stop zoRIAN"})
      menu.AddOption(entry);
    // Two downs on nine entries put "Update" on the middle row between its neighbours; index 2 of
    // seen is that screen, stored at the Right press.
    bench.user.Script({{Key::Left}, {Key::Left}, {Key::Right}});
    // These entries have no action, so Show yields false; ASSERT_TRUE only checks that it did not
    // fail.
    ASSERT_TRUE(menu.Show());
    expectPicture(bench.user.seen.at(2).picture, "menu-" + kind + ".png");
    // Right is still down when the dialog opens, and the dialog waits for its release first. seen
    // already holds the menu's three presses, so this one is at index 3.
    bench.user.Script({{Key::Right}});
    ASSERT_TRUE(
        bench.ui->DisplayDialog("Reboot zoRIAN?\nThis may take up to\n30 seconds.", "No", "Yes"));
    expectPicture(bench.user.seen.at(3).picture, "dialog-" + kind + ".png");
  }
}

// A button line that reads differently with and without the pull-up, or not
// at all.
class BiasLine : public GpioLine {
 public:
  // Two separate answers let a test tell which way of reading the buttons rely on.
  BiasLine(std::string name, Result<int> plain, Result<int> pulledUp)
      : name_(std::move(name)), plain_(std::move(plain)), pulledUp_(std::move(pulledUp)) {}
  const std::string& Name() const override { return name_; }
  Status SetOutput(int) override { return fail("button lines are never driven"); }
  Result<int> ReadInput() override { return plain_; }
  Result<int> ReadPulledUpInput() override { return pulledUp_; }

 private:
  std::string name_;
  Result<int> plain_, pulledUp_;
};

class BiasLines : public GpioLines {
 public:
  Result<std::shared_ptr<GpioLine>> FindLine(const std::string& name) override {
    auto it = lines.find(name);
    // The name is wrapped around ErrGpioLineNotFound, so is() still recognises the cause.
    if (it == lines.end()) return fail(wrap(ErrGpioLineNotFound, name));
    return it->second;
  }
  std::map<std::string, std::shared_ptr<GpioLine>> lines;
};

TEST(PanelButtonsTest, ButtonsAreReadWithThePullUpAndActiveLow) {
  const struct {
    Result<int> plain, pulledUp;
    bool pressed;
  } cases[] = {
      {0, 1, false},  // floating low without the pull-up: open
      {1, 0, true},
      {0, fail("read GPIO24: I/O error"), false},
  };
  // Only the left line varies. The right one reads 0 plainly but 1 with the pull-up, so it must
  // count as released in each case.
  for (const auto& c : cases) {
    BiasLines lines;
    lines.lines["GPIO24"] = std::make_shared<BiasLine>("GPIO24", c.plain, c.pulledUp);
    lines.lines["GPIO25"] = std::make_shared<BiasLine>("GPIO25", 0, 1);
    auto buttons = PanelButtons::Open(lines);
    ASSERT_TRUE(buttons);
    EXPECT_EQ(buttons->LeftPressed(), c.pressed);
    EXPECT_FALSE(buttons->RightPressed());
  }
  BiasLines missing;
  // GPIO25 is left out, so Open must fail although the left button's line exists.
  missing.lines["GPIO24"] = std::make_shared<BiasLine>("GPIO24", 1, 1);
  auto buttons = PanelButtons::Open(missing);
  ASSERT_FALSE(buttons);
  EXPECT_TRUE(is(buttons.error(), ErrGpioLineNotFound));
}

TEST(UIMenuTest, ShowRunsTheChosenHandler) {
  struct Case {
    std::vector<Press> presses;
    bool shown;
    int networkCalls, updateCalls;
  };
  // Right alone runs the first action and one down the second. Two downs reach "Back", which has
  // no action, so Show returns false and neither counter moves.
  const Case cases[] = {
      {{{Key::Right}}, true, 1, 0},
      {{{Key::Left}, {Key::Right}}, true, 0, 1},
      {{{Key::Left}, {Key::Left}, {Key::Right}}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.presses.size());
    Bench bench;
    int network = 0, update = 0;
    UIMenu menu(*bench.ui);
    menu.SetTitle("Select option:");
    // The actions capture the counters by reference; Show runs the chosen one before it returns,
    // so the counts are final when they are checked.
    menu.AddOption("Network status", [&] {
      ++network;
      return ok();
    });
    menu.AddOption("Update", [&] {
      ++update;
      return ok();
    });
    menu.AddOption("Back");
    bench.user.Script(c.presses);
    auto shown = menu.Show();
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(*shown, c.shown);
    EXPECT_EQ(network, c.networkCalls);
    EXPECT_EQ(update, c.updateCalls);
  }
}

TEST(UIMenuTest, EntriesAreNumberedAndFailuresPassThrough) {
  Bench bench;
  UIMenu menu(*bench.ui);
  menu.AddOption("Reboot", [] { return Status(fail("reboot refused")); });
  bench.user.Script({{Key::Right}});
  auto shown = menu.Show();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "reboot refused");
  // The row shows "1.Reboot": its text is as wide as that name.
  int ink = rightmostInk(bench.user.seen.at(0).memory, 13, 22, kPanelGray);
  EXPECT_NEAR(ink, 2 + bench.ui->TextFont().Width("1.Reboot"), 2);
  // A menu without entries is no error: Show succeeds with false.
  EXPECT_FALSE(UIMenu(*bench.ui).Show().value());
}

}  // namespace
}  // namespace zorian::display
