/*
 * Creates the grey picture, paints boxes into it and converts it for the panels. The functions
 * index the row-major pixels directly, so they rely on the vector holding exactly width times
 * height levels, as Blank sets it up. Dithering works on a copy and leaves its source unchanged.
 */
#include "display/raster/image.h"

#include <algorithm>

namespace zorian::display {

Image Image::Blank(int width, int height, bool twoLevel) {
  Image image{.width = std::max(width, 0), .height = std::max(height, 0), .twoLevel = twoLevel};
  image.pixels.assign(static_cast<size_t>(image.width) * image.height, kBlack);
  return image;
}

void FillBox(Image& image, int x0, int y0, int x1, int y1, uint8_t level) {
  // Corners are ordered first, then clipped. A box wholly outside ends up with left > right or top
  // > bottom, so the loops do nothing: columns 12 to 40 in a width of 10 give 12 and 9.
  int left = std::max(std::min(x0, x1), 0);
  int right = std::min(std::max(x0, x1), image.width - 1);
  int top = std::max(std::min(y0, y1), 0);
  int bottom = std::min(std::max(y0, y1), image.height - 1);
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x)
      image.pixels[static_cast<size_t>(y) * image.width + x] = level;
}

// Each side is clipped on its own, so a side outside the picture is left out and not moved to the
// border.
void OutlineBox(Image& image, int x0, int y0, int x1, int y1, uint8_t level) {
  FillBox(image, x0, y0, x1, y0, level);
  FillBox(image, x0, y1, x1, y1, level);
  FillBox(image, x0, y0, x0, y1, level);
  FillBox(image, x1, y0, x1, y1, level);
}

Frame ToFrame(const Image& image, PixelFormat format) {
  Frame frame = Frame::Black(format, image.width, image.height);
  size_t size = image.pixels.size();
  if (format == PixelFormat::Rgb24) {
    for (size_t i = 0; i < size; ++i)
      std::fill_n(frame.pixels.begin() + static_cast<ptrdiff_t>(i * 3), 3, image.pixels[i]);
  } else {
    for (size_t i = 0; i < size; ++i) frame.pixels[i] = image.pixels[i] > 0 ? 1 : 0;
  }
  return frame;
}

Image DiffuseToTwoLevels(const Image& image) {
  Image out = image;
  out.twoLevel = true;
  // Errors of the current and the next row, with one spare cell either side.
  std::vector<int> current(static_cast<size_t>(image.width) + 2, 0);
  std::vector<int> next(current.size(), 0);
  for (int y = 0; y < image.height; ++y) {
    // After the swap this row holds errors already used, so it must be cleared.
    std::fill(next.begin(), next.end(), 0);
    for (int x = 0; x < image.width; ++x) {
      int wanted = std::clamp(image.At(x, y) + current[x + 1], 0, 255);
      // Level 100 becomes 0 and leaves an error of 100: 43 goes right, and 18, 31 and 6 go below.
      // Cell x + 1 belongs to pixel x, so the edge pixels need no special case.
      int level = wanted >= 128 ? 255 : 0;
      out.pixels[static_cast<size_t>(y) * image.width + x] = static_cast<uint8_t>(level);
      int error = wanted - level;
      current[x + 2] += error * 7 / 16;
      next[x] += error * 3 / 16;
      next[x + 1] += error * 5 / 16;
      next[x + 2] += error * 1 / 16;
    }
    std::swap(current, next);
  }
  return out;
}

}  // namespace zorian::display
