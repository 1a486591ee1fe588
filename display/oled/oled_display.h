#pragma once
// The front panel's 128x64 OLED display as the user interface sees it: a
// driver takes whole frames and switches the panel on and off. SSD1325
// (greyscale, 24-bit colour frames) and SSD1309 (monochrome, two-level
// frames) are the two drivers; each owns its SPI link. Used from the agent's
// single task; not thread-safe.
//
// At the end of its life a driver leaves the panel dark: display off, an
// all-black frame, the link closed and its lines released (Close, which the
// destructor calls when nobody has).

#include <cstdint>
#include <memory>
#include <span>

#include "core/pkg/errors/error.h"
#include "display/oled/frame.h"
#include "display/oled/spi_link.h"

namespace zorian::display {

class OledDisplay {
 public:
  static constexpr int kWidth = 128;
  static constexpr int kHeight = 64;

  virtual ~OledDisplay() = default;

  // The pixel format frames must have.
  virtual PixelFormat Format() const = 0;
  // Sends the frame; a frame of another size or format is refused before any
  // byte reaches the panel.
  virtual Status Display(const Frame& frame) = 0;

  Status Show();  // panel on
  Status Hide();  // panel off; the picture stays in the panel's memory
  Status Clear() { return Display(Frame::Black(Format(), kWidth, kHeight)); }
  Status Command(std::span<const uint8_t> bytes) { return link_->Command(bytes); }
  Status Data(std::span<const uint8_t> bytes) { return link_->Data(bytes); }
  // Level 0 to 255; anything else is refused.
  Status Contrast(int level);
  // Panel off, an all-black frame, link closed. Safe to call again; every
  // step is tried even when an earlier one failed, the first failure is
  // returned.
  Status Close();

 protected:
  explicit OledDisplay(std::unique_ptr<SpiLink> link) : link_(std::move(link)) {}
  // The common tail of both start-ups: contrast, an all-black frame, panel on.
  Status finishStartUp(int contrast);

  std::unique_ptr<SpiLink> link_;
};

}  // namespace zorian::display
