/*
 * Decodes a PNG into one grey level per pixel and resamples such a picture to another size.
 * Decoding has libpng expand the file to RGBA, then weighs colour and alpha in integers. Sampling
 * works on the decoded picture and treats everything outside it as black.
 */
#include "display/raster/png_sampler.h"

#include <png.h>

#include <cmath>
#include <string>
#include <vector>

namespace zorian::display {

Result<Image> DecodeGreyPng(std::string_view fileBytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, fileBytes.data(), fileBytes.size()))
    return failf("png: {}", png.message);
  // Must be set between the two read calls: the buffer size and the decoded layout both follow
  // from it.
  png.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return failf("png: {}", why);
  }
  Image image = Image::Blank(static_cast<int>(png.width), static_cast<int>(png.height));
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const uint8_t* p = &rgba[i * 4];
    unsigned luma = (p[0] * 299u + p[1] * 587u + p[2] * 114u + 500u) / 1000u;
    // Scaling by alpha lays the pixel over black: luma 200 at alpha 128 gives 100.
    image.pixels[i] = static_cast<uint8_t>((luma * p[3] + 127u) / 255u);
  }
  return image;
}

Image SampleBilinear(const Image& source, int extentWidth, int extentHeight, int width,
                     int height) {
  Image out = Image::Blank(width, height);
  if (width <= 0 || height <= 0) return out;
  double scaleX = static_cast<double>(extentWidth) / width;
  double scaleY = static_cast<double>(extentHeight) / height;
  auto at = [&](int x, int y) -> double { return source.Contains(x, y) ? source.At(x, y) : 0.0; };
  for (int y = 0; y < height; ++y) {
    // Maps pixel centres, not corners: halving 4 rows to 2 puts row 0 at 0.5, midway between
    // source rows 0 and 1. At equal sizes v is y itself.
    double v = (y + 0.5) * scaleY - 0.5;
    // When enlarging, v can be negative: -0.25 must give row -1 with weight 0.75, where a plain
    // cast would give row 0.
    int y0 = static_cast<int>(std::floor(v));
    double fy = v - y0;
    for (int x = 0; x < width; ++x) {
      double u = (x + 0.5) * scaleX - 0.5;
      int x0 = static_cast<int>(std::floor(u));
      double fx = u - x0;
      double top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
      double bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
      out.Set(x, y, static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy)));
    }
  }
  return out;
}

}  // namespace zorian::display
