#pragma once
// The monochrome panel (SSD1309). Every frame is sent whole: the full column
// and page window, then 1024 bytes, page by page (eight pixel rows each) and
// column by column within a page, the top row of a page in bit 0.

#include <memory>

#include "display/oled/oled_display.h"

namespace zorian::display {

class SSD1309 : public OledDisplay {
 public:
  // Runs the start-up over the freshly reset link: configuration, contrast
  // 0xCF, an all-black frame, panel on.
  static Result<std::unique_ptr<SSD1309>> Open(std::unique_ptr<SpiLink> link);
  ~SSD1309() override { (void)Close(); }

  PixelFormat Format() const override { return PixelFormat::Mono; }
  Status Display(const Frame& frame) override;

 private:
  using OledDisplay::OledDisplay;
};

}  // namespace zorian::display
