#pragma once
// The front panel's two push-buttons and the pause between two looks at
// them. The buttons are polled inputs with the pull-up on, so a pressed
// button reads low; there is no edge interrupt. Sleeping goes through
// `Sleeper` so that tests run the user interface on a clock of their own.
// Used from the agent's single task; not thread-safe.

#include <chrono>
#include <memory>
#include <string>

#include "core/pkg/errors/error.h"
#include "core/pkg/gpio/gpio_lines.h"

namespace zorian::display {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

class RealSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::milliseconds duration) override;
};

// Left is key S1 (header pin 18), right key S2 (header pin 22).
struct ButtonPins {
  std::string left = "GPIO24";
  std::string right = "GPIO25";
};

class PanelButtons {
 public:
  // Fails when a line is not on the board.
  static Result<PanelButtons> Open(GpioLines& lines, const ButtonPins& pins = {});

  // A line that cannot be read counts as released: a broken button must not
  // look held and select menu entries on its own.
  bool LeftPressed() const { return pressed(*left_); }
  bool RightPressed() const { return pressed(*right_); }
  bool AnyPressed() const { return LeftPressed() || RightPressed(); }

 private:
  PanelButtons(std::shared_ptr<GpioLine> left, std::shared_ptr<GpioLine> right)
      : left_(std::move(left)), right_(std::move(right)) {}
  static bool pressed(GpioLine& line);

  std::shared_ptr<GpioLine> left_;
  std::shared_ptr<GpioLine> right_;
};

}  // namespace zorian::display
