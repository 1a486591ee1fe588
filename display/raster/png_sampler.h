#pragma once
// Pictures for the panel from PNG files: decoded with libpng, laid over black
// where they are transparent and turned into grey with the usual luma weights
// (299, 587, 114 per thousand), then sampled bilinearly into a picture of the
// panel's size.

#include <string_view>

#include "core/pkg/errors/error.h"
#include "display/raster/image.h"

namespace zorian::display {

// Any PNG (grey, colour, palette, with or without alpha, 8 or 16 bits).
Result<Image> DecodeGreyPng(std::string_view fileBytes);

// A `width` x `height` picture of the area from (0, 0) to (extentWidth,
// extentHeight) of `source`: each pixel's centre is mapped into the area and
// interpolated between the four nearest source pixels; where the area reaches
// past the source the picture is black. With the area as large as the
// result, a source of that size comes out unchanged.
Image SampleBilinear(const Image& source, int extentWidth, int extentHeight, int width, int height);

}  // namespace zorian::display
