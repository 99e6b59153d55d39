// The cell grid: cells and bit columns, fluid levels and the skirt beside fluid, class
// columns, sprites, per-block lists, the border cells and the fluid surface.
#include "client/mesher/grid.h"

#include <gtest/gtest.h>

#include "tests/client/mesher/mesher_fixture.h"

namespace client::mesher {
namespace {

using fixture::MesherFixture;
namespace t = fixture;

bool any_bit(const Triple& triple) {
  for (const std::uint64_t w : triple.words) {
    if (w != 0) return true;
  }
  return false;
}

TEST(CellGrid, AnAirChunkSetsNothing) {
  MesherFixture f;
  const SubNodeGrid g = f.grid();
  EXPECT_FALSE(any_bit(g.occupancy));
  EXPECT_FALSE(g.fluid_cells || g.see_through_cells || g.cutout_cells || g.billboard_cells ||
               g.modelled_cells || g.fluid_levels || g.blocked);
  EXPECT_TRUE(g.sprites.empty() && g.models.empty() && g.listed_blocks.empty());
}

TEST(CellGrid, BlocksWriteTheirCellsIntoTheGridAndEveryColumn) {
  MesherFixture f;
  f.block({2, 3, 4}, t::kStone);
  f.at({}).set_block_local({5, 5, 5}, orrvik_core::BlockValue::Partial{t::kDirt, 1u | 1u << 26});
  const SubNodeGrid g = f.grid();
  for (std::int32_t z = 12; z < 15; ++z) {
    for (std::int32_t y = 9; y < 12; ++y) {
      for (std::int32_t x = 6; x < 9; ++x) {
        EXPECT_EQ(g.cell(x, y, z), t::kStone);
        EXPECT_TRUE(g.occupancy.test(x, y, z));
        EXPECT_NE(g.occupancy.axis(1)[x * 48 + z] & (std::uint64_t{2} << y), 0u);
        EXPECT_NE(g.occupancy.axis(2)[x * 48 + y] & (std::uint64_t{2} << z), 0u);
      }
    }
  }
  EXPECT_EQ(g.cell(15, 15, 15), t::kDirt);
  EXPECT_EQ(g.cell(17, 17, 17), t::kDirt);
  EXPECT_EQ(g.cell(16, 15, 15), 0);
  EXPECT_FALSE(g.occupancy.test(16, 15, 15));
  EXPECT_FALSE(g.see_through_cells.has_value());
}

TEST(CellGrid, FluidFillsTheFreeCellsAndRecordsItsLevel) {
  struct Case {
    const char* name;
    std::uint32_t amount;
    bool water_above;
    std::uint8_t level;
  };
  const Case cases[] = {
      {"amount 13", 13, false, 23},
      {"amount 13 under water", 13, true, 48},
      {"amount 1", 1, false, 1},
      {"amount 27", 27, false, 48},
  };
  for (const Case& c : cases) {
    MesherFixture f;
    f.at({}).set_block_local({4, 4, 4}, orrvik_core::BlockValue::Partial{t::kStone, 1});
    f.fluid({4, 4, 4}, 1, c.amount);
    if (c.water_above) f.fluid({4, 5, 4}, 1, 3);
    const SubNodeGrid g = f.grid();
    ASSERT_TRUE(g.fluid_levels.has_value()) << c.name;
    EXPECT_EQ((*g.fluid_levels)[window_at(4, 4, 4)], c.level) << c.name;
    EXPECT_EQ(g.cell(12, 12, 12), t::kStone) << c.name;  // the filled cell stays
    EXPECT_EQ(g.cell(13, 12, 12), t::kWater) << c.name;
    EXPECT_EQ(g.cell(14, 14, 14), t::kWater) << c.name;
    EXPECT_TRUE(g.fluid_cells->test(14, 14, 14)) << c.name;
    EXPECT_FALSE(g.fluid_cells->test(12, 12, 12)) << c.name;
  }
}

TEST(CellGrid, AFluidWithoutAMaterialIsIgnored) {
  MesherFixture f;
  f.fluid({4, 4, 4}, 7, 27);  // fluid 7 has no material
  const SubNodeGrid g = f.grid();
  EXPECT_FALSE(g.fluid_cells || g.fluid_levels);
  EXPECT_FALSE(any_bit(g.occupancy));
}

TEST(CellGrid, EmptyBlocksBesideFluidGetASkirtAndBlockedOnesDoNot) {
  MesherFixture f;
  f.fluid({4, 4, 4}, 1, 27);
  f.block({4, 4, 5}, t::kStone);  // +z: a wall
  const SubNodeGrid g = f.grid();
  const auto& levels = *g.fluid_levels;
  const auto& blocked = *g.blocked;
  EXPECT_EQ(g.cell(3 * 3, 12, 12), t::kWater);  // (3, 4, 4), beside on −x
  EXPECT_EQ(levels[window_at(3, 4, 4)], 0);
  EXPECT_EQ(blocked[window_at(3, 4, 4)], 0);
  EXPECT_EQ(g.cell(15, 12, 12), t::kWater);  // (5, 4, 4), beside on +x
  EXPECT_EQ(g.cell(12, 12, 15), t::kStone);  // the wall keeps its cells
  EXPECT_EQ(blocked[window_at(4, 4, 5)], 1);
  EXPECT_EQ(g.cell(12, 15, 12), 0);                // above is no skirt
  EXPECT_EQ(g.cell(3 * 3 + 1, 3 * 3 + 1, 12), 0);  // nor diagonal
  // The shell: no chunk held there walls the fluid in.
  EXPECT_EQ(blocked[window_at(-1, 4, 4)], 1);
}

TEST(CellGrid, BorderCellsComeFromTheNeighbourOrStandInForIt) {
  // Beyond each face: a held chunk gives its touching cell; a summary counts as solid; with
  // nothing there the border counts as fluid when the chunk has fluid (except above), else
  // as air.
  struct Case {
    const char* name;
    bool fluid;
    bool summary;
    std::array<bool, 6> occupied;  // bit 0 or 49 set in the face's columns
    std::array<bool, 6> as_fluid;
  };
  const Case cases[] = {
      {"dry, nothing around", false, false, {}, {}},
      {"wet, nothing around", true, false, {1, 1, 1, 0, 1, 1}, {1, 1, 1, 0, 1, 1}},
      {"dry, summaries around", false, true, {1, 1, 1, 1, 1, 1}, {}},
      {"wet, summaries around", true, true, {1, 1, 1, 1, 1, 1}, {}},
  };
  for (const Case& c : cases) {
    MesherFixture f;
    f.at({});
    if (c.fluid) f.fluid({8, 8, 8}, 1, 27);
    if (c.summary) {
      for (const orrvik_core::ChunkPos& o : world::kFaceOffsets) {
        f.store.set_summary(o, *orrvik_core::lod::Summary::from_parts(5, {t::kStone}));
      }
    }
    const SubNodeGrid g = f.grid();
    for (int k = 0; k < 6; ++k) {
      const std::uint64_t bit = std::uint64_t{1} << ((k & 1) != 0 ? 49 : 0);
      const std::size_t column = 17 * 48 + 30;
      EXPECT_EQ((g.occupancy.axis(k / 2)[column] & bit) != 0, c.occupied[k]) << c.name << k;
      const bool fluid = g.fluid_cells && (g.fluid_cells->axis(k / 2)[column] & bit) != 0;
      EXPECT_EQ(fluid, c.as_fluid[k]) << c.name << k;
    }
  }
}

TEST(CellGrid, HeldNeighboursGiveTheirTouchingPlaneWithItsClass) {
  MesherFixture f;
  f.at({});
  f.cell(48 + 0, 5, 7, t::kGlass);  // +x neighbour, its plane x = 0
  f.cell(48 + 1, 6, 7, t::kStone);  // not on the plane
  f.cell(-1, 8, 9, t::kLeaves);     // −x neighbour, its plane x = 47
  f.cell(10, 11, -1, t::kStone);    // −z neighbour
  const SubNodeGrid g = f.grid();
  const auto x_column = [](std::int32_t y, std::int32_t z) {
    return static_cast<std::size_t>(y * 48 + z);
  };
  EXPECT_NE(g.occupancy.axis(0)[x_column(5, 7)] & (std::uint64_t{1} << 49), 0u);
  EXPECT_NE(g.see_through_cells->axis(0)[x_column(5, 7)] & (std::uint64_t{1} << 49), 0u);
  EXPECT_EQ(g.occupancy.axis(0)[x_column(6, 7)], 0u);
  EXPECT_NE(g.cutout_cells->axis(0)[x_column(8, 9)] & 1u, 0u);
  EXPECT_NE(g.occupancy.axis(2)[10 * 48 + 11] & 1u, 0u);
  EXPECT_FALSE(g.billboard_cells.has_value());
}

TEST(CellGrid, WaterInTheNeighbourCountsAtTheBorderWhereItsCellIsAir) {
  MesherFixture f;
  f.fluid({15, 4, 4}, 1, 27);
  f.fluid({16, 4, 4}, 1, 27);
  f.at({1, 0, 0});
  const SubNodeGrid g = f.grid();
  const std::size_t column = 13 * 48 + 13;  // y 13, z 13: block (4, 4)
  EXPECT_NE(g.fluid_cells->axis(0)[column] & (std::uint64_t{1} << 49), 0u);
  EXPECT_EQ(g.fluid_cells->axis(0)[(13 + 3) * 48 + 13] & (std::uint64_t{1} << 49), 0u);
}

TEST(CellGrid, BillboardRunsBecomeSprites) {
  MesherFixture f;
  for (std::int32_t y = 3; y < 6; ++y) f.cell(7, y, 9, t::kGrass);
  f.cell(7, 6, 9, t::kFern);  // a different billboard stacked on top
  f.cell(2, 47, 0, t::kGrass);
  const SubNodeGrid g = f.grid();
  const std::vector<Sprite> expected{
      {t::kGrass, 2, 47, 0, 1, 0},
      {t::kGrass, 7, 3, 9, 3, 0},
      {t::kFern, 7, 6, 9, 1, 1},
  };
  EXPECT_EQ(g.sprites, expected);
  EXPECT_TRUE(g.billboard_cells->test(7, 4, 9));
}

TEST(CellGrid, ModelledAndListedBlocksAreListedOnceInPositionOrder) {
  MesherFixture f;
  f.block({3, 1, 1}, t::kLantern);
  f.cell(3, 0, 0, t::kTorch);    // block (1, 0, 0)
  f.cell(4, 0, 0, t::kLantern);  // the same block: smallest modelled material
  f.block({1, 5, 0}, t::kTorch);
  const SubNodeGrid g = f.grid();
  EXPECT_EQ(g.models, (std::vector<ModelInstance>{{t::kLantern, 1, 0, 0}, {t::kLantern, 3, 1, 1}}));
  EXPECT_EQ(g.listed_blocks,
            (std::vector<ModelInstance>{{t::kTorch, 1, 0, 0}, {t::kTorch, 1, 5, 0}}));
  EXPECT_TRUE(g.modelled_cells->test(9, 3, 3));
  EXPECT_EQ(g.cell(3, 0, 0), t::kTorch);  // a listed cell is still a cell
}

TEST(CellGrid, TheSurfaceAtAnEdgeIsTheMeanOfTheBlocksAroundIt) {
  MesherFixture f;
  f.fluid({4, 4, 4}, 1, 27);
  f.fluid({5, 4, 4}, 1, 27);
  f.block({4, 4, 6}, t::kStone);
  f.fluid({4, 4, 7}, 1, 9);  // level 16
  const SubNodeGrid g = f.grid();
  // Edge x = 15 (between blocks 4 and 5), z = 15: blocks 4 and 5 of row 4 are fluid, row 5
  // open: (48 + 48 + 1 + 1) / 4.
  EXPECT_EQ(g.surface_at(15, 15, 4), 24);
  // Non-edge cells go to the nearest edge.
  EXPECT_EQ(g.surface_at(14, 16, 4), 24);
  // Edge x = 12, z = 21: (3, 6) open, (4, 6) walled, (3, 7) open, (4, 7) level 16.
  EXPECT_EQ(g.surface_at(12, 21, 4), (1 + 1 + 16) / 3);
  // Outside the window's layers, and without fluid at all: a full block.
  EXPECT_EQ(g.surface_at(15, 15, 17), 48);
  EXPECT_EQ(MesherFixture{}.grid().surface_at(15, 15, 4), 48);
}

}  // namespace
}  // namespace client::mesher
