#include "test/support/panel_user.h"

#include <stdexcept>

namespace zorian::testing {

using display::Key;
using std::chrono::milliseconds;

namespace {
// Between a release and the next press: longer than the menu's pause after
// a key, as a person's would be.
constexpr milliseconds kPause{200};
}  // namespace

PanelUser::PanelUser(SimulatedGpioLines& lines, display::ButtonPins pins)
    : lines_(lines), pins_(std::move(pins)) {
  lines_.SetInputLevel(pins_.left, 1);
  lines_.SetInputLevel(pins_.right, 1);
}

display::ScreenObserver PanelUser::Observer() {
  return [this](const display::ShownScreen& screen) {
    screens.push_back(screen);
    shownAt.push_back(now_);
  };
}

PanelUser& PanelUser::When(std::string text, Key key, milliseconds after) {
  steps_.push_back({std::move(text), key, after});
  return *this;
}

PanelUser& PanelUser::Choose(const std::string& title, size_t index) {
  for (size_t i = 0; i < index; ++i) When(title, Key::Left);
  return When(title, Key::Right);
}

std::string PanelUser::line(Key key) const { return key == Key::Left ? pins_.left : pins_.right; }

void PanelUser::Sleep(milliseconds duration) {
  sleeps.push_back(duration);
  now_ += duration;
  if (down_ != Key::None && now_ >= releaseAt_) {
    lines_.SetInputLevel(line(down_), 1);
    down_ = Key::None;
    lastRelease_ = now_;
  }
  if (down_ == Key::None && !steps_.empty()) {
    const Step& step = steps_.front();
    // What the panel shows now, if it was drawn after the last press; a
    // user's next press comes a moment after the last release, and `after`
    // counts from the first screen drawn after the last press.
    if (screens.size() > fresh_ && screens.back().text.find(step.text) != std::string::npos &&
        now_ >= lastRelease_ + kPause && now_ >= shownAt[fresh_] + step.after) {
      lines_.SetInputLevel(line(step.key), 0);
      down_ = step.key;
      releaseAt_ = now_ + milliseconds(50);
      lastPress_ = now_;
      fresh_ = screens.size();
      steps_.pop_front();
    }
  }
  if (down_ == Key::None && now_ > lastPress_ + idleLimit) {
    std::string last = screens.empty() ? "nothing" : screens.back().text;
    std::string next =
        steps_.empty() ? "no step left" : "waiting for \"" + steps_.front().text + "\"";
    throw std::runtime_error("the panel user gave up (" + next + "); the panel shows: " + last);
  }
}

std::vector<std::string> PanelUser::Texts() const {
  std::vector<std::string> texts;
  for (const auto& screen : screens) texts.push_back(screen.text);
  return texts;
}

int PanelUser::Find(const std::string& text, size_t from) const {
  for (size_t i = from; i < screens.size(); ++i)
    if (screens[i].text.find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

}  // namespace zorian::testing
