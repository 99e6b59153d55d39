/*
 * Pins the arithmetic and ordering rules of stacks of block cells, from building one out of a
 * 27-cell grid to counting the units that an edited block gives up. The first tests settle what a
 * canonical stack looks like, and later ones compare whole stacks in that form with ==. Merging
 * and splitting are checked both for their result and for what a refusal leaves untouched. The
 * mask, turn and fill-order tests share one cell numbering, x + 3y + 9z, where bit i of a mask
 * stands for cell i.
 */
#include "core/inventory/stack.h"

#include <gtest/gtest.h>

#include <random>

namespace orrvik_core::inventory {
namespace {

constexpr MaterialId kStackStone = 3;
constexpr MaterialId kStackDirt = 4;

// Works on its own copy, so the caller's stack is unchanged. Passing an empty vector still sets
// the detail, which differs from having none.
Stack with_detail(Stack s, std::vector<std::uint8_t> detail) {
  s.detail = std::move(detail);
  return s;
}

// Cells missing from the list stay 0, which is air. Each index must be below 27, and a repeated
// index keeps its last material.
CellMaterials cells_of(std::initializer_list<std::pair<std::uint32_t, MaterialId>> set) {
  CellMaterials c{};
  for (const auto& [i, m] : set) c[i] = m;
  return c;
}

TEST(StackOfCells, BuildsTheCanonicalStack) {
  CellMaterials alternating{};
  for (std::size_t i = 0; i < 27; ++i) alternating[i] = i % 2 == 0 ? 7 : 4;

  // A stack needs at least one filled cell and at least one unit; lacking either gives no stack.
  EXPECT_FALSE(Stack::of_cells(CellMaterials{}, 5));
  EXPECT_FALSE(Stack::of_cells(cells_of({{0, 5}}), 0));

  // With a single material the mask already tells everything, so no per-cell grid is kept.
  const auto single = Stack::of_cells(cells_of({{0, 5}}), 3);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->material, 5);
  EXPECT_EQ(single->units, 3u);
  EXPECT_EQ(single->shape, StackShape::cut(0x1));
  EXPECT_FALSE(single->cells);

  // A mixed stack is filed under its lowest material, not its first: cell 0 holds 7, yet the
  // result is 4.
  const auto mixed_whole = Stack::of_cells(alternating, 27);
  ASSERT_TRUE(mixed_whole);
  EXPECT_EQ(mixed_whole->material, 4);
  EXPECT_TRUE(mixed_whole->shape.is_whole());
  ASSERT_TRUE(mixed_whole->cells);
  EXPECT_EQ(*mixed_whole->cells, alternating);

  // Cells 3 and 20 give the mask 0x8 + 0x100000 = 0x100008.
  const auto mixed_cut = Stack::of_cells(cells_of({{3, 9}, {20, 6}}), 2);
  ASSERT_TRUE(mixed_cut);
  EXPECT_EQ(mixed_cut->material, 6);
  EXPECT_EQ(mixed_cut->shape, StackShape::cut(0x100008));
  EXPECT_TRUE(mixed_cut->cells);
}

TEST(StackCanonical, RebuildsStoredPerCellStacks) {
  CellMaterials all_seven{};
  all_seven.fill(7);
  // The grid overrules the stored material: all 27 cells hold 7, so the 9 is replaced, the
  // redundant grid goes, and units and detail carry over.
  Stack stored = Stack::of(9, 54);
  stored.cells = std::make_shared<const CellMaterials>(all_seven);
  stored.detail = std::vector<std::uint8_t>{1, 2};
  const auto rebuilt = Stack::canonical(stored);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, with_detail(Stack::of(7, 54), {1, 2}));

  // An all-air grid yields no stack, even though the material and unit count alone would look
  // valid.
  Stack air = Stack::of(9, 1);
  air.cells = std::make_shared<const CellMaterials>();
  EXPECT_FALSE(Stack::canonical(air));

  const Stack untouched = with_detail(Stack::of(5, 8, StackShape::cut(0x7)), {9});
  EXPECT_EQ(Stack::canonical(untouched), untouched);
}

TEST(StackMerge, RefusesInOrderAndLeavesBothAlone) {
  Stack dirt = Stack::of(kStackDirt, 5);
  // This stack differs in both material and shape; the material is the refusal reported.
  auto err = dirt.merge(Stack::of(kStackStone, 5, StackShape::cut(0x7)));
  ASSERT_FALSE(err);
  ASSERT_TRUE(std::holds_alternative<StackError::Material>(err.error().kind));
  EXPECT_EQ(std::get_if<StackError::Material>(&err.error().kind)->other, kStackStone);

  err = dirt.merge(Stack::of(kStackDirt, 5, StackShape::cut(0x7)));
  ASSERT_TRUE(std::holds_alternative<StackError::Shape>(err.error().kind));
  EXPECT_EQ(std::get_if<StackError::Shape>(&err.error().kind)->other, StackShape::cut(0x7));

  // Both stacks have lowest material 4 and mask 0x3, so only the placement of the two materials
  // can tell them apart.
  Stack mixed = *Stack::of_cells(cells_of({{0, 4}, {1, 5}}), 2);
  EXPECT_TRUE(std::holds_alternative<StackError::Cells>(
      mixed.merge(*Stack::of_cells(cells_of({{0, 5}, {1, 4}}), 2)).error().kind));
  EXPECT_TRUE(std::holds_alternative<StackError::Detail>(
      dirt.merge(with_detail(Stack::of(kStackDirt, 1), {})).error().kind));
  EXPECT_EQ(dirt.units, 5u);

  // The sum, 4,300,000,000, exceeds the 32-bit maximum of 4,294,967,295, so nothing is moved, not
  // even the part that would fit.
  Stack small = Stack::of(kStackDirt, 300'000'000);
  const Stack big = Stack::of(kStackDirt, 4'000'000'000u);
  err = small.merge(big);
  ASSERT_TRUE(std::holds_alternative<StackError::Overflow>(err.error().kind));
  EXPECT_EQ(std::get_if<StackError::Overflow>(&err.error().kind)->self, 300'000'000u);
  EXPECT_EQ(small.units, 300'000'000u);

  Stack full = Stack::of(kStackDirt, 2430);
  ASSERT_TRUE(full.merge(Stack::of(kStackDirt, 2430)));
  EXPECT_EQ(full.units, 4860u);  // joining has no stack limit
}

TEST(StackSplit, ShortLeavesTheStackAndExactEmptiesIt) {
  Stack s = with_detail(Stack::of(kStackDirt, 9), {1});
  auto err = s.split(10);
  ASSERT_FALSE(err);
  ASSERT_TRUE(std::holds_alternative<StackError::Short>(err.error().kind));
  EXPECT_EQ(std::get_if<StackError::Short>(&err.error().kind)->asked, 10u);
  EXPECT_EQ(std::get_if<StackError::Short>(&err.error().kind)->held, 9u);
  EXPECT_EQ(s.units, 9u);

  // Taking everything succeeds and leaves a stack of 0 units behind; the part taken carries the
  // detail along.
  auto all = s.split(9);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, with_detail(Stack::of(kStackDirt, 9), {1}));
  EXPECT_EQ(s.units, 0u);
}

TEST(StackLimits, WholeAndCutPieces) {
  // The limit is 90 pieces counted in cells: 90 × 27 = 2430 for whole blocks, 90 × 3 = 270 for a
  // three-cell cut.
  EXPECT_EQ(Stack::of(kStackDirt, 1).stack_limit(), 2430u);
  EXPECT_EQ(Stack::of(kStackDirt, 1, StackShape::cut(0x7)).piece_cells(), 3u);
  EXPECT_EQ(Stack::of(kStackDirt, 1, StackShape::cut(0x7)).stack_limit(), 270u);
}

TEST(Turns, WorkedCellMoves) {
  struct Case {
    std::uint32_t from, to;
  };
  // One turn sends (x, y, z) to (z, y, 2 − x). Cell 1 is (1, 0, 0), so it lands on (0, 0, 1),
  // which is cell 9; cells 10 and 13 lie on the axis and stay put.
  for (const Case c : {Case{0, 18}, {2, 0}, {20, 2}, {18, 20}, {1, 9}, {10, 10}, {13, 13}}) {
    EXPECT_EQ(turned(1u << c.from, 1), 1u << c.to) << "cell " << c.from;
  }
  EXPECT_EQ(turned(0x1, 1), 0x40000u);
  EXPECT_EQ(turned(0xFFFFFFFF, 1), kAllCells);
  // Bits 27 to 31 name no cell and are dropped.
  EXPECT_EQ(turned(0xF8000000, 1), 0u);
  EXPECT_EQ(turned(0x1, 5), turned(0x1, 1));  // only the low two bits count
}

TEST(Turns, FourTurnsGiveTheShapeBackAndCellsFollowMasks) {
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    const std::uint32_t mask = rng() & kAllCells;
    EXPECT_EQ(turned(mask, 4), mask);
    EXPECT_EQ(turned(turned(turned(turned(mask, 1), 1), 1), 1), mask);
    CellMaterials cells{};
    // Adding 1 keeps cell 0 occupied, since material 0 would read as air and break the comparison
    // with the mask.
    for (std::uint32_t i = 0; i < 27; ++i) cells[i] = ((mask >> i) & 1u) ? 1 + i : 0;
    for (std::uint32_t t = 0; t < 4; ++t) {
      EXPECT_EQ(cut::occupancy_of(turned_cells(cells, t)), turned(mask, t));
    }
  }
}

TEST(CutMasks, OccupancyAndGroupsByMaterial) {
  const CellMaterials c = cells_of({{0, 9}, {1, 9}, {2, 4}, {3, 4}, {26, 12}});
  EXPECT_EQ(cut::occupancy_of(c), 0x400000Fu);
  using Group = std::pair<MaterialId, std::uint32_t>;
  // Groups come in ascending material order, not cell order: 4 precedes 9 although 9 fills the
  // lower cells.
  EXPECT_EQ(cut::by_material(c), (std::vector<Group>{{4, 0xC}, {9, 0x3}, {12, 1u << 26}}));
  EXPECT_TRUE(cut::by_material(CellMaterials{}).empty());
}

TEST(FillOrder, BottomLayerFirstThenZThenX) {
  const std::array<std::uint8_t, 27> expected = {0, 1, 2, 9,  10, 11, 18, 19, 20,
                                                 3, 4, 5, 12, 13, 14, 21, 22, 23,
                                                 6, 7, 8, 15, 16, 17, 24, 25, 26};
  EXPECT_EQ(fill_order(), expected);
}

TEST(Consolidate, JoinsPerKindInKeyOrder) {
  EXPECT_EQ(
      consolidate({Stack::of(kStackStone, 5), Stack::of(kStackDirt, 3), Stack::of(kStackStone, 2)}),
      (std::vector<Stack>{Stack::of(kStackStone, 7), Stack::of(kStackDirt, 3)}));

  const Stack cut = Stack::of(kStackStone, 3, StackShape::cut(0x7));
  const Stack tagged = with_detail(Stack::of(kStackStone, 1), {0});
  const Stack tagged_longer = with_detail(Stack::of(kStackStone, 1), {0, 0});
  const Stack mixed = *Stack::of_cells(cells_of({{0, kStackStone}, {1, 9}, {2, kStackStone}}), 3);
  // Shape sorts before detail, so the tagged whole stacks precede the untagged cut. The mixed
  // stack shares the cut's material and mask but remains a separate kind after it. Air and the
  // stack of 0 units vanish.
  EXPECT_EQ(consolidate({tagged_longer, mixed, cut, tagged, Stack::of(kStackStone, 1),
                         Stack::of(0, 5), Stack::of(kStackDirt, 0)}),
            (std::vector<Stack>{Stack::of(kStackStone, 1), tagged, tagged_longer, cut, mixed}));
}

TEST(Consolidate, OverflowingSumBecomesASecondEntry) {
  // The two stone stacks would total 4,400,000,000, too much for 32 bits. They stay as separate
  // neighbouring entries, ahead of the dirt that stood between them in the input.
  EXPECT_EQ(consolidate({Stack::of(kStackStone, 4'000'000'000u), Stack::of(kStackDirt, 1),
                         Stack::of(kStackStone, 400'000'000u)}),
            (std::vector<Stack>{Stack::of(kStackStone, 4'000'000'000u),
                                Stack::of(kStackStone, 400'000'000u), Stack::of(kStackDirt, 1)}));
}

TEST(UnitsOfExactly, CountsOnlyTheKindAndSaturates) {
  const std::vector<Stack> stacks = {
      Stack::of(kStackStone, 4'000'000'000u), Stack::of(kStackDirt, 5),
      with_detail(Stack::of(kStackStone, 7), {1}), Stack::of(kStackStone, 4'000'000'000u)};
  // The kind ignores units, so a stack of 0 can serve as the key. The two plain stacks add up to
  // 8,000,000,000 and stop at the 32-bit maximum instead of wrapping.
  EXPECT_EQ(units_of_exactly(stacks, Stack::of(kStackStone, 0).kind()), 4'294'967'295u);
  EXPECT_EQ(units_of_exactly(stacks, with_detail(Stack::of(kStackStone, 0), {1}).kind()), 7u);
  EXPECT_EQ(units_of_exactly({}, Stack::of(kStackStone, 0).kind()), 0u);
}

TEST(RemovedUnits, CountsEachCellWhoseMaterialLeft) {
  const CellMaterials row = cells_of({{0, 3}, {1, 3}, {2, 8}});
  EXPECT_EQ(removed_units(BlockView(block::MixedRef{row}), BlockView(block::Full{0})),
            (std::vector<Stack>{Stack::of(3, 2), Stack::of(8, 1)}));
  EXPECT_EQ(removed_units(BlockView(block::Full{kStackStone}), BlockView(block::Full{kStackDirt})),
            (std::vector<Stack>{Stack::of(kStackStone, 27)}));
  // The three stone cells are still stone afterwards, so filling up the block removes nothing.
  EXPECT_TRUE(removed_units(BlockView(block::Partial{kStackStone, 0x7}),
                            BlockView(block::Full{kStackStone}))
                  .empty());
  // Cells 1 and 2 are emptied while cell 0 stays, giving 2 units.
  EXPECT_EQ(removed_units(BlockView(block::Partial{kStackStone, 0x7}),
                          BlockView(block::Partial{kStackStone, 0x1})),
            (std::vector<Stack>{Stack::of(kStackStone, 2)}));
}

}  // namespace
}  // namespace orrvik_core::inventory
