/*
 * Writes and reads 8-bit grey pictures with libpng's simplified png_image interface. Both
 * functions report failures as an error that names the path, and release libpng's state on the way
 * out.
 */
#include "display/simulatedpanel/grey_png.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace zorian::display {

Status WriteGreyPng(const std::string& path, const GreyImage& image) {
  // libpng gets only a pointer to the pixels, so their number must match the size beforehand. The
  // cast makes the product a size_t, not an int.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height)
    return failf("png {}: bad image of {}x{} with {} bytes", path, image.width, image.height,
                 image.pixels.size());
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_GRAY;
  std::string temporary = path + ".tmp";
  if (!png_image_write_to_file(&png, temporary.c_str(), 0, image.pixels.data(), 0, nullptr)) {
    // Copied before the cleanup, as the text lives inside `png`.
    std::string why = png.message;
    png_image_free(&png);
    std::remove(temporary.c_str());
    return failf("png {}: {}", path, why);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, because std::remove may change errno.
    int err = errno;
    std::remove(temporary.c_str());
    return failf("png {}: {}", path, std::generic_category().message(err));
  }
  return ok();
}

Result<GreyImage> ReadGreyPng(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str()))
    return failf("png {}: {}", path, png.message);
  // Set between the two read calls: it selects the conversion to grey, and PNG_IMAGE_SIZE below
  // depends on it.
  png.format = PNG_FORMAT_GRAY;
  GreyImage image{.width = static_cast<int>(png.width), .height = static_cast<int>(png.height)};
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return failf("png {}: {}", path, why);
  }
  return image;
}

}  // namespace zorian::display
