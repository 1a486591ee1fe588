#pragma once
// 8-bit greyscale PNG files: what the simulated panel saves of its picture.

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::display {

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // row-major, one byte per pixel
  bool operator==(const GreyImage&) const = default;
};

// Writes under a temporary name beside `path` and renames it into place, so
// a reader never sees half a picture.
Status WriteGreyPng(const std::string& path, const GreyImage& image);
// Any PNG, converted to 8-bit grey.
Result<GreyImage> ReadGreyPng(const std::string& path);

}  // namespace zorian::display
