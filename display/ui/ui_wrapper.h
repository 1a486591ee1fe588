#pragma once
// The agent's whole user interface on the front panel: text screens, dialogs
// with two button labels, a dialog that redraws itself, a scrolling log
// screen, full-screen pictures and a three-row menu, the two buttons and a
// screen saver. Every screen is drawn into an off-screen picture of the
// panel's size and handed to the driver whole.
//
// Idle time for the screen saver is the sum of the waits of polls that found
// no button pressed (not wall-clock time); it carries over from screen to
// screen until a button is pressed. Once it passes the time-out, the poll
// that noticed runs the screen saver to its end (a button press) and returns
// Key::Saver: a menu then draws itself again, a dialog returns it.
//
// Called only from the agent's single task; not thread-safe. The display,
// the interface reader and the sleeper must outlive the wrapper.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/gpio/gpio_lines.h"
#include "display/oled/oled_display.h"
#include "display/raster/font.h"
#include "display/raster/image.h"
#include "display/ui/panel_buttons.h"

namespace zorian::display {

// What a button read returns.
enum class Key { None, Left, Right, Saver };
// "", "L", "R", "X".
std::string_view KeyCode(Key key);

// The state of one network interface as the screen saver shows it.
struct InterfaceState {
  bool up = false;
  std::string firstAddress;  // may be empty on an interface that is up
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  virtual InterfaceState State(const std::string& name) = 0;
};

// The screen saver's four lines: two centred notices, then "LAN: " and
// "WiFi: " with the first address of eth0 and wlan0 where they are up (also
// centred); when eth0 is down the WiFi line moves up into its place.
std::string ScreenSaverMessage(NetworkInterfaces& network, int rowWidth);

// One screen as text, handed to the screen observer each time a screen is
// drawn: the simulated board keeps the last one beside the panel's picture,
// and scripted runs read what the agent showed.
struct ShownScreen {
  enum class Kind { Info, Dialog, RefreshingDialog, Menu, Image, ScreenSaver };
  Kind kind = Kind::Info;
  std::string text;  // the message, the menu's title and entries one a line, or the file name
  std::string leftLabel;
  std::string rightLabel;
};
using ScreenObserver = std::function<void(const ShownScreen&)>;

struct UiSettings {
  // Where the font and the pictures are looked up among the agent's
  // built-in files (display/assets).
  std::string fontsPath = "/fonts";
  std::string imagesPath = "/images";
  std::string fontName = "DejaVuSans-Bold.ttf";
  int fontHeight = 11;
  int verticalSpacing = 2;
  int leftMargin = 2;
  std::chrono::milliseconds screenSaverTimeout{60'000};
  std::chrono::milliseconds screenSaverMessagePeriod{20'000};
  int rowWidth = 20;  // characters, for centring
  ButtonPins buttons;
};

class UIWrapper {
 public:
  // Loads the font and opens the two buttons; fails when either is missing.
  static Result<std::unique_ptr<UIWrapper>> Create(OledDisplay& display, GpioLines& lines,
                                                   NetworkInterfaces& network, Sleeper& sleeper,
                                                   UiSettings settings = {});

  // The message, then a sleep of `displayTime` when it is above zero.
  Status DisplayInfo(std::string_view message,
                     std::chrono::milliseconds displayTime = std::chrono::milliseconds(0));
  // The message and the two labels; waits for one press and its release (a
  // button held when the dialog opens is let go first), clears the panel and
  // returns the key: Left, Right or Saver.
  Result<Key> DisplayDialog(std::string_view message, std::string_view leftLabel,
                            std::string_view rightLabel);
  // Draws what `text` returns, with the two labels, again and again until a
  // button is pressed; clears the panel and returns the key. `text` sets the
  // pace. Never starts the screen saver.
  Result<Key> DisplayRefreshingDialog(std::string_view leftLabel, std::string_view rightLabel,
                                      const std::function<std::string()>& text);
  // The menu: "Down" (left) moves the highlight, "Select" (right) returns
  // the highlighted index. Nothing for an empty list.
  Result<std::optional<size_t>> DisplayMenu(std::string_view title,
                                            const std::vector<std::string>& names,
                                            size_t initialChoice = 0);
  // Appends the line to the test story and shows its last four lines.
  Status AppendAndScrollDisplay(
      std::string_view line, std::chrono::milliseconds displayTime = std::chrono::milliseconds(0));
  // A full-screen picture from the images path; "image file <path> does not
  // exist" when there is none by that name.
  Status DisplayImage(std::string_view fileName,
                      std::chrono::milliseconds displayTime = std::chrono::milliseconds(0));

  // Called on the agent's task after each screen has reached the panel.
  void SetScreenObserver(ScreenObserver observer) { observer_ = std::move(observer); }

  void SetScreenSaverEnabled(bool enabled) { screenSaverEnabled_ = enabled; }
  bool ScreenSaverEnabled() const { return screenSaverEnabled_; }
  const std::vector<std::string>& TestStory() const { return testStory_; }
  const Font& TextFont() const { return *font_; }

  // A text shorter than `rowWidth` characters gets (rowWidth - length) / 2 + 1
  // leading blanks; a longer one is unchanged.
  static std::string CenterText(std::string_view text, int rowWidth = 20);

 private:
  UIWrapper(OledDisplay& display, PanelButtons buttons, NetworkInterfaces& network,
            Sleeper& sleeper, UiSettings settings, std::unique_ptr<Font> font);

  Image blank() const;
  Status push(const Image& image);
  void shown(ShownScreen::Kind kind, std::string_view text, std::string_view left = "",
             std::string_view right = "");
  void drawLabels(Image& image, std::string_view left, std::string_view right) const;
  // One look at the buttons after sleeping `delay`.
  Result<Key> readButtons(std::chrono::milliseconds delay);
  // Reads every `step` until a read returns nothing (the buttons are free).
  Status waitForRelease(std::chrono::milliseconds step);
  // Reads every `step` until a read returns a key.
  Result<Key> waitForKey(std::chrono::milliseconds step);
  Status screenSaver();
  // Scrolls the message up across the panel; true when a button ended it.
  Result<bool> scrollMessage(std::string_view message);

  OledDisplay& display_;
  PanelButtons buttons_;
  NetworkInterfaces& network_;
  Sleeper& sleeper_;
  const UiSettings settings_;
  std::unique_ptr<Font> font_;
  std::vector<std::string> testStory_;
  bool screenSaverEnabled_ = true;
  ScreenObserver observer_;
  std::chrono::milliseconds idle_{0};
};

}  // namespace zorian::display
