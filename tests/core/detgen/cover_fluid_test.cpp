// Ground cover and the fluid fills of the chunk buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "core/detgen/buffer.h"
#include "core/detgen/density.h"
#include "tests/core/support/gen.h"

namespace orrvik_core::detgen::buffer {
namespace {

using testing::cells_where;
using testing::program;

using density::Density;
using density::Op;

constexpr MaterialId kCoverStone = 2;
constexpr MaterialId kCoverGrass = 5;
constexpr MaterialId kFlower = 6;
constexpr fluid::FluidId kWater = 3;

/// A buffer of stone below block row `top` (exclusive) and air above.
ChunkBuffer ground_below(std::uint32_t top) {
  ChunkBuffer b({0, 0, 0});
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < top; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) b.set_block(x, y, z, kCoverStone);
    }
  }
  return b;
}

const auto kRowsUpTo = [](std::uint32_t n) {
  return [n](std::uint32_t, std::uint32_t oy, std::uint32_t) { return oy < n; };
};

TEST(FillCover, AUniformBufferHasNoSurface) {
  ChunkBuffer stone({0, 0, 0}, kCoverStone);
  ASSERT_TRUE(stone.fill_cover(kCoverGrass, 3, nullptr, 1, {}).has_value());
  EXPECT_FALSE(stone.is_expanded());
  EXPECT_EQ(stone.block_cells(0, 15, 0)[0], kCoverStone);
}

TEST(FillCover, RunsStandOnEveryExposedTop) {
  ChunkBuffer b = ground_below(8);
  ASSERT_TRUE(b.fill_cover(kCoverGrass, 2, nullptr, 1, {}).has_value());
  for (std::uint32_t x : {0u, 7u, 15u}) {
    EXPECT_EQ(b.block_cells(x, 8, 3), cells_where(kRowsUpTo(2), kCoverGrass));
    EXPECT_EQ(b.filled_cells(x, 9, 3), 0u);
    EXPECT_EQ(b.block_cells(x, 7, 3), cells_where(kRowsUpTo(3), kCoverStone));
  }
}

TEST(FillCover, ARunFromAMiddleCellCarriesOnUpward) {
  // The ground's top cell is the middle cell of block 7.
  const auto build = [] {
    ChunkBuffer b = ground_below(7);
    for (std::uint32_t z = 0; z < 16; ++z) {
      for (std::uint32_t x = 0; x < 16; ++x)
        b.set_block_cells(x, 7, z, cells_where(kRowsUpTo(2), kCoverStone));
    }
    return b;
  };
  ChunkBuffer two = build();
  ASSERT_TRUE(two.fill_cover(kCoverGrass, 2, nullptr, 1, {}).has_value());
  EXPECT_EQ(two.block_cells(4, 7, 4),
            cells_where(kRowsUpTo(2), kCoverStone, kCoverGrass));  // one cell
  EXPECT_EQ(two.filled_cells(4, 8, 4), 0u);  // a run of 3 or fewer stays in its block

  ChunkBuffer six = build();
  ASSERT_TRUE(six.fill_cover(kCoverGrass, 6, nullptr, 1, {}).has_value());
  EXPECT_EQ(six.block_cells(4, 7, 4), cells_where(kRowsUpTo(2), kCoverStone, kCoverGrass));
  EXPECT_EQ(six.block_cells(4, 8, 4), cells_where(kRowsUpTo(3), kCoverGrass));
  EXPECT_EQ(six.block_cells(4, 9, 4), cells_where(kRowsUpTo(2), kCoverGrass));
  EXPECT_EQ(six.filled_cells(4, 10, 4), 0u);
}

TEST(FillCover, NeverOnCoverOfTheSameCallNorOnPassableCells) {
  ChunkBuffer b = ground_below(8);
  ASSERT_TRUE(b.fill_cover(kCoverGrass, 1, nullptr, 1, {}).has_value());
  const std::vector<MaterialId> once(b.storage().begin(), b.storage().end());
  EXPECT_EQ(b.block_cells(0, 8, 0), cells_where(kRowsUpTo(1), kCoverGrass));
  // Grass is passable: a second call finds no new ground, flowers included.
  const MaterialId passable[] = {kCoverGrass};
  ASSERT_TRUE(b.fill_cover(kFlower, 2, nullptr, 1, passable).has_value());
  EXPECT_TRUE(std::equal(once.begin(), once.end(), b.storage().begin()));
  // Not passable, the grass is ground for a later call.
  ASSERT_TRUE(b.fill_cover(kFlower, 1, nullptr, 1, {}).has_value());
  EXPECT_EQ(b.block_cells(0, 8, 0)[3], kFlower);
}

TEST(FillCover, TakeDecidesAtTheRunsFirstCell) {
  ChunkBuffer none = ground_below(8);
  const Density never = program({Op::Const{-1}});
  ASSERT_TRUE(none.fill_cover(kCoverGrass, 2, &never, 1, {}).has_value());
  EXPECT_FALSE(none.is_expanded());
  // x − 8: only columns whose first cover cell lies at x above 8 take cover (offsets 1/3, 2/3
  // of block 8 itself, all of blocks 9 to 15).
  ChunkBuffer half = ground_below(8);
  const Density east = program({Op::Coord{0}, Op::Const{8}, Op::Sub{}});
  ASSERT_TRUE(half.fill_cover(kCoverGrass, 1, &east, 1, {}).has_value());
  EXPECT_EQ(half.filled_cells(7, 8, 0), 0u);
  EXPECT_EQ(half.block_cells(8, 8, 0),
            cells_where([](auto ox, auto oy, auto) { return ox > 0 && oy == 0; }, kCoverGrass));
  EXPECT_EQ(half.block_cells(9, 8, 0), cells_where(kRowsUpTo(1), kCoverGrass));
  // A NaN sample lets the run stand.
  ChunkBuffer nan = ground_below(8);
  const Density undefined = program({Op::Const{0}, Op::Const{0}, Op::Div{}});
  ASSERT_TRUE(nan.fill_cover(kCoverGrass, 1, &undefined, 1, {}).has_value());
  EXPECT_EQ(nan.block_cells(3, 8, 3), cells_where(kRowsUpTo(1), kCoverGrass));
}

// A take that is above 0 over the whole chunk stops no run, whether the fill samples it or
// its bound decides; one that is 0 at a run's first cell stops that run. Takes just above
// and at 0 there and at the chunk's floor, and a chunk so far out that it is sampled.
TEST(FillCover, ATakeAboveZeroEverywhereStopsNoRun) {
  const auto y_plus = [](float c) { return program({Op::Coord{1}, Op::Const{c}, Op::Add{}}); };
  struct Case {
    const char* what;
    Density take;
    ChunkPos pos;
    bool stands;  // the runs on the ground at y 8 stand
  };
  const Case cases[] = {
      {"above 0 over the chunk", y_plus(0.5f), {0, 0, 0}, true},
      {"0 at the chunk's floor", y_plus(0), {0, 0, 0}, true},
      {"below 0 under the ground", y_plus(-7.5f), {0, 0, 0}, true},
      {"just above 0 at the runs", y_plus(-7.99f), {0, 0, 0}, true},
      {"0 at the runs' first cells", y_plus(-8), {0, 0, 0}, false},
      {"far out", program({Op::Const{1}}), {600000, 0, 0}, true},
  };
  for (const Case& c : cases) {
    const auto ground = [&] {
      ChunkBuffer b(c.pos);
      for (std::uint32_t z = 0; z < 16; ++z) {
        for (std::uint32_t y = 0; y < 8; ++y) {
          for (std::uint32_t x = 0; x < 16; ++x) b.set_block(x, y, z, kCoverStone);
        }
      }
      return b;
    };
    ChunkBuffer taken = ground();
    ChunkBuffer free = ground();
    ASSERT_TRUE(taken.fill_cover(kCoverGrass, 2, &c.take, 1, {}).has_value()) << c.what;
    ASSERT_TRUE(free.fill_cover(kCoverGrass, 2, nullptr, 1, {}).has_value());
    const bool same =
        std::equal(taken.storage().begin(), taken.storage().end(), free.storage().begin(),
                   free.storage().end());
    EXPECT_EQ(same, c.stands) << c.what;
    EXPECT_EQ(taken.filled_cells(5, 8, 5), c.stands ? 18u : 0u) << c.what;
  }
}

TEST(FillCover, RunsStopAtTheChunksCeilingAndStartAboveItsFloor) {
  ChunkBuffer b = ground_below(15);
  ASSERT_TRUE(b.fill_cover(kCoverGrass, 9, nullptr, 1, {}).has_value());
  EXPECT_EQ(b.block_cells(2, 15, 2), cells_where(kRowsUpTo(3), kCoverGrass));  // 6 more are cut off
  ChunkBuffer floor_only({0, 0, 0});
  floor_only.set_block(0, 5, 0, kCoverStone);  // a floating block: covered on top only
  ASSERT_TRUE(floor_only.fill_cover(kCoverGrass, 1, nullptr, 1, {}).has_value());
  EXPECT_EQ(floor_only.filled_cells(0, 0, 0), 0u);
  EXPECT_EQ(floor_only.block_cells(0, 6, 0), cells_where(kRowsUpTo(1), kCoverGrass));
}

TEST(FillFluidBelow, FillsTheRoomTheTerrainLeaves) {
  ChunkBuffer below_zero({0, -1, 0});
  below_zero.fill_fluid_below(0, kWater);
  for (std::uint32_t y = 0; y < 16; ++y)
    EXPECT_EQ(below_zero.fluid().get(3, y, 3), kWater * 32 + 27);
  ChunkBuffer at_zero({0, 0, 0});
  at_zero.fill_fluid_below(0, kWater);
  EXPECT_TRUE(at_zero.fluid().is_dry());

  ChunkBuffer mixed({0, 0, 0});
  mixed.set_block_cells(1, 0, 1,
                        cells_where([](auto, auto, auto oz) { return oz == 0; }, kCoverStone));
  mixed.set_block(2, 0, 1, kCoverStone);
  mixed.fill_fluid_below(1, kWater);
  EXPECT_EQ(mixed.fluid().get(1, 0, 1), kWater * 32 + 18);  // 9 cells filled
  EXPECT_EQ(mixed.fluid().get(2, 0, 1), 0);                 // full: keeps its word
  EXPECT_EQ(mixed.fluid().get(1, 1, 1), 0);                 // at the level: dry
}

// A level near 2^31 ("everything") is computed in 64 bits: in a chunk below y 0 its rows
// above the chunk's floor would wrap negative in 32 bits and leave the chunk dry.
TEST(FillFluidBelow, AHugeLevelDoesNotWrap) {
  for (const std::int32_t cy : {-1, -1000, -134217728}) {
    ChunkBuffer b({0, cy, 0});
    b.fill_fluid_below(std::numeric_limits<std::int32_t>::max(), kWater);
    EXPECT_EQ(b.fluid().get(0, 0, 0), kWater * 32 + 27) << cy;
    EXPECT_EQ(b.fluid().get(15, 15, 15), kWater * 32 + 27) << cy;
  }
  ChunkBuffer high({0, 134217727, 0});
  high.fill_fluid_below(std::numeric_limits<std::int32_t>::min(), kWater);
  EXPECT_TRUE(high.fluid().is_dry());
}

/// 70 west of x 8 and 73 from it, on the plane's column centres (x + 0.5).
Density two_levels() {
  return program({Op::Coord{0}, Op::Const{8}, Op::Sub{}, Op::Const{1000}, Op::Mul{},
                  Op::Clamp{0, 3}, Op::Const{70}, Op::Add{}});
}

TEST(FillFluidTerraced, LipsStandWhereANeighbourIsHigher) {
  ChunkBuffer b({0, 4, 0});  // floor 64
  const auto lips = b.fill_fluid_terraced(two_levels(), nullptr, kCoverStone, kWater, 1);
  ASSERT_TRUE(lips.has_value());
  EXPECT_EQ(*lips, 16u * 3u);  // column x 7, rows 6–8, every z
  for (std::uint32_t z : {0u, 15u}) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      EXPECT_EQ(b.fluid().get(7, y, z), y < 6 ? kWater * 32 + 27 : 0) << y;
      EXPECT_EQ(b.filled_cells(7, y, z), (y >= 6 && y <= 8) ? 27u : 0u) << y;
      EXPECT_EQ(b.fluid().get(8, y, z), y < 9 ? kWater * 32 + 27 : 0) << y;
      EXPECT_EQ(b.filled_cells(6, y, z), 0u);
    }
  }
  // Without a lip material: the same fluid, no lips.
  ChunkBuffer bare({0, 4, 0});
  EXPECT_EQ(*bare.fill_fluid_terraced(two_levels(), nullptr, std::nullopt, kWater, 1), 0u);
  EXPECT_EQ(bare.filled_cells(7, 7, 0), 0u);
  EXPECT_EQ(bare.fluid().get(7, 5, 0), kWater * 32 + 27);
}

TEST(FillFluidTerraced, AWithinFieldThatReadsHeightIsRefused) {
  const Density above_100 = program({Op::Coord{1}, Op::Const{100}, Op::Sub{}});
  const Density high = program({Op::Const{200}});
  ChunkBuffer at_7({0, 7, 0});
  const auto refused = at_7.fill_fluid_terraced(high, &above_100, std::nullopt, kWater, 1);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<buffer_error::WithinReadsHeight>());
  EXPECT_EQ(refused.error().get<buffer_error::WithinReadsHeight>()->floor, 112);
  ChunkBuffer at_3({0, 3, 0});
  EXPECT_EQ(*at_3.fill_fluid_terraced(high, &above_100, std::nullopt, kWater, 1), 0u);
  EXPECT_TRUE(at_3.fluid().is_dry());
  // A level below the chunk everywhere: nothing.
  ChunkBuffer above({0, 10, 0});
  EXPECT_EQ(*above.fill_fluid_terraced(two_levels(), nullptr, kCoverStone, kWater, 1), 0u);
  EXPECT_TRUE(above.fluid().is_dry());
}

TEST(FillFluidTerraced, ASaturatedLevelFillsChunksBelowZero) {
  const Density everything = program({Op::Const{3e9f}});
  ChunkBuffer b({2, -5, 2});
  ASSERT_TRUE(b.fill_fluid_terraced(everything, nullptr, kCoverStone, kWater, 1).has_value());
  EXPECT_EQ(b.fluid().get(0, 0, 0), kWater * 32 + 27);
  EXPECT_EQ(b.fluid().get(15, 15, 15), kWater * 32 + 27);
}

TEST(FillFluidTerraced, ALevelThatReadsHeightSettlesOnItsFixedPoint) {
  // level(y) = 66 + y/2 has the fixed point y = 132: from the plane at 0.5 the two steps give
  // 66.25 and 99.125, and the extrapolation of their ratio (1/2) lands on 132.
  const Density level =
      program({Op::Coord{1}, Op::Const{0.5f}, Op::Mul{}, Op::Const{66}, Op::Add{}});
  ChunkBuffer b({0, 8, 0});  // floor 128
  ASSERT_TRUE(b.fill_fluid_terraced(level, nullptr, std::nullopt, kWater, 1).has_value());
  for (std::uint32_t y = 0; y < 16; ++y) EXPECT_EQ(b.fluid().get(4, y, 4) != 0, y < 4) << y;
}

}  // namespace
}  // namespace orrvik_core::detgen::buffer
