#include "display/oled/ssd1309.h"

#include <array>
#include <vector>

namespace zorian::display {

namespace {

// The controller family's usual configuration of a 128x64 panel, up to
// normal (not inverted) display.
constexpr std::array<uint8_t, 22> kStartUp{
    0xAE,        // display off
    0xD5, 0x80,  // clock divider, oscillator
    0xA8, 0x3F,  // multiplex ratio 64
    0xD3, 0x00,  // display offset 0
    0x40,        // start line 0
    0x8D, 0x14,  // charge pump on
    0x20, 0x00,  // horizontal addressing
    0xA1,        // segment re-map
    0xC8,        // COM scan from the bottom
    0xDA, 0x12,  // COM pins
    0xD9, 0xF1,  // pre-charge period
    0xDB, 0x40,  // VCOMH
    0xA4,        // display follows RAM
    0xA6,        // normal, not inverted
};
constexpr int kStartUpContrast = 0xCF;

constexpr int kPages = OledDisplay::kHeight / 8;
constexpr std::array<uint8_t, 6> kWholeWindow{0x21, 0x00, 0x7F, 0x22, 0x00, kPages - 1};

}  // namespace

Result<std::unique_ptr<SSD1309>> SSD1309::Open(std::unique_ptr<SpiLink> link) {
  std::unique_ptr<SSD1309> display(new SSD1309(std::move(link)));
  TRY_WRAP(display->Command(kStartUp), "ssd1309 start-up");
  TRY_WRAP(display->finishStartUp(kStartUpContrast), "ssd1309 start-up");
  return display;
}

Status SSD1309::Display(const Frame& frame) {
  TRY_WRAP(CheckFrame(frame, kWidth, kHeight, PixelFormat::Mono), "ssd1309");
  std::vector<uint8_t> data(static_cast<size_t>(kWidth) * kPages, 0);
  for (int page = 0; page < kPages; ++page) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t byte = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (frame.pixels[static_cast<size_t>(page * 8 + bit) * kWidth + x] > 0) byte |= 1 << bit;
      }
      data[static_cast<size_t>(page) * kWidth + x] = byte;
    }
  }
  TRY(Command(kWholeWindow));
  return Data(data);
}

}  // namespace zorian::display
