/*
 * Checks how the 27 cells of a block are described in three forms: one material throughout, one
 * material with a cell mask, or a row of 27 ids. The same cells can be written in more than one
 * form, so tables of cases pin down which form is canonical and that converting to it keeps the
 * cells. The view and the stored content are tested with the same three forms, the stored one down
 * to its exact bytes and the errors for malformed input.
 */
#include "core/world/block.h"

#include <gtest/gtest.h>

#include "core/base/codec.h"

namespace orrvik_core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Full = BlockValue::Full;
using Partial = BlockValue::Partial;
using Mixed = BlockValue::Mixed;

// Cells not named stay 0, which is air; when an index is given twice, the later material wins.
CellMaterials cells_with(std::initializer_list<std::pair<std::uint32_t, MaterialId>> set) {
  CellMaterials c{};
  for (const auto& [i, m] : set) c[i] = m;
  return c;
}

TEST(BlockValue, Canonical) {
  CellMaterials all7{};
  all7.fill(7);
  CellMaterials seven_and_eight = all7;
  seven_and_eight[20] = 8;
  // The mask is trimmed to its 27 cell bits before it is compared with empty or full. 0x8000101
  // has bits 0, 8 and 27, so 0x101 remains and the value stays Partial; 1 << 27 alone leaves no
  // cell and becomes Full air.
  const struct {
    const char* name;
    BlockValue in, out;
  } cases[] = {
      {"full air", Full{0}, Full{0}},
      {"full stone", Full{5}, Full{5}},
      {"partial without cells", Partial{5, 0}, Full{0}},
      {"partial of air", Partial{0, 511}, Full{0}},
      {"partial with every cell", Partial{5, kAllCells}, Full{5}},
      {"partial high bits dropped first", Partial{5, 0xFFFFFFFFu}, Full{5}},
      {"partial high bits only", Partial{5, 1u << 27}, Full{0}},
      {"partial kept", Partial{5, 0x8000101u}, Partial{5, 0x0000101u}},
      {"mixed of air", Mixed{}, Full{0}},
      {"mixed one cell", Mixed{cells_with({{0, 7}})}, Partial{7, 1}},
      {"mixed every cell", Mixed{all7}, Full{7}},
      {"mixed two materials", Mixed{seven_and_eight}, Mixed{seven_and_eight}},
      {"mixed two with air", Mixed{cells_with({{3, 7}, {26, 8}})},
       Mixed{cells_with({{3, 7}, {26, 8}})}},
      {"mixed one material, holes", Mixed{cells_with({{1, 9}, {26, 9}})},
       Partial{9, (1u << 1) | (1u << 26)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.canonical(), c.out) << c.name;
    // The 27 cells never change (apart from mask bits above 26, which hold no cell).
    EXPECT_EQ(c.in.cells(), c.out.cells()) << c.name;
  }
}

TEST(BlockValue, Cells) {
  // Mask 0b101 has bits 0 and 2 set, so cells 0 and 2 get the material and the other 25 are air.
  EXPECT_EQ(BlockValue(Partial{4, 0b101}).cells(), cells_with({{0, 4}, {2, 4}}));
  CellMaterials all3{};
  all3.fill(3);
  EXPECT_EQ(BlockValue(Full{3}).cells(), all3);
}

TEST(BlockView, FilledCellsAndEmptiness) {
  const CellMaterials air{};
  const CellMaterials two = cells_with({{0, 1}, {5, 2}});
  const struct {
    const char* name;
    BlockView view;
    // Counts cells whose material is not air, not mask bits: Partial{0, 1} has one bit set but
    // fills 0 cells, while 0b1011 with material 3 fills 3.
    std::uint32_t filled;
    bool empty;
  } cases[] = {
      {"full air", BlockView::Full{0}, 0, true},
      {"full stone", BlockView::Full{3}, 27, false},
      {"partial of air", BlockView::Partial{0, 1}, 0, true},
      {"partial no mask", BlockView::Partial{3, 0}, 0, true},
      {"partial", BlockView::Partial{3, 0b1011}, 3, false},
      {"mixed", BlockView::Mixed{two}, 2, false},
      {"mixed of air", BlockView::Mixed{air}, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.view.filled_cells(), c.filled) << c.name;
    EXPECT_EQ(c.view.is_empty(), c.empty) << c.name;
  }
  const BlockView mixed = BlockView::Mixed{two};
  EXPECT_EQ(mixed.cells(), two);
  EXPECT_EQ(mixed.cell(5), 2);
  EXPECT_EQ(mixed.to_value(), BlockValue(Mixed{two}));
  EXPECT_EQ(BlockView(BlockView::Partial{3, 0b10}).cell(1), 3);
  EXPECT_EQ(BlockView(BlockView::Partial{3, 0b10}).cell(0), 0);
}

TEST(BlockContent, CompactForm) {
  const struct {
    BlockContent content;
    // Each form is a tag byte followed by varints, seven bits a byte with the low ones first. 300
    // is 2 * 128 + 44, giving 0x2C with the continuation bit, 0xAC, and then 0x02.
    Bytes bytes;
  } cases[] = {
      {BlockContent::Full{0}, {0x00, 0x00}},
      {BlockContent::Full{300}, {0x00, 0xAC, 0x02}},
      {BlockContent::Partial{5, 0x7FFFFFE}, {0x01, 0x05, 0xFE, 0xFF, 0xFF, 0x3F}},
      {BlockContent::Mixed{65535}, {0x02, 0xFF, 0xFF, 0x03}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proto::encode_to_vec(c.content), c.bytes);
    EXPECT_EQ(*proto::decode_prefix<BlockContent>(c.bytes), c.content);
  }
  // Tag 3 names none of the three forms.
  EXPECT_TRUE(proto::decode_prefix<BlockContent>(Bytes{0x03, 0x00})
                  .error()
                  .is<proto::decode_error::BadVariant>());
  // A Partial needs a mask after its material, and the input stops before it.
  EXPECT_TRUE(proto::decode_prefix<BlockContent>(Bytes{0x01, 0x05})
                  .error()
                  .is<proto::decode_error::UnexpectedEnd>());
  // These three bytes decode to 4 * 16384 + 16383 = 81919, too large for a 16-bit material.
  EXPECT_TRUE(proto::decode_prefix<BlockContent>(Bytes{0x00, 0xFF, 0xFF, 0x04})
                  .error()
                  .is<proto::decode_error::BadVarint>());
  // A row of 27 ids is 27 varints with no count.
  CellMaterials row{};
  // 128 is the smallest id that needs two bytes, so the row takes 28 bytes instead of 27.
  row[26] = 128;
  Bytes expected(26, 0x00);
  expected.push_back(0x80);
  expected.push_back(0x01);
  EXPECT_EQ(proto::encode_to_vec(row), expected);
  EXPECT_TRUE(proto::decode_prefix<CellMaterials>(Bytes(26, 0x00))
                  .error()
                  .is<proto::decode_error::UnexpectedEnd>());
}

TEST(BlockContent, Canonicity) {
  EXPECT_TRUE(BlockContent(BlockContent::Partial{5, 1}).is_canonical());
  EXPECT_FALSE(BlockContent(BlockContent::Partial{0, 1}).is_canonical());
  EXPECT_FALSE(BlockContent(BlockContent::Partial{5, 0}).is_canonical());
  EXPECT_FALSE(BlockContent(BlockContent::Partial{5, kAllCells}).is_canonical());
  // Bit 27 lies above the last cell, so this mask covers no cell although it is not zero.
  EXPECT_FALSE(BlockContent(BlockContent::Partial{5, 1u << 27}).is_canonical());
  EXPECT_TRUE(BlockContent(BlockContent::Full{0}).is_canonical());
}

}  // namespace
}  // namespace orrvik_core
