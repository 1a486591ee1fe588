#pragma once
// TrueType text on the panel's picture through FreeType, at one pixel size.
// A message is drawn as lines separated by "\n", each line's top at the
// previous one's plus the pixel size plus the line spacing, the glyphs on a
// baseline one ascent below the line's top. Text is UTF-8 (a byte that does
// not decode draws U+FFFD). On a grey picture glyph edges are anti-aliased;
// on a two-level picture glyphs are rendered in two levels.
//
// The font file's bytes must outlive the font (the embedded font is static).
// Not thread-safe: FreeType's face holds the glyph being rendered.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/pkg/errors/error.h"
#include "display/raster/image.h"

namespace zorian::display {

class Font {
 public:
  // Fails when FreeType cannot read the bytes as a font.
  static Result<std::unique_ptr<Font>> Load(std::string_view fileBytes, int pixelSize);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  int PixelSize() const { return pixelSize_; }
  // Pixels from a line's top to its baseline.
  int Ascent() const { return ascent_; }
  // The advance of the widest line, in whole pixels, without line spacing.
  int Width(std::string_view text) const;
  // Total height of the lines with `spacing` extra pixels between them.
  int Height(std::string_view text, int spacing) const;
  void Draw(Image& image, int x, int y, std::string_view text, uint8_t level, int spacing) const;

 private:
  struct Handles;
  Font(std::unique_ptr<Handles> handles, int pixelSize, int ascent);
  void drawLine(Image& image, int x, int baseline, std::string_view line, uint8_t level) const;

  std::unique_ptr<Handles> handles_;
  int pixelSize_;
  int ascent_;
};

}  // namespace zorian::display
