#pragma once
// The simulated board's two panel buttons, pressed from outside: a FIFO
// that takes one word a line, "left" or "right" ("L", "R"), and holds that
// button down for a moment, then lets it go. Only the agent polls the
// buttons, so the control lives in the agent's process, and only on the
// simulated board.
//
// A thread of its own reads the FIFO and sets the simulated lines (which are
// thread-safe); the destructor stops it and removes the FIFO.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/pkg/errors/error.h"
#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "display/ui/panel_buttons.h"

namespace zorian::display {

class PanelButtonControl {
 public:
  // Both buttons start released.
  static Result<std::unique_ptr<PanelButtonControl>> Open(const std::string& fifoPath,
                                                          SimulatedGpioLines& lines,
                                                          ButtonPins pins = {});
  ~PanelButtonControl();

  static constexpr std::chrono::milliseconds kHold{200};

 private:
  PanelButtonControl(std::string path, int fifo, int wake[2], SimulatedGpioLines& lines,
                     ButtonPins pins);
  void run();
  void press(const std::string& line);

  const std::string path_;
  const int fifo_;
  const int wakeRead_;
  const int wakeWrite_;
  SimulatedGpioLines& lines_;
  const ButtonPins pins_;
  std::thread reader_;
};

}  // namespace zorian::display
