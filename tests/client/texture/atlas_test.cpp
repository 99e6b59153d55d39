// The block texture atlas: its grid, the clamped borders around every tile, the silhouettes,
// and the mip chain with colour spreading and coverage for alpha-tested tiles.
#include "client/texture/atlas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace client::texture {
namespace {

using Rgba = std::array<std::uint8_t, 4>;
using Slots = std::vector<std::optional<Image>>;
constexpr Rgba kClear{0, 0, 0, 0};

Rgba at(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void set(Image& image, std::uint32_t x, std::uint32_t y, Rgba rgba) {
  std::copy(rgba.begin(), rgba.end(), &image.pixels[(std::size_t{y} * image.width + x) * 4]);
}

/// A 16 × 16 tile whose texel (x, y) is (x × 16, y × 16, 99, 255): each texel names itself.
Image named_tile() {
  Image tile = Image::solid(16, 16, {0, 0, 99, 255});
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      set(tile, x, y,
          {static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 16), 99, 255});
  return tile;
}

/// The pixel of `tile` that cell pixel (px, py) repeats.
Rgba bordered(const Image& tile, std::uint32_t px, std::uint32_t py) {
  const auto clamp = [](std::uint32_t p) { return std::clamp<std::int64_t>(p - 8ll, 0, 15); };
  return at(tile, static_cast<std::uint32_t>(clamp(px)), static_cast<std::uint32_t>(clamp(py)));
}

/// Every pixel of tile `t`'s cell is the bordered copy of `tile`.
void expect_cell(const Atlas& atlas, std::uint32_t t, const Image& tile) {
  const std::uint32_t left = t % atlas.per_row * 32, top = t / atlas.per_row * 32;
  for (std::uint32_t py = 0; py < 32; ++py)
    for (std::uint32_t px = 0; px < 32; ++px)
      ASSERT_EQ(at(atlas.image, left + px, top + py), bordered(tile, px, py))
          << "tile " << t << " cell pixel " << px << ", " << py;
}

void expect_cell_clear(const Image& image, std::uint32_t per_row, std::uint32_t t) {
  const std::uint32_t left = t % per_row * 32, top = t / per_row * 32;
  for (std::uint32_t py = 0; py < 32; ++py)
    for (std::uint32_t px = 0; px < 32; ++px)
      ASSERT_EQ(at(image, left + px, top + py), kClear) << "tile " << t;
}

TEST(AtlasBuild, NoSlotsGiveOneTransparentBlackCell) {
  const Atlas atlas = Atlas::build({});
  EXPECT_EQ(atlas.per_row, 1u);
  EXPECT_EQ(atlas.image.width, 32u);
  EXPECT_EQ(atlas.image.height, 32u);
  expect_cell_clear(atlas.image, 1, 0);
  EXPECT_EQ(atlas.present, 0u);
  EXPECT_TRUE(atlas.tiles.empty());
  EXPECT_TRUE(atlas.masks.empty());
  EXPECT_TRUE(atlas.alpha_test.empty());
}

TEST(AtlasBuild, OneEmptySlotHoldsTheMissingChequerWithItsBorder) {
  const Slots slots(1);
  const Atlas atlas = Atlas::build(slots);
  EXPECT_EQ(atlas.per_row, 1u);
  ASSERT_EQ(atlas.image.width, 32u);
  expect_cell(atlas, 0, Image::missing());
  // The chequer's top-left square is black, and its border repeats it to the cell's corner.
  EXPECT_EQ(at(atlas.image, 0, 0), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(at(atlas.image, 8 + 4, 8), (Rgba{255, 0, 255, 255}));
  EXPECT_EQ(atlas.present, 0u);
  EXPECT_EQ(atlas.tiles, std::vector<std::uint32_t>{0});
  EXPECT_EQ(atlas.alpha_test, std::vector<std::uint8_t>{0});
  ASSERT_EQ(atlas.masks.size(), 1u);
  for (std::uint16_t row : atlas.masks[0]) EXPECT_EQ(row, 0xFFFF);
}

TEST(AtlasBuild, TilesPerRowIsTheSmallestPowerOfTwoWhoseSquareHoldsEverySlot) {
  const struct {
    std::size_t slots;
    std::uint32_t per_row;
  } cases[] = {{1, 1}, {2, 2}, {4, 2}, {5, 4}, {16, 4}, {17, 8}, {256, 16}, {257, 32}};
  for (const auto& c : cases) {
    const Slots slots(c.slots);
    const Atlas atlas = Atlas::build(slots);
    EXPECT_EQ(atlas.per_row, c.per_row) << c.slots << " slots";
    EXPECT_EQ(atlas.image.width, c.per_row * 32) << c.slots << " slots";
    EXPECT_EQ(atlas.image.height, c.per_row * 32) << c.slots << " slots";
    EXPECT_EQ(atlas.image.pixels.size(), std::size_t{c.per_row} * 32 * c.per_row * 32 * 4);
    EXPECT_EQ(atlas.tiles.size(), c.slots);
    EXPECT_EQ(atlas.masks.size(), c.slots);
    EXPECT_EQ(atlas.alpha_test.size(), c.slots);
  }
}

TEST(AtlasBuild, SlotIBecomesTileIAndCellsWithoutASlotStayTransparentBlack) {
  Slots slots(5);
  slots[1] = named_tile();
  slots[3] = Image::solid(16, 16, {10, 20, 30, 40});
  const Atlas atlas = Atlas::build(slots);
  ASSERT_EQ(atlas.per_row, 4u);
  EXPECT_EQ(atlas.tiles, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(atlas.present, 2u);
  expect_cell(atlas, 0, Image::missing());
  expect_cell(atlas, 1, *slots[1]);
  expect_cell(atlas, 2, Image::missing());
  expect_cell(atlas, 3, *slots[3]);
  expect_cell(atlas, 4, Image::missing());
  for (std::uint32_t t = 5; t < 16; ++t) expect_cell_clear(atlas.image, 4, t);
}

TEST(AtlasBuild, OtherSizesAreReducedToATileAndShortPixelDataIsMagenta) {
  Image big = Image::solid(32, 32, {1, 1, 1, 255});
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 32; ++x)
      set(big, x, y, {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 5, 255});
  Image short_data = named_tile();
  short_data.pixels.resize(16 * 4 * 3 + 8);  // three rows and two texels
  Slots slots{big, Image::solid(1, 1, {7, 8, 9, 200}), short_data, Image{}};
  const Atlas atlas = Atlas::build(slots);
  EXPECT_EQ(atlas.present, 4u);
  expect_cell(atlas, 0, big.to_tile());
  EXPECT_EQ(at(atlas.image, 8 + 3, 8 + 5), (Rgba{6, 10, 5, 255}));  // every second pixel
  expect_cell(atlas, 1, Image::solid(16, 16, {7, 8, 9, 200}));
  Image expected = Image::solid(16, 16, {255, 0, 255, 255});
  for (std::uint32_t i = 0; i < 16 * 3 + 2; ++i)
    set(expected, i % 16, i / 16, at(named_tile(), i % 16, i / 16));
  expect_cell(atlas, 2, expected);
  expect_cell(atlas, 3, Image::solid(16, 16, {255, 0, 255, 255}));  // no width, no height
}

TEST(AtlasBuild, SilhouetteBitsAreTexelsWithAlphaOfAtLeast128) {
  Image tile = Image::solid(16, 16, {50, 60, 70, 0});
  set(tile, 0, 0, {0, 0, 0, 128});
  set(tile, 1, 0, {0, 0, 0, 127});
  set(tile, 15, 0, {0, 0, 0, 255});
  set(tile, 3, 7, {0, 0, 0, 200});
  for (std::uint32_t x = 0; x < 16; ++x) set(tile, x, 15, {0, 0, 0, 255});
  const Slots slots{tile, Image::solid(16, 16, {0, 0, 0, 0}), Image::solid(16, 16, {9, 9, 9, 255})};
  const Atlas atlas = Atlas::build(slots);
  TileMask expected{};
  expected[0] = 0x8001;
  expected[7] = 0x0008;
  expected[15] = 0xFFFF;
  EXPECT_EQ(atlas.masks[0], expected);
  EXPECT_EQ(atlas.masks[1], TileMask{});
  TileMask full;
  full.fill(0xFFFF);
  EXPECT_EQ(atlas.masks[2], full);
}

// ---- The mip chain -------------------------------------------------------------------

TEST(AtlasHalving, AveragesByAlphaAndFallsBackToPlainAveragesWhenAllAreTransparent) {
  const struct {
    const char* what;
    std::array<Rgba, 4> source;  // (0,0), (1,0), (0,1), (1,1)
    Rgba expected;
  } cases[] = {
      {"opaque: plain mean, remainder dropped",
       {{{10, 20, 30, 255}, {11, 20, 30, 255}, {11, 20, 30, 255}, {11, 21, 31, 255}}},
       {10, 20, 30, 255}},
      {"one opaque texel among transparent ones keeps its colour",
       {{{200, 100, 50, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
       {200, 100, 50, 63}},
      {"weighted by alpha",
       {{{100, 0, 0, 200}, {0, 100, 0, 100}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
       {66, 33, 0, 75}},
      {"all transparent: plain mean of the colours",
       {{{100, 10, 3, 0}, {50, 10, 3, 0}, {0, 10, 4, 0}, {1, 10, 4, 0}}},
       {37, 10, 3, 0}},
  };
  for (const auto& c : cases) {
    Image source = Image::solid(2, 2, {});
    set(source, 0, 0, c.source[0]);
    set(source, 1, 0, c.source[1]);
    set(source, 0, 1, c.source[2]);
    set(source, 1, 1, c.source[3]);
    const Image out = halve(source);
    ASSERT_EQ(out.width, 1u) << c.what;
    ASSERT_EQ(out.height, 1u) << c.what;
    EXPECT_EQ(at(out, 0, 0), c.expected) << c.what;
  }
}

TEST(AtlasHalving, OddAndThinSizesUseOnlyTheSourceTexelsThatExist) {
  Image three = Image::solid(3, 3, {40, 40, 40, 255});
  set(three, 2, 0, {255, 255, 255, 255});  // beyond the single output texel's 2 × 2
  const Image one = halve(three);
  ASSERT_EQ(one.width, 1u);
  ASSERT_EQ(one.height, 1u);
  EXPECT_EQ(at(one, 0, 0), (Rgba{40, 40, 40, 255}));

  Image column = Image::solid(1, 3, {});
  set(column, 0, 0, {30, 0, 0, 255});
  set(column, 0, 1, {0, 0, 0, 1});
  const Image half = halve(column);
  ASSERT_EQ(half.width, 1u);
  ASSERT_EQ(half.height, 1u);
  EXPECT_EQ(at(half, 0, 0), (Rgba{29, 0, 0, 128}));  // n = 2: alpha 256 / 2

  const Image dot = Image::solid(1, 1, {1, 2, 3, 4});
  EXPECT_EQ(halve(dot), dot);
}

TEST(AtlasMips, SixLevelsHalvingDownToOneTexelPerCell) {
  for (std::size_t slots : {0, 1, 5, 300}) {
    const Slots list(slots);
    const Atlas atlas = Atlas::build(list);
    const std::vector<Image> chain = atlas.mips();
    ASSERT_EQ(chain.size(), 6u) << slots << " slots";
    EXPECT_EQ(chain[0], atlas.image);  // nothing marked: level 0 is the atlas
    for (std::size_t l = 1; l < 6; ++l) {
      EXPECT_EQ(chain[l].width, atlas.per_row * 32 >> l);
      EXPECT_EQ(chain[l], halve(chain[l - 1])) << "level " << l;
    }
    EXPECT_EQ(chain[5].width, atlas.per_row);
  }
}

/// An atlas of one 16 × 16 tile marked as `mark`, and one unmarked copy of it beside it.
std::pair<std::vector<Image>, std::vector<Image>> marked_and_plain(const Image& tile,
                                                                   std::uint8_t mark = 1) {
  Slots slots{tile};
  Atlas marked = Atlas::build(slots);
  marked.alpha_test[0] = mark;
  return {marked.mips(), Atlas::build(slots).mips()};
}

TEST(AtlasMips, FullyOpaqueAndFullyTransparentMarkedTilesAreLeftAlone) {
  Image opaque = named_tile();
  Image clear = Image::solid(16, 16, {90, 80, 70, 0});
  for (const Image* tile : {&opaque, &clear}) {
    const auto [marked, plain] = marked_and_plain(*tile);
    EXPECT_EQ(marked, plain);
  }
}

TEST(AtlasMips, SpreadingGivesTransparentTexelsTheirNeighboursColoursOneRingAPass) {
  // Cell pixels (10, 16) red and (14, 16) blue, all else transparent black.
  Image tile = Image::solid(16, 16, {0, 0, 0, 0});
  set(tile, 2, 8, {240, 0, 0, 255});
  set(tile, 6, 8, {0, 0, 240, 255});
  const auto [marked, plain] = marked_and_plain(tile);
  const Image& level = marked[0];
  // Pass 1: a texel next to one filled texel takes its colour.
  EXPECT_EQ(at(level, 11, 16), (Rgba{240, 0, 0, 0}));
  EXPECT_EQ(at(level, 13, 16), (Rgba{0, 0, 240, 0}));
  // Pass 2: two texels away, between both, the mean of the two written in pass 1; a texel
  // written in a pass does not feed others of the same pass.
  EXPECT_EQ(at(level, 12, 16), (Rgba{120, 0, 120, 0}));
  // Two away on a diagonal: its neighbours (10, 17) and (11, 16) were both red after pass 1.
  EXPECT_EQ(at(level, 11, 17), (Rgba{240, 0, 0, 0}));
  EXPECT_EQ(at(level, 12, 17), (Rgba{120, 0, 120, 0}));
  // The whole cell is reached, alpha untouched, the opaque texels unchanged.
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      EXPECT_EQ(at(level, x, y)[3], at(plain[0], x, y)[3]);
      const Rgba p = at(level, x, y);
      EXPECT_TRUE(p[0] != 0 || p[2] != 0) << x << ", " << y;
    }
  }
  EXPECT_EQ(at(level, 10, 16), (Rgba{240, 0, 0, 255}));
  EXPECT_EQ(at(plain[0], 12, 16), kClear);  // unmarked tiles keep their black
}

TEST(AtlasMips, SpreadingStaysInsideTheMarkedTilesCell) {
  Slots slots{Image::solid(16, 16, {0, 0, 0, 0}), Image::solid(16, 16, {200, 200, 200, 255})};
  Atlas atlas = Atlas::build(slots);
  atlas.alpha_test[0] = 1;
  EXPECT_EQ(atlas.mips()[0], atlas.image);
}

/// Texels of tile 0's cell at `level` of `chain` with alpha ≥ 128.
std::uint32_t opaque_in_cell(const std::vector<Image>& chain, std::size_t level) {
  const std::uint32_t side = 32u >> level;
  std::uint32_t count = 0;
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) count += at(chain[level], x, y)[3] >= 128;
  return count;
}

TEST(AtlasMips, AMarkedThinLineKeepsItsShareOfOpaqueTexelsAtEveryLevel) {
  // An opaque vertical line in tile column 8: cell column 16, 32 texels of 1,024.
  Image tile = Image::solid(16, 16, {0, 0, 0, 0});
  for (std::uint32_t y = 0; y < 16; ++y) set(tile, 8, y, {30, 160, 40, 255});
  const auto [marked, plain] = marked_and_plain(tile);
  ASSERT_EQ(opaque_in_cell(marked, 0), 32u);
  for (std::size_t l = 1; l < 6; ++l) {
    const std::uint32_t side = 32u >> l;
    EXPECT_GE(opaque_in_cell(marked, l) * 1024, 32u * side * side) << "level " << l;
    EXPECT_EQ(opaque_in_cell(plain, l), 0u) << "level " << l;  // unmarked, it fades away
  }
  // The line's alphas, worked by hand: unmarked halving gives 127, 63, 31, 15, 7; the
  // search's eight halvings from [1, 32] end at the factors 1.12109375, 2.08984375,
  // 4.1484375, 8.62890625 and 18.31640625, and alpha × factor is cut to an integer.
  const std::array<std::pair<std::uint32_t, std::uint8_t>, 5> line{
      {{8, 142}, {4, 131}, {2, 128}, {1, 129}, {0, 128}}};
  const std::array<std::uint8_t, 5> unmarked{127, 63, 31, 15, 7};
  for (std::size_t l = 1; l < 6; ++l) {
    const auto [column, alpha] = line[l - 1];
    EXPECT_EQ(at(plain[l], column, 0)[3], unmarked[l - 1]) << "level " << l;
    EXPECT_EQ(at(marked[l], column, 0)[3], alpha) << "level " << l;
    if (column > 0) {
      EXPECT_EQ(at(marked[l], column - 1, 0)[3], 0) << "level " << l;
    }
  }
}

TEST(AtlasMips, AFactorOf32IsTheMostTheAlphaIsRaised) {
  // One opaque texel (cell pixel (15, 15)): 1 of 1,024 at level 0, so each level needs one
  // texel of alpha ≥ 128. Plain halving gives it alpha 63, 15, 3, 0, 0 at levels 1 to 5.
  Image tile = Image::solid(16, 16, {0, 0, 0, 0});
  set(tile, 7, 7, {255, 255, 255, 255});
  const auto [marked, plain] = marked_and_plain(tile);
  ASSERT_EQ(opaque_in_cell(marked, 0), 1u);
  const std::array<std::pair<std::uint32_t, std::uint8_t>, 5> plain_alpha{
      {{7, 63}, {3, 15}, {1, 3}, {0, 0}, {0, 0}}};
  // 63 × 2.08984375 and 15 × 8.62890625 reach 128; 3 × 32 = 96 does not, and 32 is used.
  const std::array<std::uint8_t, 5> marked_alpha{131, 129, 96, 0, 0};
  for (std::size_t l = 1; l < 6; ++l) {
    const auto [xy, alpha] = plain_alpha[l - 1];
    EXPECT_EQ(at(plain[l], xy, xy)[3], alpha) << "level " << l;
    EXPECT_EQ(at(marked[l], xy, xy)[3], marked_alpha[l - 1]) << "level " << l;
  }
  EXPECT_EQ(opaque_in_cell(marked, 3), 0u);
}

TEST(AtlasMips, OnlyAMarkOfExactlyOneKeepsCoverageWhileAnyMarkSpreadsColour) {
  Image tile = Image::solid(16, 16, {0, 0, 0, 0});
  for (std::uint32_t y = 0; y < 16; ++y) set(tile, 8, y, {30, 160, 40, 255});
  const auto [two, plain] = marked_and_plain(tile, 2);
  EXPECT_NE(two[0], plain[0]);  // colours spread
  for (std::size_t l = 0; l < 6; ++l) {
    for (std::size_t i = 3; i < plain[l].pixels.size(); i += 4)
      ASSERT_EQ(two[l].pixels[i], plain[l].pixels[i]) << "level " << l;  // alpha untouched
  }
}

// ---- The whole output, pinned -------------------------------------------------------------

/// FNV-1a over bytes, to pin a whole atlas and chain at once.
struct Fnv {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  void add(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 0x100000001b3ull;
  }
  void add(const Image& image) {
    add(&image.width, sizeof image.width);
    add(&image.height, sizeof image.height);
    add(image.pixels.data(), image.pixels.size());
  }
};

/// A tile of coloured noise; with `holes`, about `holes` in ten texels are transparent and
/// some others half transparent, as leaves and grass are.
Image noisy_tile(std::uint32_t seed, std::uint32_t holes) {
  Image tile = Image::solid(16, 16, {0, 0, 0, 255});
  std::uint32_t noise = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < 256; ++i) {
    noise = noise * 1664525u + 1013904223u;
    std::uint8_t* p = &tile.pixels[i * 4];
    p[0] = static_cast<std::uint8_t>(seed * 37 + (noise >> 24));
    p[1] = static_cast<std::uint8_t>(seed * 91 + (noise >> 16));
    p[2] = static_cast<std::uint8_t>(seed * 13 + (noise >> 8));
    const std::uint32_t roll = (noise >> 20) % 10;
    if (roll < holes)
      p[3] = 0;
    else if (roll == holes)
      p[3] = static_cast<std::uint8_t>(noise >> 3);
  }
  return tile;
}

// A fixed mix of tiles and marks, hashed whole (atlas, silhouettes and all six levels): the
// values were taken from the first, plainly written version of the rules, so a faster one
// must produce the same bytes.
TEST(AtlasMips, AFixedMixOfTilesAndMarksGivesTheSameBytes) {
  Slots slots;
  std::vector<std::uint8_t> marks;
  for (std::uint32_t i = 0; i < 37; ++i) {
    switch (i % 7) {
      case 0:
        slots.emplace_back();
        break;  // empty: the chequer
      case 1:
        slots.push_back(named_tile());
        break;
      case 2:
        slots.push_back(Image::solid(16, 16, {0, 0, 0, 0}));
        break;
      case 3:
        slots.push_back(Image::solid(5, 9, {static_cast<std::uint8_t>(i), 9, 9, 77}));
        break;
      default:
        slots.push_back(noisy_tile(i, i % 9));
        break;
    }
    marks.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 0 : i % 5 == 0 ? 2 : 1));
  }
  // Thin lines and lone texels, which need many passes of spreading and the coverage search.
  Image line = Image::solid(16, 16, {0, 0, 0, 0});
  for (std::uint32_t y = 0; y < 16; ++y) set(line, 3, y, {30, 160, 40, 255});
  slots.push_back(line);
  marks.push_back(1);
  Image dot = Image::solid(16, 16, {0, 0, 0, 0});
  set(dot, 0, 15, {250, 20, 90, 200});
  slots.push_back(dot);
  marks.push_back(1);

  Atlas atlas = Atlas::build(slots);
  ASSERT_EQ(atlas.per_row, 8u);
  std::copy(marks.begin(), marks.end(), atlas.alpha_test.begin());
  Fnv built;
  built.add(atlas.image);
  built.add(atlas.masks.data(), atlas.masks.size() * sizeof(TileMask));
  Fnv chain;
  for (const Image& level : atlas.mips()) chain.add(level);
  EXPECT_EQ(built.hash, 5725538842673590429ull);
  EXPECT_EQ(chain.hash, 4524477266913400054ull);
}

// Tiles listed in another order than their slots (as a caller may set them) take the whole-
// level way through the chain; spreading and coverage act per cell, so with the marks moved
// along the result is the same as the usual one.
TEST(AtlasMips, TilesInAnotherOrderGiveTheSameChain) {
  Slots slots;
  for (std::uint32_t i = 0; i < 13; ++i) slots.push_back(noisy_tile(i, i % 6));
  Atlas usual = Atlas::build(slots);
  for (std::size_t i = 0; i < slots.size(); ++i) usual.alpha_test[i] = i % 3 == 0 ? 0 : 1;
  Atlas reordered = usual;
  std::reverse(reordered.tiles.begin(), reordered.tiles.end());
  for (std::size_t i = 0; i < slots.size(); ++i)
    reordered.alpha_test[i] = usual.alpha_test[reordered.tiles[i]];
  EXPECT_EQ(reordered.mips(), usual.mips());
}

}  // namespace
}  // namespace client::texture
