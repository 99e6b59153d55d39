/*
 * Checks the rules that turn a wish to place material into edits of one block of 27 cells. plan,
 * or plan_cut for a shape of several materials, picks the cells and the number charged, and
 * oriented turns a shape toward the placer. writes and cut_writes then make the edits and are
 * where overlap with filled cells is refused for single and shaped placements, so a successful
 * plan alone is not permission to write. blocks_a_body tests the planned cells against body boxes.
 * Cell sets are bit masks, with cell (x, y, z) at bit x + 3y + 9z.
 */
#include "core/rules/place.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orrvik_core::place {
namespace {

constexpr MaterialId kStone = 3;
constexpr MaterialId kDirt = 4;
// Division rounds down: -2 is cell 1 of block -1, since -1 * 3 + 1 = -2. The cell's index is 1 + 3
// + 9 = 13, the bit a single placement sets.
constexpr SubNodePos kTarget{4, -2, 7};  // cell (1, 1, 1) of block (1, -1, 2)
constexpr BlockPos kBlock{1, -1, 2};

CellMaterials cells_of(std::initializer_list<std::pair<std::uint32_t, MaterialId>> set) {
  CellMaterials c{};
  for (const auto& [i, m] : set) c[i] = m;
  return c;
}

TEST(Refusal, TellsThePlayerExactly) {
  struct Case {
    Refusal refusal;
    const char* text;
  };
  const Case cases[] = {
      {refusal::NotCarried{}, "you are not carrying any of that"},
      {refusal::Occupied{}, "there is already something there"},
      {refusal::BodyInTheWay{}, "someone is standing there"},
      {refusal::WholeOnly{}, "that is one piece; it goes down whole or not at all"},
      {refusal::NotFlat{}, "this is not flat ground"},
  };
  // The texts are compared word for word, and the one for Occupied is repeated in the
  // NeverReplacesAFilledCell test.
  for (const Case& c : cases) EXPECT_EQ(c.refusal.message(), c.text);
}

TEST(Plan, ChecksInOrder) {
  struct Case {
    const char* what;
    std::uint32_t carried;
    std::optional<std::uint32_t> shape;
    bool single;
    std::uint32_t occupied;
    std::optional<Placement> placed;  // none: refused
    bool occupied_refusal;            // which refusal when refused
  };
  // Carrying nothing is refused before a full block is. Loose material fills the lowest layer
  // first: 0x607 is cells 0, 1, 2, 9 and 10, and once that layer is taken, 0x1038 is cells 3, 4, 5
  // and 12. Forty carried are charged as 27, while a shape of six with five carried is refused,
  // not trimmed.
  const Case cases[] = {
      {"nothing carried, full block", 0, std::nullopt, false, kAllCells, std::nullopt, false},
      {"full block", 5, std::nullopt, false, kAllCells, std::nullopt, true},
      {"single ignores occupied", 5, std::nullopt, true, kAllCells, Placement{kBlock, 1u << 13, 1},
       false},
      {"five into an empty block", 5, std::nullopt, false, 0, Placement{kBlock, 0x607, 5}, false},
      {"forty fill the block", 40, std::nullopt, false, 0, Placement{kBlock, kAllCells, 27}, false},
      {"above the bottom layer", 4, std::nullopt, false, 0x1C0E07, Placement{kBlock, 0x1038, 4},
       false},
      {"shape of six, five carried", 5, 0x3F, false, 0, std::nullopt, false},
      {"shape ignores occupied", 6, 0x3F, false, kAllCells, Placement{kBlock, 0x3F, 6}, false},
      // Bits beyond the 27 cells of a shape from a message are neither placed nor charged.
      {"shape bits above 26", 3, 0xF8000007, false, 0, Placement{kBlock, 0x7, 3}, false},
  };
  for (const Case& c : cases) {
    const auto got = plan(kTarget, c.carried, c.shape, c.single, c.occupied);
    if (c.placed) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, *c.placed) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().is<refusal::Occupied>(), c.occupied_refusal) << c.what;
    EXPECT_EQ(got.error().is<refusal::NotCarried>(), !c.occupied_refusal) << c.what;
  }
}

TEST(PlanCut, WholeOrNotAtAll) {
  const CellMaterials shape = cells_of({{0, kStone}, {1, kDirt}, {26, kStone}});
  EXPECT_EQ(plan_cut(kTarget, 3, shape), (Placement{kBlock, 0x4000003, 3}));
  EXPECT_TRUE(plan_cut(kTarget, 2, shape).error().is<refusal::NotCarried>());
  // An empty shape gives NotCarried however much is carried, so this refusal does not always mean
  // too little material.
  EXPECT_TRUE(plan_cut(kTarget, 99, CellMaterials{}).error().is<refusal::NotCarried>());
}

TEST(Trim, KeepsTheFirstCellsInFillOrder) {
  EXPECT_EQ(trim(kAllCells, 4), 0x207u);  // cells 0, 1, 2, 9
  EXPECT_EQ(trim(kAllCells, 0), 0u);
  // Asking for more cells than are set gives back the mask unchanged.
  EXPECT_EQ(trim(0x1038, 27), 0x1038u);
  EXPECT_EQ(trim(0x1038, 1), 0x8u);
  // Bits 28 to 31 lie beyond the 27 cells and are dropped, so one cell remains although five were
  // allowed.
  EXPECT_EQ(trim(0xF0000001, 5), 0x1u);
}

TEST(Oriented, TurnsTowardThePlacerAndTiltsForSides) {
  const std::uint32_t mask = 0x1;  // cell 0
  EXPECT_EQ(oriented(0xF0000001, {0, 0, 0}, {5, 5}), mask);
  // The longer part of the direction picks the turn: +z none, +x one, -z two, -x three.
  EXPECT_EQ(oriented(mask, {0, 1, 0}, {-2, 0.5f}), inventory::turned(mask, 3));
  EXPECT_EQ(oriented(mask, {0, -1, 0}, {0, 1}), mask);
  EXPECT_EQ(oriented(mask, {0, 1, 0}, {2, 1}), inventory::turned(mask, 1));
  // Side face, toward (0, -3): two turns take cell 0 to cell 20 (2, 0, 2), and the tilt
  // takes (x, y, z) to (x, 2 - z, y): cell 2 (2, 0, 0).
  EXPECT_EQ(oriented(mask, {1, 0, 0}, {0, -3}), 1u << 2);
  // The tilt alone (no turn): cell 0 to cell 6, cell 18 to cell 0, cell 6 to cell 24.
  EXPECT_EQ(oriented(1u << 0, {0, 0, 1}, {0, 1}), 1u << 6);
  // Cell 18 is (0, 0, 2), which the tilt takes to (0, 2 - 2, 0), cell 0.
  EXPECT_EQ(oriented(1u << 18, {0, 0, 1}, {0, 1}), 1u << 0);
  EXPECT_EQ(oriented(1u << 6, {0, 0, 1}, {0, 1}), 1u << 24);
}

TEST(Oriented, CellsMoveLikeTheirMask) {
  const CellMaterials shape = cells_of({{0, kStone}, {1, kDirt}, {5, 9}, {22, kStone}});
  for (const Face face : {Face{0, 0, 0}, Face{0, 1, 0}, Face{-1, 0, 0}, Face{0, 0, 1}}) {
    // These four directions cover the four possible turns.
    for (const Toward toward : {Toward{0, 1}, Toward{3, 1}, Toward{-3, 1}, Toward{0, -1}}) {
      const CellMaterials turned = oriented_cells(shape, face, toward);
      EXPECT_EQ(inventory::cut::occupancy_of(turned),
                oriented(inventory::cut::occupancy_of(shape), face, toward));
      // Equal masks would not show a cell that took on another cell's material, so the count of
      // each material must match as well.
      for (const MaterialId m : {kStone, kDirt, MaterialId{9}}) {
        EXPECT_EQ(std::count(turned.begin(), turned.end(), m),
                  std::count(shape.begin(), shape.end(), m));
      }
    }
  }
}

Edit sub(std::uint32_t cell, MaterialId m) {
  return Edit{Edit::SubNode{kBlock.cell(cell), m}};
}

TEST(Writes, OneEditForTheBlockOrOnePerCell) {
  using Edits = std::vector<Edit>;
  // An empty block takes all the cells in one edit.
  EXPECT_EQ(writes(kBlock, 0x7, kStone, 0, false),
            (Edits{Edit{Edit::Partial{kBlock, kStone, 0x7}}}));
  // The last argument lets the filled cells be written again with the new ones: 0x7 and 0x7FFFFF8
  // together make all 27 cells, so the edit is a whole Block. Those cells become kStone too, so it
  // suits only a block that already holds that material.
  EXPECT_EQ(writes(kBlock, 0x7, kStone, 0x7FFFFF8, true),
            (Edits{Edit{Edit::Block{kBlock, kStone}}}));
  EXPECT_EQ(writes(kBlock, 0x7, kStone, 0x7FFFFF8, false),
            (Edits{sub(0, kStone), sub(1, kStone), sub(2, kStone)}));
  // A single cell is written alone even where merging is allowed.
  EXPECT_EQ(writes(kBlock, 1u << 13, kStone, 0x7, true), (Edits{sub(13, kStone)}));
  EXPECT_EQ(writes(kBlock, 0, kStone, 0x7, true), Edits{});
  // Several cells written one by one go in fill order.
  EXPECT_EQ(writes(kBlock, (1u << 3) | (1u << 9), kStone, 1, false),
            (Edits{sub(9, kStone), sub(3, kStone)}));
  EXPECT_EQ(sub(13, kStone), (Edit{Edit::SubNode{{4, -2, 7}, kStone}}));
}

TEST(Writes, NeverReplacesAFilledCell) {
  // The single and shaped plans do not look at the block; the edit refuses instead of
  // overwriting (another material would be lost, the same one charged twice).
  for (const bool merge : {false, true}) {
    EXPECT_TRUE(writes(kBlock, 1u << 4, kDirt, 1u << 4, merge).error().is<refusal::Occupied>());
    // Only cells 0 and 5 of the six overlap, yet nothing is written: a placement is refused whole.
    EXPECT_TRUE(writes(kBlock, 0x3F, kDirt, 0x21, merge).error().is<refusal::Occupied>());
  }
  // The plan accepts cell 13 of a full block, and only writes turns it down, so its result must be
  // checked after a successful plan.
  const auto single = plan(kTarget, 5, std::nullopt, true, kAllCells);
  ASSERT_TRUE(single);
  EXPECT_EQ(writes(single->block, single->cells, kDirt, kAllCells, false).error().message(),
            "there is already something there");
}

TEST(CutWrites, GroupsByMaterialAgainstAWorkingCopy) {
  const CellMaterials shape = cells_of({{0, 9}, {1, 9}, {2, 4}, {3, 4}});
  const auto got = cut_writes(kBlock, shape, CellMaterials{});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // Groups come in order of material id, not of cell, so 4 precedes 9 although 9 has the lower
  // cells.
  EXPECT_EQ((*got)[0].first, 4);
  EXPECT_EQ((*got)[0].second, (std::vector<Edit>{Edit{Edit::Partial{kBlock, 4, 0xC}}}));
  EXPECT_EQ((*got)[1].first, 9);
  // The working copy now holds material 4 in cells 2 and 3, so 9 cannot take the block in one
  // edit. The groups must be applied in the order returned.
  EXPECT_EQ((*got)[1].second, (std::vector<Edit>{sub(0, 9), sub(1, 9)}));

  // A block already holding the shape's lowest material merges into one partial edit.
  const auto merged = cut_writes(kBlock, shape, cells_of({{26, 4}}));
  ASSERT_TRUE(merged);
  // 0x400000C is cells 2 and 3 of the shape with cell 26 that was already there.
  EXPECT_EQ((*merged)[0].second, (std::vector<Edit>{Edit{Edit::Partial{kBlock, 4, 0x400000C}}}));

  // Here an empty shape succeeds with no edits, while plan_cut refuses it.
  EXPECT_TRUE(cut_writes(kBlock, CellMaterials{}, CellMaterials{})->empty());
  EXPECT_TRUE(cut_writes(kBlock, shape, cells_of({{3, 7}})).error().is<refusal::Occupied>());
}

TEST(BlocksABody, CellRangesOfBodyBoxes) {
  const Placement p{{1, 0, 0}, 1u << 0, 1};  // the cell (3, 0, 0)
  // The box always covers cell 0 on y and z, so max_x alone decides whether it reaches the placed
  // cell.
  auto box = [](ChunkPos chunk, float max_x) {
    return BodyBox{chunk, {{0.5f, -1.0f, 0.0f}, {max_x, 2.0f, 0.5f}}};
  };
  // The cell spans 3 to 4 on x, and a box that ends exactly at 3 only touches it, which does not
  // count.
  EXPECT_FALSE(blocks_a_body(p, std::vector<BodyBox>{box({0, 0, 0}, 3.0f)}));
  EXPECT_TRUE(blocks_a_body(p, std::vector<BodyBox>{box({0, 0, 0}, 3.01f)}));
  EXPECT_FALSE(blocks_a_body(p, std::vector<BodyBox>{}));
  // With no cells placed, nothing can be in the way, even inside a box.
  EXPECT_FALSE(blocks_a_body({{1, 0, 0}, 0, 0}, std::vector<BodyBox>{box({0, 0, 0}, 9.0f)}));
  // Boxes are relative to their chunk: chunk -1 on x starts at cell -48.
  EXPECT_TRUE(blocks_a_body(p, std::vector<BodyBox>{box({0, 0, 0}, 1.0f), box({-1, 0, 0}, 52.0f)}));
  // Block -17 starts at cell -51, so its cell 2 is at -49. Chunk -2 starts at -96, which puts the
  // box from -49.5 to -48.5, across that cell.
  const Placement far{{-17, 0, 0}, 1u << 2, 1};  // the cell (-49, 0, 0)
  EXPECT_TRUE(blocks_a_body(
      far, std::vector<BodyBox>{BodyBox{{-2, 0, 0}, {{46.5f, 0.0f, 0.0f}, {47.5f, 1.0f, 1.0f}}}}));
}

}  // namespace
}  // namespace orrvik_core::place
