#include "display/oled/ssd1325.h"

#include <algorithm>
#include <array>
#include <vector>

namespace zorian::display {

namespace {

constexpr int kAreaWidth = 64;
constexpr int kAreaHeight = 32;

// Configuration after the reset pulse, up to normal display mode. The
// re-map, offset and start line fit the board's panel wiring; the grey-scale
// table is the panel's gamma.
constexpr std::array<uint8_t, 38> kStartUp{
    0xAE,                                                  // display off
    0xB3, 0xF1,                                            // clock divider, oscillator
    0xA8, 0x3F,                                            // multiplex ratio 64
    0xA2, 0x40,                                            // display offset
    0xA1, 0x00,                                            // start line 0
    0xAD, 0x02,                                            // master configuration
    0xA0, 0x53,                                            // re-map
    0x86,                                                  // full current range
    0xB8, 0x01, 0x11, 0x22, 0x32, 0x43, 0x54, 0x65, 0x76,  // grey-scale table
    0xB2, 0x51,                                            // row period
    0xB1, 0x55,                                            // phase length
    0xB4, 0x02,                                            // pre-charge compensation level
    0xB0, 0x28,                                            // pre-charge compensation enable
    0xBC, 0x10,                                            // pre-charge voltage
    0xBE, 0x1C,                                            // VCOMH
    0xBF, 0x0D,                                            // VSL
    0xA4,                                                  // normal display
};
constexpr int kStartUpContrast = 0x7F;

constexpr uint8_t kSetColumns = 0x15;
constexpr uint8_t kSetRows = 0x75;

uint8_t levelAt(const Frame& frame, int x, int y) {
  const uint8_t* p = &frame.pixels[(static_cast<size_t>(y) * frame.width + x) * 3];
  return GreyLevel(p[0], p[1], p[2]);
}

bool samePixel(const Frame& a, const Frame& b, int x, int y) {
  size_t i = (static_cast<size_t>(y) * a.width + x) * 3;
  return a.pixels[i] == b.pixels[i] && a.pixels[i + 1] == b.pixels[i + 1] &&
         a.pixels[i + 2] == b.pixels[i + 2];
}

}  // namespace

Result<std::unique_ptr<SSD1325>> SSD1325::Open(std::unique_ptr<SpiLink> link) {
  std::unique_ptr<SSD1325> display(new SSD1325(std::move(link)));
  TRY_WRAP(display->Command(kStartUp), "ssd1325 start-up");
  TRY_WRAP(display->finishStartUp(kStartUpContrast), "ssd1325 start-up");
  return display;
}

Status SSD1325::Display(const Frame& frame) {
  TRY_WRAP(CheckFrame(frame, kWidth, kHeight, PixelFormat::Rgb24), "ssd1325");
  for (int areaY = 0; areaY < kHeight; areaY += kAreaHeight) {
    for (int areaX = 0; areaX < kWidth; areaX += kAreaWidth) {
      if (auto sent = sendArea(frame, areaX, areaY); !sent) {
        // Part of the frame may have reached the panel: compare the next one
        // with nothing, so it goes out whole.
        last_.reset();
        return sent;
      }
    }
  }
  last_ = frame;
  return ok();
}

Status SSD1325::sendArea(const Frame& frame, int areaX, int areaY) {
  int left = areaX, top = areaY;
  int right = areaX + kAreaWidth, bottom = areaY + kAreaHeight;  // exclusive
  if (last_) {
    int minX = right, minY = bottom, maxX = -1, maxY = -1;
    for (int y = areaY; y < areaY + kAreaHeight; ++y) {
      for (int x = areaX; x < areaX + kAreaWidth; ++x) {
        if (samePixel(frame, *last_, x, y)) continue;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
    }
    if (maxX < 0) return ok();
    left = minX & ~3;
    right = (maxX + 1 + 3) & ~3;
    top = minY;
    bottom = maxY + 1;
  }
  const std::array<uint8_t, 6> window{
      kSetColumns, static_cast<uint8_t>(left / 2), static_cast<uint8_t>((right - 1) / 2),
      kSetRows,    static_cast<uint8_t>(top),      static_cast<uint8_t>(bottom - 1)};
  TRY(Command(window));
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(right - left) / 2 * (bottom - top));
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; x += 2) {
      data.push_back(static_cast<uint8_t>(levelAt(frame, x, y) | levelAt(frame, x + 1, y) << 4));
    }
  }
  return Data(data);
}

}  // namespace zorian::display
