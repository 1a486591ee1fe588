#pragma once
// The greyscale panel (SSD1325, 16 levels). A frame is compared with the last
// one sent in four areas of 64x32 pixels; only the bounding box of the
// changed pixels of each area is sent, widened to whole groups of four pixels
// (the controller addresses two pixels per column, and the window's edges
// stay on byte pairs), with two pixels per byte, the left one in the low
// nibble. The first frame after start, and the first after a failed write,
// is sent whole.

#include <memory>
#include <optional>

#include "display/oled/oled_display.h"

namespace zorian::display {

class SSD1325 : public OledDisplay {
 public:
  // Runs the start-up over the freshly reset link: configuration, contrast
  // 0x7F, an all-black frame, panel on.
  static Result<std::unique_ptr<SSD1325>> Open(std::unique_ptr<SpiLink> link);
  ~SSD1325() override { (void)Close(); }

  PixelFormat Format() const override { return PixelFormat::Rgb24; }
  Status Display(const Frame& frame) override;

 private:
  using OledDisplay::OledDisplay;
  Status sendArea(const Frame& frame, int areaX, int areaY);

  std::optional<Frame> last_;  // what the panel holds; empty when unknown
};

}  // namespace zorian::display
