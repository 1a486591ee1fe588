/*
 * Finds the two button lines by pin name, failing with the button's name if either is missing, and
 * reads them as active low.
 */
#include "display/ui/panel_buttons.h"

#include <thread>

namespace zorian::display {

void RealSleeper::Sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

Result<PanelButtons> PanelButtons::Open(GpioLines& lines, const ButtonPins& pins) {
  auto left = lines.FindLine(pins.left);
  if (!left) return fail(wrap(left.error(), "left button"));
  auto right = lines.FindLine(pins.right);
  if (!right) return fail(wrap(right.error(), "right button"));
  return PanelButtons(std::move(*left), std::move(*right));
}

bool PanelButtons::pressed(GpioLine& line) {
  auto level = line.ReadPulledUpInput();
  // A failed read counts as not pressed.
  return level && *level == 0;
}

}  // namespace zorian::display
