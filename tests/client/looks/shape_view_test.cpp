// Shape views: painting order, the projection and picking, and the edits of a turned view
// translated back into the stored shape; the listing of a cut's materials.
#include "client/looks/shape_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/dialog/cut.h"

namespace client::shape_view {
namespace {

using orrvik_core::CellMaterials;
using orrvik_core::kAllCells;

// The place of a cell in a 27-bit mask and in a material array: x counts single steps, y threes
// and z nines, so (2, 2, 2) is bit 26.
std::uint32_t bit(int x, int y, int z) {
  return 1u << (x + 3 * y + 9 * z);
}

/// The unturned cell of a cell seen in a view turned `turn` times, as the rule's table of
/// the four cases gives it.
Cell unturned_by_table(Cell s, std::uint32_t turn) {
  // Turning back by `turn` is turning on by 4 - turn. The outer remainder is needed for turn 0,
  // where 4 - 0 would otherwise give 4. For turn 1 the case is 3, so the seen cell (1, 0, 0) is
  // the stored (2, 0, 1).
  switch ((4 - turn % 4) % 4) {
    case 0:
      return {s.x, s.y, s.z};
    case 1:
      return {s.z, s.y, 2 - s.x};
    case 2:
      return {2 - s.x, s.y, 2 - s.z};
    default:
      return {2 - s.z, s.y, s.x};
  }
}

// The distance is the sum x + y + z, with the smallest sum farthest away. Cells painted later
// cover earlier ones, so the nearest cell (2, 2, 2) has to be last.
TEST(DrawOrder, FarthestFirstThenBitOrder) {
  EXPECT_TRUE(draw_order(0).empty());

  const std::vector<Cell> full = draw_order(kAllCells);
  ASSERT_EQ(full.size(), 27u);
  EXPECT_EQ(std::vector<Cell>(full.begin(), full.begin() + 4),
            (std::vector<Cell>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
  EXPECT_EQ(full.back(), (Cell{2, 2, 2}));
  // Equal sums are allowed, since many cells lie at the same depth.
  for (std::size_t i = 1; i < full.size(); ++i) {
    EXPECT_LE(full[i - 1].x + full[i - 1].y + full[i - 1].z, full[i].x + full[i].y + full[i].z);
  }

  // (0, 1, 0) has sum 1 and goes first even though its bit 3 is above bit 2 of (2, 0, 0). The
  // other two both have sum 2 and follow bit order, 2 before 18.
  EXPECT_EQ(draw_order(bit(0, 0, 2) | bit(2, 0, 0) | bit(0, 1, 0)),
            (std::vector<Cell>{{0, 1, 0}, {2, 0, 0}, {0, 0, 2}}));
}

TEST(Projection, CentresTheShapeAtSixthsOfTheShorterSide) {
  const ScreenRect rect{.x = 10, .y = 20, .width = 60, .height = 120};  // unit 10, centre (40, 80)
  EXPECT_EQ(project(rect, 1.5f, 1.5f, 1.5f), (ScreenPoint{40, 80}));
  // From the middle this corner is (1.5, -1.5, -1.5) away: across (1.5 + 1.5) × 10 = 30, down (0 +
  // 1.5) × 10 = 15, giving (70, 95).
  EXPECT_EQ(project(rect, 3, 0, 0), (ScreenPoint{70, 95}));
  EXPECT_EQ(project(rect, 0, 3, 3), (ScreenPoint{10, 65}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With a NaN width the unit comes from the height: 60 / 6 = 10, so y is 30 + 1.5 × 10 = 45. Just
  // y is checked, since the centre's x depends on the width.
  EXPECT_EQ(project({.x = 0, .y = 0, .width = nan, .height = 60}, 1.5f, 0, 1.5f).y, 45.0f);
}

// Picking is the reverse of painting: where several faces lie under the pointer, the one painted
// last wins.
TEST(Pick, FindsTheNearestFaceUnderThePointer) {
  const ScreenRect rect{.x = 0, .y = 0, .width = 60, .height = 60};
  // Pointers are given as points of the shape and projected, so the cases stay readable without
  // screen numbers.
  const auto at = [&](float x, float y, float z) { return project(rect, x, y, z); };
  struct Case {
    const char* name;
    std::uint32_t mask;
    ScreenPoint pointer;
    std::optional<Pick> expected;
  };
  // The unit is 10 and the centre (30, 30), where the near corner (3, 3, 3) lands. Top, +x and +z
  // meet there, and the top wins. For the covered cell, going 0.7 along (1, 1, 1) from (1, 0.3,
  // 0.2) reaches (1.7, 1, 0.9), on top of cell (1, 0, 0). The lone cell reaches down to y = 40, so
  // a pointer at 45 misses it.
  const Case cases[] = {
      {"the centre: the top of the nearest cell", kAllCells, {30, 30}, Pick{{2, 2, 2}, kFaceTop}},
      {"a top face inside the full shape", kAllCells, at(1.5f, 3, 1.5f), Pick{{1, 2, 1}, kFaceTop}},
      {"the middle of a +x face", bit(0, 0, 0), at(1, 0.5f, 0.5f), Pick{{0, 0, 0}, kFacePlusX}},
      {"the middle of a +z face", bit(0, 0, 0), at(0.5f, 0.5f, 1), Pick{{0, 0, 0}, kFacePlusZ}},
      {"the edge of top and +x goes to the top", bit(0, 0, 0), at(1, 1, 0.5f),
       Pick{{0, 0, 0}, kFaceTop}},
      {"a far corner of a top face counts", bit(0, 0, 0), at(0, 1, 0), Pick{{0, 0, 0}, kFaceTop}},
      // The ray through (0,0,0)'s +x face at (1, 0.3, 0.2) leaves (1,0,0) by its top.
      {"a nearer cell covers a farther one", bit(0, 0, 0) | bit(1, 0, 0), at(1, 0.3f, 0.2f),
       Pick{{1, 0, 0}, kFaceTop}},
      {"outside every face", kAllCells, {1, 1}, std::nullopt},
      {"beside a lone cell", bit(2, 2, 2), {30, 45}, std::nullopt},
      {"an empty mask", 0, {30, 30}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick(rect, c.mask, c.pointer), c.expected);
  }
}

TEST(ChiselSeen, TurnsTheSeenCellBackToTheStoredOne) {
  CellMaterials one{};
  // Index 13 is 1 + 3 + 9, the middle cell. Removing the last cell leaves an array of air.
  one[13] = 7;
  EXPECT_EQ(chisel_seen_cells(one, 0, {1, 1, 1}), CellMaterials{});

  CellMaterials full;
  // Each cell gets a different material other than air, so removing the wrong cell or moving one
  // shows up.
  for (std::uint32_t i = 0; i < 27; ++i) full[i] = static_cast<orrvik_core::MaterialId>(i + 2);
  // Turns 4 and 5 check that the turn is taken modulo four.
  for (std::uint32_t turn = 0; turn < 6; ++turn) {
    for (std::uint32_t i = 0; i < 27; ++i) {
      const Cell seen{static_cast<int>(i % 3), static_cast<int>(i / 3 % 3),
                      static_cast<int>(i / 9)};
      const Cell gone = unturned_by_table(seen, turn);
      CellMaterials expected = full;
      expected[gone.x + 3 * gone.y + 9 * gone.z] = 0;
      ASSERT_EQ(chisel_seen_cells(full, turn, seen), expected) << "turn " << turn << " cell " << i;
    }
  }
  // A cell outside the 3 × 3 × 3 block changes nothing.
  EXPECT_EQ(chisel_seen_cells(full, 0, {3, 0, 0}), full);
}

// The step across the face is made in the turned view first, and the result is then turned back.
// Doing it in the other order would fill a cell on a different side.
TEST(RestoreSeen, AddsTheCellAcrossTheFaceInTheStoredShape) {
  struct Case {
    const char* name;
    std::uint32_t mask, turn;
    Cell seen;
    std::uint32_t face, expected;
  };
  // In the two-turn case the seen (0, 0, 0) steps to (0, 0, 1), which is stored at (2 - 0, 0, 2 -
  // 1) = (2, 0, 1). The mask may be empty there, so the seen cell itself need not be set. A step
  // that leaves the block returns the mask as it was.
  const Case cases[] = {
      {"across the top", bit(1, 1, 1), 0, {1, 1, 1}, kFaceTop, bit(1, 1, 1) | bit(1, 2, 1)},
      {"across +x, turned once: seen (1,0,0) is stored (2,0,1)",
       bit(0, 0, 0),
       1,
       {0, 0, 0},
       kFacePlusX,
       bit(0, 0, 0) | bit(2, 0, 1)},
      {"across +z, turned twice", 0, 2, {0, 0, 0}, kFacePlusZ, bit(2, 0, 1)},
      {"a turn of five is a turn of one", 0, 5, {0, 0, 0}, kFacePlusX, bit(2, 0, 1)},
      {"above the top layer: unchanged", bit(0, 2, 0), 0, {0, 2, 0}, kFaceTop, bit(0, 2, 0)},
      {"beyond z = 2: unchanged", bit(0, 0, 2), 3, {0, 0, 2}, kFacePlusZ, bit(0, 0, 2)},
      {"an already set cell",
       bit(1, 0, 0) | bit(0, 0, 0),
       0,
       {0, 0, 0},
       kFacePlusX,
       bit(1, 0, 0) | bit(0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore_seen(c.mask, c.turn, c.seen, c.face), c.expected);
  }
  // Every seen cell and face agrees with the table of turns.
  for (std::uint32_t turn = 0; turn < 4; ++turn) {
    // x stops at 1 so that the neighbour at x + 1 is still inside the block.
    for (int x = 0; x < 2; ++x) {
      const Cell filled = unturned_by_table({x + 1, 0, 0}, turn);
      EXPECT_EQ(restore_seen(0, turn, {x, 0, 0}, kFacePlusX), bit(filled.x, filled.y, filled.z));
    }
  }
}

// Cells that are already filled keep their own materials, and the given one goes to the new cell
// alone.
TEST(RestoreSeenCells, FillsOnlyTheAddedCell) {
  CellMaterials cells{};
  cells[0] = 4;   // (0,0,0)
  cells[26] = 9;  // (2,2,2)
  CellMaterials expected = cells;
  expected[2 + 9] = 6;  // stored (2,0,1)
  EXPECT_EQ(restore_seen_cells(cells, 1, {0, 0, 0}, kFacePlusX, 6), expected);
  // Above the top layer there is no cell to fill, so the materials come back as they were.
  EXPECT_EQ(restore_seen_cells(cells, 0, {2, 2, 2}, kFaceTop, 6), cells);
}

TEST(CutMaterials, EachMaterialOnceInIdOrderWithoutAir) {
  CellMaterials cells{};
  const orrvik_core::MaterialId stone = 12, dirt = 5;
  // Cell 0 is stone, the higher id, so the expected order cannot come from the order of first
  // appearance. The odd cells stay air.
  for (std::uint32_t i = 0; i < 27; i += 2) cells[i] = i % 4 == 0 ? stone : dirt;
  EXPECT_EQ(cut::materials(cells), (std::vector<orrvik_core::MaterialId>{dirt, stone}));
  EXPECT_TRUE(cut::materials(CellMaterials{}).empty());
}

}  // namespace
}  // namespace client::shape_view
