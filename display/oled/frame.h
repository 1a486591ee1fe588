#pragma once
// A finished picture for the front-panel display, as the user interface
// hands it to a driver: row-major pixels in one of two formats. The
// greyscale panel takes 24-bit colour (three bytes per pixel, red, green,
// blue); the monochrome panel takes two-level pixels (one byte per pixel,
// 0 dark, anything else lit).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::display {

enum class PixelFormat { Rgb24, Mono };

std::string_view FormatName(PixelFormat format);
size_t BytesPerPixel(PixelFormat format);

struct Frame {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::Rgb24;
  std::vector<uint8_t> pixels;

  // All pixels dark.
  static Frame Black(PixelFormat format, int width, int height);

  bool operator==(const Frame&) const = default;
};

// Fails, naming both, when `frame` is not `width` x `height` pixels of
// `format` or its pixel bytes do not add up to that.
Status CheckFrame(const Frame& frame, int width, int height, PixelFormat format);

// The greyscale panel's level (0 to 15) of a colour: its luma in 14-bit fixed
// point, so white is 15 and the menu's grey bar (128, 128, 128) is 8.
inline uint8_t GreyLevel(uint8_t red, uint8_t green, uint8_t blue) {
  return static_cast<uint8_t>((red * 306 + green * 601 + blue * 117) >> 14);
}

}  // namespace zorian::display
