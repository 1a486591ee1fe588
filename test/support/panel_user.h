#pragma once
// A user at the simulated front panel, on a clock of the test's own: time
// passes only when the agent sleeps. The user watches the screens the user
// interface reports and presses a button when the screen it waits for is
// on the panel: each step waits until the panel shows a screen, drawn after
// the previous press, whose text contains the step's text. A press holds the button for 50 ms and
// comes 200 ms after the last release at the earliest.
//
// Every screen and every sleep is kept. When the agent waits longer than
// `idleLimit` after the last press, the user gives up by throwing, so a
// scripted run that waits for a press that never comes fails instead of
// hanging.

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "core/pkg/gpio/gpio_lines.h"
#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "display/ui/panel_buttons.h"
#include "display/ui/ui_wrapper.h"

namespace zorian::testing {

class PanelUser : public display::Sleeper {
 public:
  explicit PanelUser(SimulatedGpioLines& lines, display::ButtonPins pins = {});

  // Hand this to the user interface (UIWrapper::SetScreenObserver).
  display::ScreenObserver Observer();

  // Presses `key` once a screen containing `text` has been shown for
  // `after`.
  PanelUser& When(std::string text, display::Key key,
                  std::chrono::milliseconds after = std::chrono::milliseconds(0));
  // Chooses entry `index` (from 0) of the menu titled `title`: "Down"
  // `index` times, then "Select".
  PanelUser& Choose(const std::string& title, size_t index);

  void Sleep(std::chrono::milliseconds duration) override;

  std::chrono::milliseconds Now() const { return now_; }
  bool Done() const { return steps_.empty(); }
  // The texts of the screens shown so far, in order.
  std::vector<std::string> Texts() const;
  // The first screen at or after `from` whose text contains `text`; -1.
  int Find(const std::string& text, size_t from = 0) const;

  std::vector<display::ShownScreen> screens;
  std::vector<std::chrono::milliseconds> shownAt;
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::milliseconds idleLimit{std::chrono::hours(4)};

 private:
  struct Step {
    std::string text;
    display::Key key;
    std::chrono::milliseconds after;
  };
  std::string line(display::Key key) const;

  SimulatedGpioLines& lines_;
  display::ButtonPins pins_;
  std::deque<Step> steps_;
  display::Key down_ = display::Key::None;
  std::chrono::milliseconds releaseAt_{0};
  std::chrono::milliseconds lastPress_{0};
  std::chrono::milliseconds lastRelease_{0};
  // Screens before this index were drawn before the last press.
  size_t fresh_ = 0;
  std::chrono::milliseconds now_{0};
};

}  // namespace zorian::testing
