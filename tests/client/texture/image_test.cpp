// Images: the missing-texture chequer, solid fills, the reduction to a block tile and a
// tile's opaque texels as boxes.
#include "client/texture/image.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace client::texture {
namespace {

using Rgba = std::array<std::uint8_t, 4>;
// Serves both as the chequer's second colour and as what to_tile gives where the source has no
// pixel.
constexpr Rgba kMagenta{255, 0, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

// Rows are stored top to bottom without padding. There is no bounds check, so tests assert the
// image's size before calling this.
Rgba pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

/// An image whose pixel (x, y) is (x, y, 7, 255): each pixel names where it came from.
Image coordinates(std::uint32_t width, std::uint32_t height) {
  // The fill supplies blue 7 and alpha 255; the loops then overwrite only red and green. Each
  // coordinate must fit in a byte, which holds for the sizes used here, at most 48.
  Image image = Image::solid(width, height, {0, 0, 7, 255});
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      image.pixels[(std::size_t{y} * width + x) * 4] = static_cast<std::uint8_t>(x);
      image.pixels[(std::size_t{y} * width + x) * 4 + 1] = static_cast<std::uint8_t>(y);
    }
  }
  return image;
}

TEST(MissingTexture, IsABlackAndMagentaChequerOfFourPixelSquaresBlackAtTheTopLeft) {
  const Image image = Image::missing();
  ASSERT_EQ(image.width, 16u);
  ASSERT_EQ(image.height, 16u);
  ASSERT_EQ(image.pixels.size(), 16u * 16u * 4u);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      SCOPED_TRACE(::testing::Message() << x << ", " << y);
      // Integer division gives the square's column and row, and an odd sum is magenta: (4, 0)
      // gives 1, magenta, while (4, 4) gives 2, black.
      EXPECT_EQ(pixel(image, x, y), (x / 4 + y / 4) % 2 == 1 ? kMagenta : kBlack);
    }
  }
  // Literal corner checks, independent of the formula above, fix which colour comes first.
  EXPECT_EQ(pixel(image, 0, 0), kBlack);
  EXPECT_EQ(pixel(image, 4, 0), kMagenta);
}

TEST(SolidImage, RepeatsTheColourInItsByteOrder) {
  const Image image = Image::solid(3, 2, {1, 2, 3, 4});
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  ASSERT_EQ(image.pixels.size(), 24u);
  for (std::size_t i = 0; i < 24; i += 4)
    EXPECT_EQ(
        Rgba({image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]}),
        Rgba({1, 2, 3, 4}));
  // A zero side is allowed and yields no pixels.
  EXPECT_TRUE(Image::solid(0, 5, {1, 2, 3, 4}).pixels.empty());
}

TEST(ToTile, SamplesByNearestNeighbour) {
  struct Case {
    const char* name;
    Image source;
    // Gives the expected colour for tile column c and row r, written out per case instead of
    // repeating the general sampling formula.
    std::function<Rgba(std::uint32_t c, std::uint32_t r)> expected;
  };
  Image short_of_data = coordinates(16, 8);
  // The height still says 8 while only 7 rows remain. Tile row r reads source row r / 2, so rows
  // 14 and 15 need the missing row 7 and must turn magenta without reading past the data.
  short_of_data.pixels.resize(short_of_data.pixels.size() - 4 * 16);  // its last row is gone
  // Each axis scales by itself and rounds down. In the 48 × 3 case column c reads 3c, while row r
  // reads r * 3 / 16: rows 0 to 5 give 0, 6 to 10 give 1, and 11 to 15 give 2.
  const Case cases[] = {
      {"16 × 16 is kept", coordinates(16, 16),
       [](auto c, auto r) {
         return Rgba{std::uint8_t(c), std::uint8_t(r), 7, 255};
       }},
      {"32 × 32 takes every second pixel from (0, 0)", coordinates(32, 32),
       [](auto c, auto r) {
         return Rgba{std::uint8_t(2 * c), std::uint8_t(2 * r), 7, 255};
       }},
      {"1 × 1 repeats its pixel", Image::solid(1, 1, {9, 8, 7, 6}),
       [](auto, auto) {
         return Rgba{9, 8, 7, 6};
       }},
      {"8 × 8 doubles each pixel", coordinates(8, 8),
       [](auto c, auto r) {
         return Rgba{std::uint8_t(c / 2), std::uint8_t(r / 2), 7, 255};
       }},
      {"48 × 3 reads columns and rows apart", coordinates(48, 3),
       [](auto c, auto r) {
         return Rgba{std::uint8_t(3 * c), std::uint8_t(r * 3 / 16), 7, 255};
       }},
      {"pixels beyond the stored data are magenta", short_of_data,
       [](auto c, auto r) {
         return r >= 14 ? kMagenta : Rgba{std::uint8_t(c), std::uint8_t(r / 2), 7, 255};
       }},
      {"no width: all magenta", Image{0, 4, {}}, [](auto, auto) { return kMagenta; }},
      {"no height: all magenta", Image{4, 0, {}}, [](auto, auto) { return kMagenta; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image tile = c.source.to_tile();
    // The tile is 16 × 16 whatever the source, even one with no width or height.
    ASSERT_EQ(tile.width, 16u);
    ASSERT_EQ(tile.height, 16u);
    ASSERT_EQ(tile.pixels.size(), 16u * 16u * 4u);
    for (std::uint32_t r = 0; r < 16; ++r) {
      for (std::uint32_t col = 0; col < 16; ++col) {
        ASSERT_EQ(pixel(tile, col, r), c.expected(col, r)) << col << ", " << r;
      }
    }
  }
}

TEST(TexelBoxes, OneInsetBoxPerOpaqueTexelInReadingOrder) {
  // One mask per texel row, with bit c standing for column c; no bits set gives no boxes.
  std::array<std::uint16_t, 16> rows{};
  EXPECT_TRUE(texel_boxes(rows).empty());

  // Row 3 is filled before row 0, yet row 0's box must come first, and within row 3 column 5 comes
  // before column 15.
  rows[3] = 1u << 5 | 1u << 15;
  rows[0] = 1u;
  const std::vector<TexelBox> some = texel_boxes(rows);
  ASSERT_EQ(some.size(), 3u);
  // Centres span -1 to 1 with y pointing up, so the top left texel sits at 0.5 / 8 - 1 = -0.9375
  // across and 0.9375 up. Such values are exact in a float, so plain equality works.
  EXPECT_EQ(some[0].centre, (std::array<float, 2>{-0.9375f, 0.9375f}));
  // Texture coordinates run down from the top, unlike the centres, and each edge is drawn in by
  // 0.00125 towards the texel's middle.
  EXPECT_EQ(some[1].uv, (std::array<float, 4>{5 / 16.0f + 0.00125f, 3 / 16.0f + 0.00125f,
                                              6 / 16.0f - 0.00125f, 4 / 16.0f - 0.00125f}));
  // Row 3 from the top is row 12 from the bottom, hence 12.5 / 8 - 1 = 0.5625.
  EXPECT_EQ(some[1].centre, (std::array<float, 2>{5.5f / 8 - 1, 12.5f / 8 - 1}));
  EXPECT_EQ(some[2].centre, (std::array<float, 2>{0.9375f, 0.5625f}));

  rows.fill(0xffff);
  const std::vector<TexelBox> full = texel_boxes(rows);
  ASSERT_EQ(full.size(), 256u);
  EXPECT_EQ(full.front().centre, (std::array<float, 2>{-0.9375f, 0.9375f}));
  EXPECT_EQ(full.front().uv,
            (std::array<float, 4>{0.00125f, 0.00125f, 0.0625f - 0.00125f, 0.0625f - 0.00125f}));
  // Index 17 is 1 * 16 + 1, and 1.5 / 8 - 1 = -0.8125.
  EXPECT_EQ(full[17].centre, (std::array<float, 2>{-0.8125f, 0.8125f}));  // row 1, column 1
  EXPECT_EQ(full.back().centre, (std::array<float, 2>{0.9375f, -0.9375f}));
}

}  // namespace
}  // namespace client::texture
