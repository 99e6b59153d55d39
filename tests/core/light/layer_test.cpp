/*
 * Checks how a chunk's light words are stored, how they turn into bytes and back, and which block
 * faces let light pass. A layer holds either one word for the whole chunk or a word per block, and
 * the codec mirrors this with tag 0 for a single word and tag 1 for runs. Each run is a 16-bit
 * count followed by a 16-bit word, both low byte first, and the counts must add up to 4096. The
 * permeability tests compare six-bit face masks for full, partial and mixed blocks.
 */
#include "core/light/layer.h"

#include <gtest/gtest.h>

#include "core/light/codec.h"
#include "core/world/permeability.h"

namespace orrvik_core::light {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(LightLayer, SetKeepsUniformUntilAWordDiffers) {
  LightLayer layer(LightLayer::Uniform{0xF000});
  // Writing the word the layer already holds must not expand it to one word per block.
  layer.set(3, 4, 5, 0xF000);
  EXPECT_TRUE(layer.is_uniform());
  layer.set(3, 4, 5, 0x0123);
  ASSERT_FALSE(layer.is_uniform());
  EXPECT_EQ(layer.get(3, 4, 5), 0x0123);
  EXPECT_EQ(layer.at(local_block_index(3, 4, 5)), 0x0123);
  std::size_t old = 0;
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) old += layer.at(i) == 0xF000;
  EXPECT_EQ(old, kChunkBlocks - 1);
  layer.set(3, 4, 5, 0xF000);  // a full layer never collapses by itself
  EXPECT_FALSE(layer.is_uniform());
}

TEST(LightCodec, Encode) {
  EXPECT_EQ(codec::encode(LightLayer(LightLayer::Uniform{0xF000})), (Bytes{0x00, 0x00, 0xF0}));

  LightLayer one_off(LightLayer::Uniform{0x1111});
  one_off.set_at(100, 0x2222);
  // The runs are 100, 1 and 3995 blocks, 4096 together; 3995 is 0x0F9B, stored as 0x9B, 0x0F.
  EXPECT_EQ(codec::encode(one_off),
            (Bytes{0x01, 100, 0, 0x11, 0x11, 1, 0, 0x22, 0x22, 0x9B, 0x0F, 0x11, 0x11}));
  LightLayer first(LightLayer::Uniform{0});
  first.set_at(0, 7);
  EXPECT_EQ(codec::encode(first), (Bytes{0x01, 1, 0, 7, 0, 0xFF, 0x0F, 0, 0}));

  one_off.set_at(100, 0x1111);  // full, but every word equal again
  // The encoder goes by the words and not by how the layer is stored, so a full layer of equal
  // words also gets the three-byte form.
  EXPECT_EQ(codec::encode(one_off), (Bytes{0x00, 0x11, 0x11}));
}

TEST(LightCodec, DecodeRefusals) {
  // Some rows could fail in two ways and fix which error is reported: a first run of 2048 blocks
  // followed by a stray byte counts as a cut-off run, not as a wrong total.
  const struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{}, "a light payload needs at least a tag byte"},
      {{0x00, 0x34}, "a light payload ended in the middle of a run"},
      {{0x00, 0x34, 0x12, 0x00}, "a light payload ended in the middle of a run"},
      {{0x01}, "light runs cover 0 blocks; a chunk has 4096"},
      {{0x07}, "unknown light encoding 7"},
      {{0x01, 0x00, 0x00, 0x01, 0x00}, "a light run covers no blocks"},
      {{0x01, 0x00, 0x08, 0x01, 0x00, 0x01}, "a light payload ended in the middle of a run"},
      {{0x01, 0x00, 0x08, 0x01, 0x00, 0x01, 0x08, 0x01, 0x00},
       "light runs cover 4097 blocks; a chunk has 4096"},
      {{0x01, 0x00, 0x10, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00},
       "light runs cover 4097 blocks; a chunk has 4096"},
      {{0x01, 0xFF, 0x0F, 0x01, 0x00}, "light runs cover 4095 blocks; a chunk has 4096"},
  };
  for (const auto& c : cases) {
    const auto r = codec::decode(c.bytes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE(codec::decode(Bytes{0x07}).error().is<codec::LightDecodeError::UnknownTag>());
  // The runs cover 0x0800 = 2048 and 0x0801 = 2049 blocks, one more than a chunk has.
  const auto sum = codec::decode(Bytes{0x01, 0x00, 0x08, 0x01, 0x00, 0x01, 0x08, 0x01, 0x00});
  ASSERT_TRUE(sum.error().is<codec::LightDecodeError::WrongLength>());
  EXPECT_EQ(sum.error().get<codec::LightDecodeError::WrongLength>()->covered, 4097u);
}

TEST(LightCodec, DecodeCollapsesEvenRunsAndRoundTrips) {
  EXPECT_EQ(*codec::decode(Bytes{0x00, 0x34, 0x12}), LightLayer(LightLayer::Uniform{0x1234}));
  // Two runs of 2048 blocks with the same word must equal a uniform layer, although the encoder
  // would not write them this way.
  EXPECT_EQ(*codec::decode(Bytes{0x01, 0x00, 0x08, 0x21, 0x43, 0x00, 0x08, 0x21, 0x43}),
            LightLayer(LightLayer::Uniform{0x4321}));
  EXPECT_EQ(*codec::decode(Bytes{0x01, 0x00, 0x10, 0x00, 0x00}), LightLayer());

  LightLayer varied;
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    // Seven blocks in every 35 share one word and the rest differ from their neighbours, so long
    // and single-block runs both occur. The cast keeps the low 16 bits: block 2115 gives 65565,
    // stored as 29.
    varied.set_at(i, static_cast<Light>((i / 7) % 5 == 0 ? 0xF000 : i * 31));
  }
  const auto back = codec::decode(codec::encode(varied));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, varied);
}

TEST(Permeability, FaceMasks) {
  CellMaterials stone_with_air_on_top{};
  stone_with_air_on_top.fill(2);
  stone_with_air_on_top[22] = 0;  // a +z cell, not on the ±x or ±y faces
  stone_with_air_on_top[0] = 3;
  CellMaterials two_materials{};
  two_materials.fill(2);
  two_materials[13] = 3;  // the centre cell touches no face
  // The bits run −x, +x, −y, +y, −z, +z, and a face is closed only when all nine of its cells are
  // filled. The bottom layer fills −y alone, so 63 − 4 = 59; a single corner touches three faces
  // but closes none.
  const struct {
    const char* name;
    BlockView view;
    std::uint8_t mask;
  } cases[] = {
      {"air", BlockView::Full{0}, 63},
      {"stone", BlockView::Full{2}, 0},
      {"bottom layer", BlockView::Partial{2, 0x1C0E07}, 59},
      {"partial of air", BlockView::Partial{0, 0x1C0E07}, 63},
      {"all but centre", BlockView::Partial{2, kAllCells & ~(1u << 13)}, 0},
      {"one corner", BlockView::Partial{2, 1}, 63},
      {"mixed, one +z air cell", BlockView::Mixed{stone_with_air_on_top}, 32},
      {"mixed, solid", BlockView::Mixed{two_materials}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(permeability(c.view), c.mask) << c.name;
}

// A mixed row lets light through where a partial of its non-air cells would, whatever bits
// its materials set: one air cell among materials, and one material among air, at each cell.
TEST(Permeability, MixedRowsAgreeWithTheirPartials) {
  // These values include ones with an empty low byte or only the top bit set, so a test for air
  // that looks at part of the word would fail here.
  for (const MaterialId m : {MaterialId{1}, MaterialId{0x0100}, MaterialId{0x7FFF},
                             MaterialId{0x8000}, MaterialId{0xFFFF}}) {
    for (std::uint32_t i = 0; i < kCellsPerBlock; ++i) {
      CellMaterials one_air{};
      one_air.fill(m);
      one_air[i] = 0;
      // The neighbour wraps from the last cell to cell 0 and is never cell i, so the air cell
      // survives.
      one_air[(i + 1) % kCellsPerBlock] = 2;  // two materials: a mixed row
      CellMaterials one_material{};
      one_material[i] = m;
      one_material[(i + 1) % kCellsPerBlock] = 2;
      // The remainder is taken before the shift, so for the last cell the second bit is bit 0.
      const std::uint32_t pair = (1u << i) | (1u << (i + 1) % kCellsPerBlock);
      // Only the mask matters, not the partial's material. Emptying corner cell 0 opens −x, −y and
      // −z, 1 + 4 + 16 = 21, while emptying the centre opens nothing.
      EXPECT_EQ(permeability(BlockView::Mixed{one_air}),
                permeability(BlockView::Partial{2, kAllCells & ~(1u << i)}))
          << m << " " << i;
      EXPECT_EQ(permeability(BlockView::Mixed{one_material}),
                permeability(BlockView::Partial{2, pair}))
          << m << " " << i;
    }
  }
}

}  // namespace
}  // namespace orrvik_core::light
