/*
 * Builds black frames and checks that a frame's shape and byte count are what a panel takes.
 */
#include "display/oled/frame.h"

namespace zorian::display {

std::string_view FormatName(PixelFormat format) {
  return format == PixelFormat::Rgb24 ? "rgb24" : "mono";
}

size_t BytesPerPixel(PixelFormat format) { return format == PixelFormat::Rgb24 ? 3 : 1; }

Frame Frame::Black(PixelFormat format, int width, int height) {
  Frame frame{.width = width, .height = height, .format = format};
  // A zero or negative side leaves the pixels empty; cast to size_t, a negative one would ask for
  // a huge buffer.
  if (width > 0 && height > 0)
    frame.pixels.assign(static_cast<size_t>(width) * height * BytesPerPixel(format), 0);
  return frame;
}

Status CheckFrame(const Frame& frame, int width, int height, PixelFormat format) {
  bool shapeFits = frame.width == width && frame.height == height && frame.format == format;
  // The cast makes the whole product size_t: 128 x 64 x 3 gives 24576 bytes for rgb24.
  size_t expected = static_cast<size_t>(width) * height * BytesPerPixel(format);
  if (!shapeFits || frame.pixels.size() != expected) {
    return failf("frame of {}x{} {} ({} bytes) refused: the panel takes {}x{} {} ({} bytes)",
                 frame.width, frame.height, FormatName(frame.format), frame.pixels.size(), width,
                 height, FormatName(format), expected);
  }
  return ok();
}

}  // namespace zorian::display
