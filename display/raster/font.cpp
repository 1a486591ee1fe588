/*
 * Opens a font held in memory with FreeType, then measures and draws UTF-8 text with it. Measuring
 * and drawing both split the text into lines and decode each line to code points, then load glyphs
 * one by one into the face's single glyph slot. Horizontal positions are summed in 1/64 pixel and
 * rounded only when a whole pixel is needed. Glyph pixels are either set outright or blended with
 * what the picture already holds.
 */
#include "display/raster/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <string>
#include <vector>

namespace zorian::display {

// The face goes first, because closing the library also destroys its faces. The null checks cover
// a Load that failed halfway.
struct Font::Handles {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Handles() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

namespace {

// Gives at least one line: empty text is one empty line, and "a\n" is "a" followed by an empty
// line. The views point into `text`.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Code points of a UTF-8 line; each byte that does not start a well-formed
// sequence stands for U+FFFD.
std::vector<char32_t> decodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t extra = byte < 0x80           ? 0
                   : (byte >> 5) == 0x6  ? 1
                   : (byte >> 4) == 0xE  ? 2
                   : (byte >> 3) == 0x1E ? 3
                                         : 4;
    // Keeps the payload bits of the lead byte: five, four or three for one, two or three following
    // bytes. For C3 A9 that is 3, and the loop makes it 3 << 6 | 0x29 = U+00E9.
    char32_t code = byte & (extra == 0 ? 0x7F : 0x7F >> (extra + 1));
    // A sequence cut off by the end of the text is bad, which also keeps text[i + k] in range.
    bool good = extra < 4 && i + extra < text.size();
    for (size_t k = 1; good && k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      good = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (!good) {
      out.push_back(U'\uFFFD');
      // Only one byte is skipped, so C3 followed by "A" gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.push_back(code);
    i += extra + 1;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Font>> Font::Load(std::string_view fileBytes, int pixelSize) {
  auto handles = std::make_unique<Handles>();
  if (FT_Init_FreeType(&handles->library) != 0) return fail("font: cannot start FreeType");
  if (FT_New_Memory_Face(handles->library, reinterpret_cast<const FT_Byte*>(fileBytes.data()),
                         static_cast<FT_Long>(fileBytes.size()), 0, &handles->face) != 0)
    return fail("font: not a font file FreeType can read");
  if (FT_Set_Pixel_Sizes(handles->face, 0, static_cast<FT_UInt>(pixelSize)) != 0)
    return failf("font: cannot set a size of {} pixels", pixelSize);
  // The ascender is in 1/64 pixel and is rounded up: 641 becomes 11, not 10.
  int ascent = static_cast<int>((handles->face->size->metrics.ascender + 63) >> 6);
  return std::unique_ptr<Font>(new Font(std::move(handles), pixelSize, ascent));
}

Font::Font(std::unique_ptr<Handles> handles, int pixelSize, int ascent)
    : handles_(std::move(handles)), pixelSize_(pixelSize), ascent_(ascent) {}

Font::~Font() = default;

int Font::Width(std::string_view text) const {
  int widest = 0;
  for (auto line : splitLines(text)) {
    FT_Pos advance = 0;
    for (char32_t code : decodeUtf8(line)) {
      if (FT_Load_Char(handles_->face, code, FT_LOAD_DEFAULT) == 0)
        advance += handles_->face->glyph->advance.x;
    }
    // Rounding once per line keeps fractions from being lost: three advances of 474/64 make 22
    // pixels, where rounding each would give 21.
    widest = std::max(widest, static_cast<int>((advance + 32) >> 6));
  }
  return widest;
}

int Font::Height(std::string_view text, int spacing) const {
  auto count = static_cast<int>(splitLines(text).size());
  return count * pixelSize_ + (count - 1) * spacing;
}

void Font::Draw(Image& image, int x, int y, std::string_view text, uint8_t level,
                int spacing) const {
  int top = y;
  for (auto line : splitLines(text)) {
    drawLine(image, x, top + ascent_, line, level);
    top += pixelSize_ + spacing;
  }
}

void Font::drawLine(Image& image, int x, int baseline, std::string_view line, uint8_t level) const {
  FT_Int32 flags = FT_LOAD_RENDER | (image.twoLevel ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
  FT_Pos pen = 0;  // 26.6 fixed point
  for (char32_t code : decodeUtf8(line)) {
    if (FT_Load_Char(handles_->face, code, flags) != 0) continue;
    FT_GlyphSlot glyph = handles_->face->glyph;
    const FT_Bitmap& bitmap = glyph->bitmap;
    int left = x + static_cast<int>((pen + 32) >> 6) + glyph->bitmap_left;
    int top = baseline - glyph->bitmap_top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      // The pitch is signed, so the row is widened to a signed type before multiplying.
      const unsigned char* bits = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
      for (unsigned column = 0; column < bitmap.width; ++column) {
        int px = left + static_cast<int>(column);
        int py = top + static_cast<int>(row);
        // Clips glyphs that cross an edge. It must come before At, which does not check its
        // coordinates.
        if (!image.Contains(px, py)) continue;
        if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
          // One bit per pixel, leftmost in the top bit: column 10 is bit 0x20 of byte 1.
          if (bits[column / 8] & (0x80 >> (column % 8))) image.Set(px, py, level);
          continue;
        }
        int coverage = bits[column];
        if (coverage == 0) continue;
        int under = image.At(px, py);
        // Moves the old level towards `level` by coverage/255: white over black at coverage 128
        // gives 128.
        image.Set(px, py, static_cast<uint8_t>(under + ((level - under) * coverage + 127) / 255));
      }
    }
    pen += glyph->advance.x;
  }
}

}  // namespace zorian::display
