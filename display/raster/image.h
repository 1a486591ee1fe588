#pragma once
// The front panel's off-screen picture: one grey level (0 black to 255
// white) per pixel, row-major. Every colour the user interface draws is a
// grey ("white" text and frames, the "gray" selection bar, "black"), so the
// raster keeps one byte per pixel and widens it to the greyscale panel's
// 24-bit frames, or cuts it to the monochrome panel's two levels, only when
// the picture is handed to a driver.
//
// A picture made for the monochrome panel is two-level: text is drawn
// without anti-aliasing there, so that no grey edge turns into a lit pixel.

#include <cstdint>
#include <vector>

#include "display/oled/frame.h"

namespace zorian::display {

inline constexpr uint8_t kBlack = 0;
inline constexpr uint8_t kGray = 128;
inline constexpr uint8_t kWhite = 255;

struct Image {
  int width = 0;
  int height = 0;
  bool twoLevel = false;
  std::vector<uint8_t> pixels;

  // All black.
  static Image Blank(int width, int height, bool twoLevel = false);
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  uint8_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  // Pixels outside the picture are ignored.
  void Set(int x, int y, uint8_t level) {
    if (Contains(x, y)) pixels[static_cast<size_t>(y) * width + x] = level;
  }
  bool operator==(const Image&) const = default;
};

// Boxes between two corners, both corners included, in either order; the
// parts outside the picture are cut off.
void FillBox(Image& image, int x0, int y0, int x1, int y1, uint8_t level);
void OutlineBox(Image& image, int x0, int y0, int x1, int y1, uint8_t level);

// The picture as a driver takes it: grey repeated in red, green and blue for
// the greyscale panel; lit wherever the level is above 0 for the monochrome
// one.
Frame ToFrame(const Image& image, PixelFormat format);

// Two levels (0 and 255) by Floyd-Steinberg error diffusion: each pixel is
// set to the nearer level and the rest of its error is passed on to the
// right (7/16) and to the row below (3/16, 5/16, 1/16), so a grey area comes
// out as a pattern of the same mean brightness. Used for pictures on the
// monochrome panel.
Image DiffuseToTwoLevels(const Image& image);

}  // namespace zorian::display
