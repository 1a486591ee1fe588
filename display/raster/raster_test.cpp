/*
 * Checks the raster code on small pictures whose results can be worked out by hand, and on the
 * built-in images and font. Exact levels are compared where the arithmetic is fixed. Dithering and
 * text are judged by counting pixels at or above a level, so those tests do not depend on exact
 * patterns or glyph shapes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "display/assets/panel_assets.h"
#include "display/raster/font.h"
#include "display/raster/image.h"
#include "display/raster/png_sampler.h"

namespace zorian::display {
namespace {

// Both corners are included and nothing is clipped, so the box must lie inside the picture.
int countAtLeast(const Image& image, int x0, int y0, int x1, int y1, uint8_t level) {
  int count = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) count += image.At(x, y) >= level ? 1 : 0;
  return count;
}

TEST(RasterTest, BoxesIncludeBothCornersAndAreClipped) {
  Image image = Image::Blank(10, 8);
  FillBox(image, 7, 5, 2, 1, kGray);  // corners in either order
  FillBox(image, 8, 6, 40, 40, kWhite);
  OutlineBox(image, 0, 0, 3, 3, kWhite);
  // The points pair corners of each box with pixels just outside: (8, 5) is right of the grey box
  // and above the white one, (7, 6) below the grey and left of the white. (1, 1) shows that the
  // outline is not filled.
  const struct {
    int x, y;
    uint8_t level;
  } expected[] = {{2, 1, kGray},  {7, 5, kGray},  {1, 4, kBlack}, {8, 5, kBlack}, {9, 7, kWhite},
                  {8, 6, kWhite}, {7, 6, kBlack}, {0, 3, kWhite}, {3, 0, kWhite}, {1, 1, kBlack}};
  for (const auto& e : expected) {
    SCOPED_TRACE(testing::Message() << e.x << "," << e.y);
    EXPECT_EQ(image.At(e.x, e.y), e.level);
  }
}

TEST(RasterTest, FramesForBothPanels) {
  Image image = Image::Blank(3, 1);
  // Level 1 is the darkest that must still light a pixel on the monochrome panel.
  image.pixels = {0, 1, 200};
  Frame colour = ToFrame(image, PixelFormat::Rgb24);
  EXPECT_EQ(colour.pixels, (std::vector<uint8_t>{0, 0, 0, 1, 1, 1, 200, 200, 200}));
  EXPECT_TRUE(CheckFrame(colour, 3, 1, PixelFormat::Rgb24));
  Frame mono = ToFrame(image, PixelFormat::Mono);
  EXPECT_EQ(mono.pixels, (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_TRUE(CheckFrame(mono, 3, 1, PixelFormat::Mono));
}

TEST(RasterTest, ErrorDiffusionKeepsTheMeanBrightness) {
  for (int grey : {0, 32, 64, 128, 192, 255}) {
    SCOPED_TRACE(grey);
    Image image = Image::Blank(64, 32);
    std::fill(image.pixels.begin(), image.pixels.end(), static_cast<uint8_t>(grey));
    Image two = DiffuseToTwoLevels(image);
    EXPECT_TRUE(two.twoLevel);
    EXPECT_TRUE(std::all_of(two.pixels.begin(), two.pixels.end(),
                            [](uint8_t p) { return p == 0 || p == 255; }));
    double lit = countAtLeast(two, 0, 0, 63, 31, 255) / double(64 * 32);
    // The tolerance allows about 41 of the 2048 pixels for rounding and for error lost at the
    // edges. Grey 64 should light about 514.
    EXPECT_NEAR(lit, grey / 255.0, 0.02);
  }
}

TEST(RasterTest, BilinearSampling) {
  Image source = Image::Blank(4, 2);
  source.pixels = {0, 100, 200, 40, 10, 20, 30, 50};
  // The area as large as the result: unchanged.
  EXPECT_EQ(SampleBilinear(source, 4, 2, 4, 2).pixels, source.pixels);
  // Half size: each pixel centre falls between four source pixels.
  Image half = SampleBilinear(source, 4, 2, 2, 1);
  // The first pixel is (0 + 100 + 10 + 20) / 4 = 32.5, rounded to 33; the second is (200 + 40 + 30
  // + 50) / 4 = 80.
  EXPECT_EQ(half.pixels, (std::vector<uint8_t>{33, 80}));
  // An area past the source: black there.
  Image wide = SampleBilinear(source, 6, 3, 6, 3);
  // The scale is 1 here, so (1, 1) is the source's own pixel, while column 5 and row 2 lie beyond
  // its 4 x 2 pixels.
  EXPECT_EQ(wide.At(1, 1), 20);
  EXPECT_EQ(wide.At(5, 0), 0);
  EXPECT_EQ(wide.At(0, 2), 0);
}

TEST(RasterTest, DecodesTheBuiltInPictures) {
  for (const char* name : {"zoTreeNeg.png", "zoTreeMono.png", "zoEmpty.png", "zoFilled.png"}) {
    SCOPED_TRACE(name);
    auto file = assets::ReadFile(std::string("/images/") + name);
    ASSERT_TRUE(file) << file.error().message();
    auto image = DecodeGreyPng(*file);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, 128);
    EXPECT_EQ(image->height, 64);
    // Guards against a picture that decodes without an error but comes out nearly black.
    EXPECT_GT(countAtLeast(*image, 0, 0, 127, 63, 128), 100);
  }
  EXPECT_FALSE(DecodeGreyPng("not a png"));
  auto missing = assets::ReadFile("/images/zoNothing.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /images/zoNothing.png: file does not exist");
}

class FontTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use `font` without
  // checking it.
  void SetUp() override {
    auto file = assets::ReadFile("/fonts/DejaVuSans-Bold.ttf");
    ASSERT_TRUE(file) << file.error().message();
    auto loaded = Font::Load(*file, 11);
    ASSERT_TRUE(loaded) << loaded.error().message();
    font = std::move(*loaded);
  }
  std::unique_ptr<Font> font;
};

TEST_F(FontTest, TextLandsInItsBox) {
  Image image = Image::Blank(128, 64);
  font->Draw(image, 10, 20, "Menu", kWhite, 2);
  int width = font->Width("Menu");
  EXPECT_GT(width, 20);
  EXPECT_LT(width, 40);
  // The box is the font size plus three rows high. Level 1 counts even the faintest edge pixel, so
  // the equal count over the whole picture below proves that nothing was drawn outside.
  int inside = countAtLeast(image, 10, 20, 10 + width, 20 + 11 + 3, 1);
  EXPECT_GT(inside, 20);
  EXPECT_EQ(countAtLeast(image, 0, 0, 127, 63, 1), inside);
  EXPECT_GT(countAtLeast(image, 10, 20, 10 + width, 31, 255), 10);  // solid stems
}

TEST_F(FontTest, LinesAreAFontHeightPlusSpacingApart) {
  Image one = Image::Blank(128, 64);
  font->Draw(one, 0, 13, "Ab", kWhite, 2);
  Image two = Image::Blank(128, 64);
  // The empty first line moves "Ab" down by 11 + 2 = 13 pixels, the y used for the first picture.
  font->Draw(two, 0, 0, "\nAb", kWhite, 2);
  EXPECT_EQ(one, two);
  // The width is that of the widest line, not the sum of the lines.
  EXPECT_EQ(font->Width("ab\nabcd"), font->Width("abcd"));
  EXPECT_EQ(font->Height("a\nb\nc", 2), 3 * 11 + 2 * 2);
}

TEST_F(FontTest, TwoLevelPicturesGetNoGreyEdges) {
  Image image = Image::Blank(128, 64, /*twoLevel=*/true);
  font->Draw(image, 0, 0, "Screen saver", kWhite, 2);
  // A blank picture would pass this too, so the count below makes sure that text was drawn.
  EXPECT_TRUE(std::all_of(image.pixels.begin(), image.pixels.end(),
                          [](uint8_t p) { return p == 0 || p == 255; }));
  EXPECT_GT(countAtLeast(image, 0, 0, 127, 63, 255), 50);
}

TEST_F(FontTest, BadBytesDrawAReplacementAndText) {
  Image clean = Image::Blank(128, 64);
  font->Draw(clean, 0, 0, "ab", kWhite, 2);
  Image bad = Image::Blank(128, 64);
  // The byte FF cannot start a UTF-8 sequence, so it is drawn as U+FFFD. The wider result below
  // shows that it is not dropped silently.
  font->Draw(bad, 0, 0, "a\xff", kWhite, 2);
  EXPECT_NE(clean, bad);
  EXPECT_GT(font->Width("a\xff"), font->Width("a"));
  EXPECT_FALSE(Font::Load("not a font", 11));
}

}  // namespace
}  // namespace zorian::display
