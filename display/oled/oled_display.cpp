/*
 * Sends the control commands both drivers share and keeps the order of start-up and shutdown.
 */
#include "display/oled/oled_display.h"

#include <array>

namespace zorian::display {

namespace {
constexpr uint8_t kDisplayOn = 0xAF;
constexpr uint8_t kDisplayOff = 0xAE;
constexpr uint8_t kSetContrast = 0x81;
}  // namespace

Status OledDisplay::Show() { return link_->Command(std::array{kDisplayOn}); }

Status OledDisplay::Hide() { return link_->Command(std::array{kDisplayOff}); }

Status OledDisplay::Contrast(int level) {
  if (level < 0 || level > 255) return failf("contrast {} out of range 0 to 255", level);
  return link_->Command(std::array{kSetContrast, static_cast<uint8_t>(level)});
}

Status OledDisplay::finishStartUp(int contrast) {
  TRY(Contrast(contrast));
  // Clearing before Show keeps old panel memory from being lit.
  TRY(Clear());
  return Show();
}

Status OledDisplay::Close() {
  // A closed link refuses writes, so a repeated call must return before Hide and Clear.
  if (link_->Closed()) return ok();
  Status first = ok();
  auto keep = [&first](Status s) {
    if (!s && first) first = std::move(s);
  };
  keep(Hide());
  keep(Clear());
  keep(link_->Close());
  return first;
}

}  // namespace zorian::display
