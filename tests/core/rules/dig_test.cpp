/*
 * Follows digging from time to drops: a time and a rate become whole ticks, each tick loosens a
 * share of the cells, a seeded order says which cells those are, and the loosened units are turned
 * into stacks. A `Dig` keeps its progress and a `Yield` its fractions between calls, so the steps
 * inside a test build on one another and can't be reordered. The crumble order depends on its
 * arguments alone. The last test joins these parts in one loop, and its totals hold only if they
 * agree.
 */
#include "core/rules/dig.h"

#include "core/base/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

namespace orrvik_core::dig {
namespace {

using inventory::Stack;

constexpr MaterialId kStone = 3;
constexpr MaterialId kGravel = 5;
constexpr MaterialId kFlint = 6;

TEST(DigTicks, FromTimeAndRate) {
  struct Case {
    float time, rate;
    std::uint32_t ticks;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // There are 20 ticks to a second and parts are rounded up: 1.5 s is 30 ticks, and 0.06 s is 1.2,
  // so 2. Zero, negative and non-finite input gives 1, so a dig has at least one tick, and a huge
  // time stops at 2147483647.
  for (const Case c : {Case{1.5f, 1.0f, 30},
                       {0.04f, 1.0f, 1},
                       {0.0f, 1.0f, 1},
                       {3.0f, 0.0f, 1},
                       {0.0f, 0.0f, 1},
                       {inf, 1.0f, 1},
                       {nan, 1.0f, 1},
                       {-5.0f, 1.0f, 1},
                       {0.06f, 1.0f, 2},
                       {1e30f, 1.0f, 2147483647u}}) {
    EXPECT_EQ(ticks_for(c.time, c.rate), c.ticks) << c.time << " s at " << c.rate;
  }
}

TEST(DigAdvance, BlockBrushScalesTimeByTheShareDug) {
  // The mode is left at its default here. Nine of a block's 27 cells are a third of it, so 3 s
  // shrinks to 1 s, or 20 ticks; in subnode mode below, the same call takes the full 60.
  Dig block;
  block.advance(9, 3.0f, 1.0f);
  EXPECT_EQ(block.total, 9u);
  EXPECT_EQ(block.ticks_needed, 20u);

  Dig cell;
  cell.mode = kModeSubnode;
  cell.advance(9, 3.0f, 1.0f);
  EXPECT_EQ(cell.ticks_needed, 60u);
}

TEST(DigAdvance, LoosensEvenlyAndTheLastTickCompletes) {
  Dig d;
  d.mode = kModeSubnode;
  std::vector<std::uint32_t> per_tick;
  // After tick t the total loosened is 27 * t / 10 rounded down: 2, 5, 8, 10 and so on up to 27.
  // Each call returns the difference from the total before, so no cell is lost to rounding, and
  // calls after the end return 0.
  for (int t = 0; t < 12; ++t) per_tick.push_back(d.advance(27, 0.5f, 1.0f));  // 10 ticks
  EXPECT_EQ(per_tick, (std::vector<std::uint32_t>{2, 3, 3, 2, 3, 3, 2, 3, 3, 3, 0, 0}));
  EXPECT_EQ(d.loosened, 27u);

  Dig quick;
  EXPECT_EQ(quick.advance(27, 0.0f, 1.0f), 27u);
  EXPECT_EQ(quick.advance(27, 0.0f, 1.0f), 0u);
}

TEST(DigAdvance, NoCellsOnlyRecomputesTheTicks) {
  Dig d;
  d.mode = kModeSubnode;
  d.advance(27, 0.5f, 1.0f);
  // One tick has been done and 2 cells are loose. A call with no cells sets the need to 1.5 s, or
  // 30 ticks, but must not count as a tick or touch what is already loose.
  EXPECT_EQ(d.advance(0, 1.5f, 1.0f), 0u);
  EXPECT_EQ(d.ticks_needed, 30u);
  EXPECT_EQ(d.ticks_done, 1u);
  EXPECT_EQ(d.loosened, 2u);
}

TEST(DigRetarget, KeepsOrResetsProgress) {
  Dig d;
  d.target = {3, 3, 3};
  d.mode = kModeBlock;
  // The result says whether progress was thrown away, so it is false when the target stays the
  // same.
  EXPECT_FALSE(d.retarget({3, 3, 3}, kModeBlock));

  for (int t = 0; t < 3; ++t) d.advance(27, 2.0f, 1.0f);
  // Cells 3 and 4 lie in the same block, but in this mode a different cell is a different target,
  // and the progress of three ticks is dropped.
  EXPECT_TRUE(d.retarget({4, 3, 3}, kModeBlock));
  EXPECT_EQ(d.ticks_done, 0u);
  EXPECT_EQ(d.loosened, 0u);
  EXPECT_EQ(d.total, 0u);
  EXPECT_FALSE(d.retarget({7, 3, 3}, kModeBlock));  // nothing done since the reset
  EXPECT_EQ(d.target, (SubNodePos{7, 3, 3}));

  Dig whole_block;
  whole_block.target = {3, 3, 3};
  whole_block.mode = kModeWhole;
  whole_block.advance(27, 2.0f, 1.0f);
  // A block spans three cells on each axis, so 3 to 5 belong to one block and 6 starts the next.
  // While a whole block is being dug, aiming elsewhere in it keeps the target, the mode and the
  // progress, even if another mode is asked for.
  EXPECT_FALSE(whole_block.retarget({5, 4, 5}, kModeBlock));  // same block
  EXPECT_EQ(whole_block.target, (SubNodePos{3, 3, 3}));
  EXPECT_EQ(whole_block.mode, kModeWhole);
  EXPECT_TRUE(whole_block.retarget({6, 3, 3}, kModeWhole));
}

// The axis coordinate of cell i: 0 x, 1 y, 2 z.
std::int32_t coord(std::uint8_t i, int axis) {
  const CellOffset o = cell_offset(i);
  return axis == 0 ? o.x : axis == 1 ? o.y : o.z;
}

TEST(CrumbleOrder, NearestLayersFirstInASeededOrder) {
  const auto up = crumble_order(42, {1, -2, 3}, {0, 5, 0});
  for (std::size_t k = 0; k < 27; ++k) EXPECT_EQ(coord(up[k], 1), 2 - static_cast<int>(k / 9));
  // Sorting must give 0 to 27 exclusive, which proves that no cell is repeated or left out.
  std::array<std::uint8_t, 27> sorted = up;
  std::ranges::sort(sorted);
  for (std::uint8_t i = 0; i < 27; ++i) EXPECT_EQ(sorted[i], i);

  const auto west = crumble_order(42, {1, -2, 3}, {-3, 1, 1});
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(coord(west[k], 0), 0);

  struct Case {
    std::array<double, 3> toward;
    int axis;
    bool positive;
  };
  // The axis with the largest size of component decides, and its sign picks the end to start from.
  // A tie goes to y before x and x before z, and a zero direction counts as up.
  for (const Case c : {Case{{1, 1, 0}, 1, true},  // tie x/y goes to y
                       {{2, 1, -2}, 0, true},     // tie x/z goes to x
                       {{0, 0, -1}, 2, false},
                       {{0, 0, 0}, 1, true}}) {
    const auto order = crumble_order(7, {0, 0, 0}, c.toward);
    for (std::size_t k = 0; k < 27; ++k) {
      const int layer = static_cast<int>(k / 9);
      EXPECT_EQ(coord(order[k], c.axis), c.positive ? 2 - layer : layer);
    }
  }
}

TEST(CrumbleOrder, SameSeedAndBlockGiveTheSameOrder) {
  // The inputs are fixed, so the comparisons here can't pass or fail by chance from run to run.
  EXPECT_EQ(crumble_order(99, {5, 6, 7}, {0, 1, 0}), crumble_order(99, {5, 6, 7}, {0, 1, 0}));
  // Another seed or block shuffles each layer differently.
  EXPECT_NE(crumble_order(99, {5, 6, 7}, {0, 1, 0}), crumble_order(100, {5, 6, 7}, {0, 1, 0}));
  EXPECT_NE(crumble_order(99, {5, 6, 7}, {0, 1, 0}), crumble_order(99, {5, 6, 8}, {0, 1, 0}));
}

TEST(CrumbleOrder, ShuffleFollowsTheStream) {
  // The shuffle itself, rebuilt from the stream: a change to the draw (bound, direction,
  // swap) shows here before it splits client and server.
  detgen::StreamRng rng(1234, -7, 8, -9, "dig:crumble");
  std::array<std::uint8_t, 27> shuffled{};
  for (std::uint8_t i = 0; i < 27; ++i) shuffled[i] = i;
  // Swaps from the top down, with a partner drawn from 0 to k, so a cell may stay where it is.
  // Stopping at 1 also keeps the unsigned index from passing below 0.
  for (std::size_t k = 26; k >= 1; --k) std::swap(shuffled[k], shuffled[rng.below(k + 1)]);
  std::array<std::uint8_t, 27> expected{};
  std::size_t n = 0;
  // All 27 cells are shuffled together first and then picked out layer by layer, keeping their
  // shuffled order. Shuffling each layer by itself would use other draws and give another order.
  for (int layer = 2; layer >= 0; --layer) {
    for (const std::uint8_t i : shuffled) {
      if (coord(i, 1) == layer) expected[n++] = i;
    }
  }
  // The rebuilt order shares its random stream with the code under test, so a change in the stream
  // would alter both alike. The literal list below is what catches that.
  const auto order = crumble_order(1234, {-7, 8, -9}, {0, 1, 0});
  EXPECT_EQ(order, expected);
  // The same order on every machine and build.
  EXPECT_EQ(order,
            (std::array<std::uint8_t, 27>{24, 15, 17, 6, 16, 7, 25, 26, 8,  21, 14, 12, 13, 22,
                                          23, 3,  4,  5, 10, 1, 2,  19, 11, 18, 0,  9,  20}));
}

TEST(YieldEarn, DefaultIsTheMaterialItself) {
  // Without rules each unit pays one unit of its own material. Air and zero units pay nothing, and
  // no carry entry is made.
  drops::Yield y;
  EXPECT_EQ(y.earn(kStone, 27, std::nullopt), (std::vector<Stack>{Stack::of(kStone, 27)}));
  EXPECT_TRUE(y.earn(kStone, 0, std::nullopt).empty());
  EXPECT_TRUE(y.earn(material::kAir, 5, std::nullopt).empty());
  EXPECT_TRUE(y.carry.empty());
}

TEST(YieldEarn, RulesPayPerWholeBlockAndCarryFractions) {
  // Rule amounts are per block of 27 units. At 1 per block, 13 units leave 13 in the carry; 14
  // more make 27, which pays one flint and leaves 0.
  const std::vector<drops::Rule> flint = {{kFlint, 1}};
  drops::Yield y;
  EXPECT_TRUE(y.earn(kStone, 13, flint).empty());
  EXPECT_EQ(y.carry[kFlint], 13u);
  EXPECT_EQ(y.earn(kStone, 14, flint), (std::vector<Stack>{Stack::of(kFlint, 1)}));
  EXPECT_EQ(y.carry[kFlint], 0u);

  const std::vector<drops::Rule> gravel_and_air = {{kGravel, 27}, {material::kAir, 27}};
  EXPECT_EQ(y.earn(kStone, 4, gravel_and_air), (std::vector<Stack>{Stack::of(kGravel, 4)}));

  drops::Yield hooked;
  // Drops set on the yield replace the rules passed in: one unit at 54 per block pays 2 gravel,
  // and the flint rule is not used.
  hooked.drops = std::vector<drops::Rule>{{kGravel, 54}};
  EXPECT_EQ(hooked.earn(kStone, 1, flint), (std::vector<Stack>{Stack::of(kGravel, 2)}));

  // Two rules for the same material are added into one stack, placed where the material first
  // appears.
  const std::vector<drops::Rule> twice = {{kGravel, 27}, {kFlint, 30}, {kGravel, 27}};
  drops::Yield sum;
  EXPECT_EQ(sum.earn(kStone, 27, twice),
            (std::vector<Stack>{Stack::of(kGravel, 54), Stack::of(kFlint, 30)}));
}

// A whole dig, tick by tick: cells come loose in crumble order, each tick's loose cells
// are paid at once, and the block pays its drops per whole block in the end.
TEST(DigToDrops, AWholeBlockCrumblesInOrderAndPaysPerBlock) {
  const std::vector<drops::Rule> rules = {{kGravel, 27}, {kFlint, 2}};
  Dig d;
  // Dividing by three gives block {10, 1, -1}, the one passed to `crumble_order` below; the two
  // must name the same block.
  d.target = {30, 3, -3};
  d.mode = kModeWhole;
  drops::Yield y;
  const auto order = crumble_order(5, {10, 1, -1}, {0, 1, 0});
  std::vector<std::uint8_t> loose;
  std::map<MaterialId, std::uint32_t> paid;
  // One second is 20 ticks. The bound of 40 ends the loop if digging stalls, so the test fails
  // instead of hanging.
  for (int tick = 0; tick < 40 && d.loosened < 27; ++tick) {
    const std::uint32_t n = d.advance(27, 1.0f, 1.0f);
    // The number of cells already loose is also the index of the next one in the order.
    for (std::uint32_t k = 0; k < n; ++k) loose.push_back(order[loose.size()]);
    // Flint pays 2 per 27 cells, so the first comes once 14 cells are loose (28 carried, 27 paid,
    // 1 left) and the second with the last cell, leaving no carry.
    for (const Stack& s : y.earn(kStone, n, rules)) paid[s.material] += s.units;
  }
  EXPECT_EQ(d.ticks_done, 20u);
  EXPECT_EQ(loose, std::vector<std::uint8_t>(order.begin(), order.end()));
  EXPECT_EQ(paid, (std::map<MaterialId, std::uint32_t>{{kGravel, 27}, {kFlint, 2}}));
  EXPECT_EQ(y.carry[kFlint], 0u);
}

}  // namespace
}  // namespace orrvik_core::dig
