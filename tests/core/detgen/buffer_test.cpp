#include "core/detgen/buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <functional>
#include <optional>
#include <stdexcept>

#include "core/world/permeability.h"
#include "tests/core/support/gen.h"
#include "tests/core/support/terrain.h"

namespace orrvik_core::detgen::buffer {
namespace {

using testing::bits;

constexpr MaterialId kAir = 0;
constexpr MaterialId kStone = 2;
constexpr MaterialId kDirt = 3;

TEST(ChunkBuffer, ANewBufferIsOneEntryOfAir) {
  const ChunkBuffer buffer({3, -2, 7});
  EXPECT_FALSE(buffer.is_expanded());
  EXPECT_TRUE(buffer.fluid().is_dry());
  const Chunk chunk = buffer.to_chunk();
  EXPECT_EQ(chunk.pos(), (ChunkPos{3, -2, 7}));
  ASSERT_EQ(chunk.palette().size(), 1u);
  EXPECT_EQ(chunk.palette()[0].content, BlockContent(BlockContent::Full{kAir}));
  EXPECT_EQ(chunk.palette()[0].count, 4096u);
  EXPECT_EQ(chunk.palette()[0].permeability, light::kAllFaces);
  EXPECT_EQ(chunk.indices().bits(), 0u);
}

TEST(ChunkBuffer, BlockStorageStartsFromBlockZero) {
  ChunkBuffer buffer({0, 0, 0});
  buffer.set_block(0, 0, 0, kStone);
  const Chunk chunk = buffer.to_chunk();
  ASSERT_EQ(chunk.palette().size(), 2u);
  EXPECT_EQ(chunk.palette()[0].content, BlockContent(BlockContent::Full{kStone}));
  EXPECT_EQ(chunk.palette()[0].count, 1u);
  EXPECT_EQ(chunk.palette()[0].permeability, 0u);
  EXPECT_EQ(chunk.palette()[1].content, BlockContent(BlockContent::Full{kAir}));
  EXPECT_EQ(chunk.palette()[1].count, 4095u);
}

TEST(ChunkBuffer, CellStorageBlocksBecomeCanonical) {
  ChunkBuffer buffer({1, 1, 1});
  buffer.expand();
  EXPECT_TRUE(buffer.is_expanded());
  CellMaterials almost{};
  almost.fill(kStone);
  almost[13] = kAir;
  buffer.set_block_cells(1, 0, 0, almost);
  CellMaterials two{};
  two.fill(kStone);
  two[0] = kDirt;
  buffer.set_block_cells(2, 0, 0, two);
  CellMaterials whole{};
  whole.fill(kDirt);
  buffer.set_block_cells(3, 0, 0, whole);
  const Chunk chunk = buffer.to_chunk();
  EXPECT_EQ(chunk.get_block_local({0, 0, 0}).to_value(), BlockValue(BlockValue::Full{kAir}));
  EXPECT_EQ(chunk.get_block_local({1, 0, 0}).to_value(),
            BlockValue(BlockValue::Partial{kStone, kAllCells & ~(1u << 13)}));
  EXPECT_EQ(chunk.get_block_local({2, 0, 0}).to_value(), BlockValue(BlockValue::Mixed{two}));
  EXPECT_EQ(chunk.get_block_local({3, 0, 0}).to_value(), BlockValue(BlockValue::Full{kDirt}));
  // Entries in the order the scan first meets them, the air start first.
  ASSERT_EQ(chunk.palette().size(), 4u);
  EXPECT_EQ(chunk.palette()[0].count, 4093u);
  EXPECT_EQ(chunk.palette()[3].content, BlockContent(BlockContent::Full{kDirt}));
}

TEST(ChunkBuffer, ExpandedBufferWithNoAirLeftDropsTheAirEntry) {
  ChunkBuffer buffer({0, 0, 0}, kStone);
  buffer.expand();
  const Chunk chunk = buffer.to_chunk();
  EXPECT_EQ(chunk.live(), 1u);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    ASSERT_EQ(chunk.get_block_local(BlockPos::from_local_index(i)).to_value(),
              BlockValue(BlockValue::Full{kStone}));
  }
}

/// However a block's cells were last written (one at a time, as a block of cells, by
/// world position, or whole over cells written before), the chunk holds what the buffer
/// holds: the same bytes as writing each block's cells into a chunk one block at a time.
TEST(ChunkBuffer, TheChunkHoldsTheCellsHoweverTheyWereWritten) {
  const ChunkPos pos{2, -1, 5};
  ChunkBuffer buffer(pos, kStone);
  buffer.set_cell(3 * 4 + 1, 3 * 7, 3 * 9 + 2, kAir);      // block (4, 7, 9)
  buffer.set_cell(3 * 15 + 2, 3 * 15 + 2, 3 * 15 + 2, kDirt);  // block (15, 15, 15)
  CellMaterials two{};
  two.fill(kDirt);
  two[26] = kStone;
  buffer.set_block_cells(0, 0, 0, two);
  buffer.set_block_cells(5, 7, 9, two);
  CellMaterials whole{};
  whole.fill(kDirt);
  buffer.set_block_cells(6, 7, 9, whole);  // cells of one material: a whole block
  // A world cell of block (8, 3, 2): 16·2 + 8 blocks along x, then its middle cell.
  ASSERT_TRUE(buffer.set_subnode_world({3 * (16 * 2 + 8) + 1, 3 * (16 * -1 + 3) + 1,
                                        3 * (16 * 5 + 2) + 1},
                                       kAir));
  buffer.set_cell(3 * 9, 3 * 9, 3 * 9, kAir);  // block (9, 9, 9), then written whole again
  buffer.set_block(9, 9, 9, kDirt);
  buffer.set_block(5, 7, 9, kAir);  // over the cells written before
  Chunk expected = Chunk::filled(pos, kAir);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const BlockPos at = BlockPos::from_local_index(i);
    const CellMaterials cells = buffer.block_cells(static_cast<std::uint32_t>(at.x),
                                                   static_cast<std::uint32_t>(at.y),
                                                   static_cast<std::uint32_t>(at.z));
    expected.set_block_local(at, BlockValue(BlockValue::Mixed{cells}).canonical());
  }
  const Chunk chunk = buffer.to_chunk();
  EXPECT_EQ(testing::chunk_bytes(chunk, {}), testing::chunk_bytes(expected, {}));
  EXPECT_EQ(chunk.get_block_local({4, 7, 9}).to_value().kind.index(), 1u);  // a partial
  EXPECT_EQ(chunk.get_block_local({9, 9, 9}).to_value(), BlockValue(BlockValue::Full{kDirt}));
  EXPECT_EQ(chunk.get_block_local({5, 7, 9}).to_value(), BlockValue(BlockValue::Full{kAir}));
  EXPECT_EQ(chunk.get_block_local({6, 7, 9}).to_value(), BlockValue(BlockValue::Full{kDirt}));
}

/// The chunk of a buffer block by block from its cells: what `to_chunk` must make.
Chunk chunk_from_cells(const ChunkBuffer& buffer) {
  Chunk expected = Chunk::filled(buffer.pos(), kAir);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const BlockPos at = BlockPos::from_local_index(i);
    const CellMaterials cells =
        buffer.block_cells(static_cast<std::uint32_t>(at.x), static_cast<std::uint32_t>(at.y),
                           static_cast<std::uint32_t>(at.z));
    expected.set_block_local(at, BlockValue(BlockValue::Mixed{cells}).canonical());
  }
  return expected;
}

/// Every block the buffer calls whole holds that material in all 27 cells: the fills and
/// `to_chunk` take it without reading the cells.
void expect_whole_blocks_hold_their_material(const ChunkBuffer& buffer) {
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const std::uint32_t x = i & 15, y = (i >> 4) & 15, z = i >> 8;
    const std::optional<MaterialId> whole = buffer.whole_material(x, y, z);
    if (!whole) continue;
    CellMaterials all;
    all.fill(*whole);
    ASSERT_EQ(buffer.block_cells(x, y, z), all) << x << " " << y << " " << z;
  }
}

// The detail fills write whole blocks as runs along a row and boundary cells in place, over
// blocks whose cells were written one by one before: the runs must mark exactly their own
// blocks whole again, and a boundary write mark its block as split. Whatever the fill,
// every block called whole is whole, and the chunk holds what the cells hold.
TEST(ChunkBuffer, DetailFillsOverSingleCellsKeepTheChunkTrue) {
  using density::Op;
  // A slanted plane across the chunk, and a fill of the lower half.
  const density::Density slant =
      testing::program({Op::Coord{0}, Op::Const{0.3f}, Op::Mul{}, Op::Coord{1}, Op::Const{0.5f},
                        Op::Mul{}, Op::Add{}, Op::Coord{2}, Op::Const{0.2f}, Op::Mul{}, Op::Sub{},
                        Op::Const{6.0f}, Op::Sub{}, Op::Const{-1.0f}, Op::Mul{}});
  const density::Density low = testing::program({Op::Const{7.5f}, Op::Coord{1}, Op::Sub{}});
  struct Case {
    const density::Density* density;
    FillDetail detail;
    bool layers;  // then paint layers by the same field
  };
  const Case cases[] = {{&slant, FillDetail::Smooth, false},
                        {&slant, FillDetail::Sampled, false},
                        {&low, FillDetail::Smooth, true},
                        {&slant, FillDetail::Smooth, true}};
  for (const Case& c : cases) {
    ChunkBuffer buffer({0, 0, 0});
    // Single cells in every row of blocks, at every x in turn: inside the runs, beside
    // them and on the boundary.
    for (std::uint32_t row = 0; row < 256; ++row) {
      const std::uint32_t x = (row * 7) % 16, y = row % 16, z = row / 16;
      buffer.set_cell(3 * x + row % 3, 3 * y + 1, 3 * z + 2, kDirt);
      if (row % 5 == 0) buffer.set_block(x ^ 1, y, z, kDirt);
    }
    ASSERT_TRUE(buffer.fill_density_detail(*c.density, 3, kStone, c.detail).has_value());
    if (c.layers) {
      const density::Density code = testing::program({Op::Const{0.0f}});
      const Layer layers[] = {{0, 0.0f, 0.4f, kDirt}, {0, 0.4f, 1.0f, kAir}};
      ASSERT_TRUE(buffer.fill_layers(*c.density, code, 3, layers).has_value());
    }
    expect_whole_blocks_hold_their_material(buffer);
    EXPECT_EQ(testing::chunk_bytes(buffer.to_chunk(), {}),
              testing::chunk_bytes(chunk_from_cells(buffer), {}));
  }
}

// `to_chunk` hands a run of whole blocks of one material on across rows and planes, and takes
// a row of whole blocks whose first cells agree at once. Runs that end at a row's end and go
// on at the next, rows cut by a single-cell block at either end or in the middle, a block
// whose single cells agree with it, and planes of one material between others: the chunk
// must be the one built block by block.
TEST(ChunkBuffer, RunsAcrossRowsGiveTheChunkBuiltBlockByBlock) {
  struct Case {
    const char* what;
    std::function<void(ChunkBuffer&)> write;
  };
  const Case cases[] = {
      {"one material", [](ChunkBuffer&) {}},
      {"planes under air",
       [](ChunkBuffer& b) {
         for (std::uint32_t z = 0; z < 16; ++z) {
           for (std::uint32_t y = 6; y < 16; ++y) {
             for (std::uint32_t x = 0; x < 16; ++x) b.set_block(x, y, z, kAir);
           }
         }
       }},
      {"a run going on at the next row",
       [](ChunkBuffer& b) {
         for (std::uint32_t y = 0; y < 15; ++y) {
           b.set_block(15, y, 4, kDirt);
           b.set_block(0, y + 1, 4, kDirt);
           b.set_block(1, y + 1, 4, y % 2 == 0 ? kDirt : kAir);
         }
       }},
      {"single cells at the rows' ends and middles",
       [](ChunkBuffer& b) {
         for (std::uint32_t r = 0; r < 256; r += 3) {
           const std::uint32_t x = r % 3 == 0 ? 0 : r % 3 == 1 ? 15 : 7;
           b.set_cell(3 * x + 1, 3 * (r % 16) + 2, 3 * (r / 16), kDirt);
         }
       }},
      {"single cells that agree with their block",
       [](ChunkBuffer& b) {
         for (std::uint32_t y = 0; y < 16; ++y) b.set_cell(3 * 5, 3 * y + 1, 3 * 9, kStone);
         b.set_cell(0, 0, 0, kStone);
         b.set_cell(47, 47, 47, kStone);
       }},
      {"the first and last blocks cut",
       [](ChunkBuffer& b) {
         b.set_cell(0, 0, 0, kAir);
         b.set_cell(47, 47, 47, kDirt);
       }},
  };
  for (const Case& c : cases) {
    ChunkBuffer buffer({1, 2, -3}, kStone);
    buffer.expand();
    c.write(buffer);
    ASSERT_TRUE(buffer.is_expanded());
    EXPECT_EQ(testing::chunk_bytes(buffer.to_chunk(), {}),
              testing::chunk_bytes(chunk_from_cells(buffer), {}))
        << c.what;
  }
}

TEST(ChunkBuffer, ExpandCopiesEveryBlockIntoItsCells) {
  ChunkBuffer buffer({0, 0, 0});
  buffer.set_block(5, 6, 7, kStone);
  EXPECT_EQ(buffer.filled_cells(5, 6, 7), 27u);
  buffer.expand();
  EXPECT_EQ(buffer.filled_cells(5, 6, 7), 27u);
  EXPECT_EQ(buffer.filled_cells(5, 6, 8), 0u);
  for (std::uint32_t oz = 0; oz < 3; ++oz) {
    for (std::uint32_t oy = 0; oy < 3; ++oy) {
      for (std::uint32_t ox = 0; ox < 3; ++ox) {
        const std::size_t cell = (15 + ox) + 48 * (18 + oy) + 2304 * (21 + oz);
        EXPECT_EQ(buffer.storage()[cell], kStone);
      }
    }
  }
  std::size_t stone = 0;
  for (const MaterialId m : buffer.storage()) stone += m == kStone;
  EXPECT_EQ(stone, 27u);
  // set_block on an expanded buffer rewrites all 27 cells.
  CellMaterials mixed{};
  mixed[4] = kDirt;
  buffer.set_block_cells(0, 0, 0, mixed);
  EXPECT_EQ(buffer.filled_cells(0, 0, 0), 1u);
  buffer.set_block(0, 0, 0, kStone);
  EXPECT_EQ(buffer.block_cells(0, 0, 0), BlockValue(BlockValue::Full{kStone}).cells());
}

TEST(ChunkBuffer, SubnodeWritesLandOnlyInTheirChunk) {
  ChunkBuffer home({0, 0, 0});
  EXPECT_FALSE(home.set_subnode_world({-1, 0, 0}, kStone));
  EXPECT_FALSE(home.is_expanded());
  EXPECT_TRUE(home.set_subnode_world({3, 0, 0}, kStone));
  EXPECT_TRUE(home.is_expanded());
  EXPECT_EQ(home.block_cells(1, 0, 0)[0], kStone);
  EXPECT_EQ(home.filled_cells(1, 0, 0), 1u);

  ChunkBuffer west({-1, 0, 0});
  EXPECT_TRUE(west.set_subnode_world({-1, 0, 0}, kDirt));
  EXPECT_EQ(west.block_cells(15, 0, 0)[2], kDirt);  // block -1, cell offset 2
  EXPECT_EQ(west.filled_cells(15, 0, 0), 1u);
}

TEST(ChunkBuffer, FillAllReturnsToBlockStorageAndKeepsTheFluid) {
  ChunkBuffer buffer({0, -1, 0});
  buffer.fill_fluid_below(0, 3);
  buffer.expand();
  buffer.fill_all(kDirt);
  EXPECT_FALSE(buffer.is_expanded());
  EXPECT_EQ(buffer.storage().size(), 4096u);
  EXPECT_FALSE(buffer.fluid().is_dry());
}

TEST(ChunkBuffer, CoordinatesOutsideTheChunkAreAnInternalError) {
  ChunkBuffer buffer({0, 0, 0});
  EXPECT_THROW(buffer.set_block(16, 0, 0, kStone), std::logic_error);
  EXPECT_THROW((void)buffer.filled_cells(0, 0, 99), std::logic_error);
  buffer.expand();
  EXPECT_THROW(buffer.set_block_cells(0, 16, 0, {}), std::logic_error);
}

TEST(TrilinearCells, InterpolatesAtTheCellCentres) {
  std::array<float, kCornerSamples> corners{};
  corners.fill(2.5f);
  for (const float v : trilinear_cells(corners, 3, 4, 5)) EXPECT_EQ(v, 2.5f);
  // Corners at gx 0, the ones at gx + 1 are 1: x offsets 0, 1, 2 give 1/6, 1/2, 5/6.
  corners.fill(0.0f);
  for (std::uint32_t z = 0; z < 18; ++z) {
    for (std::uint32_t y = 0; y < 18; ++y) corners[7 + 18 * y + 324 * z] = 1.0f;
  }
  const CellValues cells = trilinear_cells(corners, 6, 2, 9);
  for (std::uint32_t i = 0; i < 27; ++i) {
    const float expected[3] = {0.16666667f, 0.5f, 0.8333333f};
    EXPECT_EQ(bits(cells[i]), bits(expected[i % 3])) << i;
  }
  // Interpolation runs x, then y, then z, each as a + (b − a)·t.
  for (std::size_t i = 0; i < corners.size(); ++i) corners[i] = static_cast<float>(i % 7) * 0.3f;
  const CellValues mixed = trilinear_cells(corners, 1, 1, 1);
  const auto at = [&](int x, int y, int z) { return corners[x + 18 * y + 324 * z]; };
  const auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
  const float fx = 0.8333333f, fy = 0.16666667f, fz = 0.5f;  // cell (2, 0, 1), index 11
  const float a0 = lerp(at(1, 1, 1), at(2, 1, 1), fx), b0 = lerp(at(1, 2, 1), at(2, 2, 1), fx);
  const float a1 = lerp(at(1, 1, 2), at(2, 1, 2), fx), b1 = lerp(at(1, 2, 2), at(2, 2, 2), fx);
  EXPECT_EQ(bits(mixed[11]), bits(lerp(lerp(a0, b0, fy), lerp(a1, b1, fy), fz)));
  // Every cell of blocks with uneven corners, each worked alone as above.
  std::uint32_t state = 7;
  for (float& c : corners) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<float>(static_cast<std::int32_t>(state >> 8) % 20001 - 10000) * 0.0137f;
  }
  const float centres[3] = {0.16666667f, 0.5f, 0.8333333f};
  for (const std::array<std::uint32_t, 3> g : {std::array<std::uint32_t, 3>{0, 0, 0},
                                              {5, 9, 3}, {16, 16, 16}, {11, 0, 7}}) {
    const CellValues got = trilinear_cells(corners, g[0], g[1], g[2]);
    const auto c = [&](std::uint32_t dx, std::uint32_t dy, std::uint32_t dz) {
      return at(static_cast<int>(g[0] + dx), static_cast<int>(g[1] + dy),
                static_cast<int>(g[2] + dz));
    };
    for (std::uint32_t i = 0; i < 27; ++i) {
      const float tx = centres[i % 3], ty = centres[i / 3 % 3], tz = centres[i / 9];
      const float e0 = lerp(c(0, 0, 0), c(1, 0, 0), tx), f0 = lerp(c(0, 1, 0), c(1, 1, 0), tx);
      const float e1 = lerp(c(0, 0, 1), c(1, 0, 1), tx), f1 = lerp(c(0, 1, 1), c(1, 1, 1), tx);
      EXPECT_EQ(bits(got[i]), bits(lerp(lerp(e0, f0, ty), lerp(e1, f1, ty), tz))) << i;
    }
  }
}

TEST(BufferError, TextsAsAModSeesThem) {
  EXPECT_EQ(BufferError(buffer_error::HeightmapSize{255, 256}).message(),
            "heightmap holds 255 columns but a chunk has 256");
  EXPECT_EQ(BufferError(buffer_error::WithinReadsHeight{112}).message(),
            "fill_fluid_terraced reads `within` on the world plane y = 0.5, and this field "
            "answers differently there than it does over the chunk at y = 112 \u2014 so it reads "
            "height, and the fill would lay nothing anywhere. Give `within` a field that does "
            "not read y.");
  const density::DensityError inner(density::density_error::Empty{});
  EXPECT_EQ(BufferError(inner).message(), "a density program must have at least one operation");
}

TEST(Palette, ChecksInOrderAndSorts) {
  const auto text = [](std::vector<Band> bands) {
    const auto p = checked_palette(std::move(bands));
    return p ? std::string("ok") : p.error().message();
  };
  EXPECT_EQ(text({}), "a palette needs at least one band");
  EXPECT_EQ(text(std::vector<Band>(17, Band{0, 1})), "a palette may hold at most 16 bands, not 17");
  EXPECT_EQ(text({{1, 1}, {std::numeric_limits<float>::quiet_NaN(), 2}, {1, 3}}),
            "a palette threshold is not a number");
  EXPECT_EQ(text({{1.0f, 1}, {3, 2}, {1.0f, 3}}), "two palette bands share the threshold 1");
  const auto sorted = checked_palette({{4, 1}, {0, 2}, {1, 3}}).value();
  EXPECT_EQ(sorted[0].material, 2u);
  EXPECT_EQ(sorted[1].material, 3u);
  EXPECT_EQ(sorted[2].material, 1u);
}

}  // namespace
}  // namespace orrvik_core::detgen::buffer
