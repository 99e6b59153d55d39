// The terrain fills of the chunk buffer: density, palette and layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "core/base/saturating.h"
#include "core/detgen/buffer.h"
#include "core/detgen/density.h"
#include "tests/core/support/gen.h"

namespace orrvik_core::detgen::buffer {
namespace {

using testing::cells_where;
using testing::kInf;
using testing::program;

using density::Density;
using density::Op;

constexpr MaterialId kFillAir = 0;
constexpr MaterialId kFillStone = 2;
constexpr MaterialId kFillDirt = 3;
constexpr MaterialId kFillGrass = 4;

/// a − y·1, a field that is positive below height a.
Density below(float a) {
  return program({Op::Const{a}, Op::Coord{1}, Op::Sub{}});
}

TEST(FillDensity, PositiveSamplesAtTheBlocksLowerCorners) {
  ChunkBuffer buffer({0, 0, 0});
  ASSERT_TRUE(buffer.fill_density(below(5), 1, kFillStone).has_value());
  for (std::uint32_t y = 0; y < 16; ++y) {
    // Block 5's sample is exactly 0: not filled.
    EXPECT_EQ(buffer.block_cells(3, y, 9)[0], y < 5 ? kFillStone : kFillAir) << y;
  }
  EXPECT_FALSE(buffer.is_expanded());
}

// A bound that decides the chunk is the whole answer: nothing is evaluated. An all-air bound
// leaves even an expanded buffer as it was; an all-solid one replaces its storage at once,
// which per-block writes would never do.
TEST(FillDensity, ABoundThatDecidesTheChunkSkipsEvaluation) {
  for (const bool detail : {false, true}) {
    ChunkBuffer air({0, 4, 0});
    air.set_subnode_world({1, 200, 1}, kFillDirt);
    const std::vector<MaterialId> before(air.storage().begin(), air.storage().end());
    const auto fill = [&](ChunkBuffer& b, const Density& d) {
      return detail ? b.fill_density_detail(d, 1, kFillStone, FillDetail::Sampled)
                    : b.fill_density(d, 1, kFillStone);
    };
    ASSERT_TRUE(fill(air, below(40)).has_value());  // the chunk spans y 64 to 79
    EXPECT_TRUE(std::equal(before.begin(), before.end(), air.storage().begin()));

    ChunkBuffer solid({0, 4, 0});
    solid.expand();
    ASSERT_TRUE(fill(solid, below(200)).has_value());
    EXPECT_FALSE(solid.is_expanded());
    EXPECT_EQ(std::vector<MaterialId>(solid.storage().begin(), solid.storage().end()),
              std::vector<MaterialId>(4096, kFillStone));
  }
}

TEST(FillDensityDetail, SmoothCellsOfAPlane) {
  ChunkBuffer buffer({0, 0, 0});
  ASSERT_TRUE(
      buffer.fill_density_detail(below(8.5f), 1, kFillStone, FillDetail::Smooth).has_value());
  for (std::uint32_t y = 0; y < 8; ++y) EXPECT_EQ(buffer.filled_cells(4, y, 4), 27u) << y;
  // Block 8: 1/3 at offset 0, exactly 0 at offset 1, −1/3 at offset 2.
  EXPECT_EQ(buffer.block_cells(4, 8, 4),
            cells_where([](auto, auto oy, auto) { return oy == 0; }, kFillStone));
  // Block 9 is a boundary block (its stencil reaches y 8) whose cells all stay empty; it is
  // written back all the same.
  EXPECT_EQ(buffer.filled_cells(4, 9, 4), 0u);
  EXPECT_TRUE(buffer.is_expanded());
  EXPECT_EQ(buffer.filled_cells(4, 10, 4), 0u);
}

TEST(FillDensityDetail, SampledAtCornersSmoothAtCentres) {
  // x − 5.4: block 5 sees −0.4 at its corner and 0.6 at the next.
  const Density d = program({Op::Coord{0}, Op::Const{5.4f}, Op::Sub{}});
  ChunkBuffer sampled({0, 0, 0});
  ASSERT_TRUE(sampled.fill_density_detail(d, 1, kFillStone, FillDetail::Sampled).has_value());
  // Lower corners 5, 5 1/3, 5 2/3: only offset 2 is above 5.4.
  EXPECT_EQ(sampled.block_cells(5, 2, 2),
            cells_where([](auto ox, auto, auto) { return ox == 2; }, kFillStone));
  ChunkBuffer smooth({0, 0, 0});
  ASSERT_TRUE(smooth.fill_density_detail(d, 1, kFillStone, FillDetail::Smooth).has_value());
  // Centres 5 1/6, 5 1/2, 5 5/6: offsets 1 and 2.
  EXPECT_EQ(smooth.block_cells(5, 2, 2),
            cells_where([](auto ox, auto, auto) { return ox >= 1; }, kFillStone));
  for (ChunkBuffer* b : {&sampled, &smooth}) {
    EXPECT_EQ(b->filled_cells(4, 2, 2), 0u);
    EXPECT_EQ(b->filled_cells(6, 2, 2), 27u);
  }
}

TEST(FillDensityDetail, BoundaryBlocksKeepWhatNoCellClaims) {
  ChunkBuffer buffer({0, 0, 0});
  buffer.set_block(4, 8, 4, kFillDirt);
  ASSERT_TRUE(
      buffer.fill_density_detail(below(8.5f), 1, kFillStone, FillDetail::Smooth).has_value());
  EXPECT_EQ(buffer.block_cells(4, 8, 4),
            cells_where([](auto, auto oy, auto) { return oy == 0; }, kFillStone, kFillDirt));
}

// A smooth fill writes its whole blocks before its boundary blocks: over block storage the
// whole blocks land before the first boundary block expands it. The cells must come out as
// they do over a buffer expanded beforehand, blocks written earlier included.
TEST(FillDensityDetail, SmoothCellsTheSameWhetherTheBufferStartsExpandedOrNot) {
  // A slanted plane: boundary blocks across the chunk, whole blocks on both sides.
  const Density slant =
      program({Op::Coord{0}, Op::Const{0.3f}, Op::Mul{}, Op::Coord{1}, Op::Const{0.5f}, Op::Mul{},
               Op::Add{}, Op::Coord{2}, Op::Const{0.2f}, Op::Mul{}, Op::Sub{}, Op::Const{6.0f},
               Op::Sub{}, Op::Const{-1.0f}, Op::Mul{}});
  ChunkBuffer blocks({0, 0, 0});
  ChunkBuffer cells({0, 0, 0});
  for (ChunkBuffer* b : {&blocks, &cells}) {
    for (std::uint32_t i = 0; i < 16; ++i) b->set_block(i, (3 * i) % 16, (5 * i) % 16, kFillDirt);
  }
  cells.expand();
  for (ChunkBuffer* b : {&blocks, &cells}) {
    ASSERT_TRUE(b->fill_density_detail(slant, 1, kFillStone, FillDetail::Smooth).has_value());
  }
  ASSERT_TRUE(blocks.is_expanded());
  EXPECT_TRUE(std::equal(blocks.storage().begin(), blocks.storage().end(), cells.storage().begin(),
                         cells.storage().end()));
  // Both sides of the plane and its boundary are there.
  EXPECT_EQ(blocks.filled_cells(0, 0, 15), 27u);
  EXPECT_EQ(blocks.filled_cells(0, 15, 0), 0u);
}

std::vector<Band> bands() {
  return checked_palette({{0, kFillGrass}, {1, kFillDirt}, {4, kFillStone}}).value();
}

// The corner fills hand the corner planes they share with the next chunks along x and z on
// through the buffer memory. Chunks filled in a row come out bit for bit as chunks filled alone,
// and planes kept for another program, another seed or another place are never taken; planes
// spoiled on purpose show that the row does take them.
TEST(FillDensityDetail, CornerPlanesCarriedAlongXAndZGiveTheChunksFilledAlone) {
  // A ground and its depth (the ground's first operand, as a terrain has them) from a noise
  // that crosses 0 several times across a chunk, so that the cells show its values.
  struct Terrain {
    Density ground;
    Density depth;
  };
  const auto terrain = [](std::uint64_t stream) {
    const Op noise = Op::Noise{1.0f, {1, 1, 1}, {2, 0.15f, 2.0f, 0.5f}, stream};
    return Terrain{program({noise, Op::Const{0.3f}, Op::Min{}}), program({noise})};
  };
  const Terrain a = terrain(1);
  const Terrain b = terrain(2);
  const Density zero = program({Op::Const{0}});
  const Layer layers[] = {{-1, 0.0f, 0.1f, kFillGrass}, {-1, 0.1f, kInf, kFillDirt}};
  using Storage = std::vector<MaterialId>;
  const auto filled = [&](ChunkBuffer& buffer, const Terrain& t, std::uint64_t seed) {
    EXPECT_TRUE(
        buffer.fill_density_detail(t.ground, seed, kFillStone, FillDetail::Smooth).has_value());
    EXPECT_TRUE(buffer.fill_layers(t.depth, zero, seed, layers).has_value());
    return Storage(buffer.storage().begin(), buffer.storage().end());
  };
  const auto alone = [&](const Terrain& t, std::uint64_t seed, ChunkPos pos) {
    ChunkBuffer buffer(pos);
    return filled(buffer, t, seed);
  };
  struct Step {
    const Terrain* terrain;
    std::uint64_t seed;
    ChunkPos pos;
  };
  // Along x with one program; then the program changes, the seed, a chunk is left out, and
  // the steps go along y and z.
  const Step steps[] = {{&a, 7, {-2, 0, 3}}, {&a, 7, {-1, 0, 3}}, {&a, 7, {0, 0, 3}},
                        {&b, 7, {1, 0, 3}},  {&a, 8, {1, 0, 3}},  {&a, 8, {3, 0, 3}},
                        {&a, 8, {3, 1, 3}},  {&a, 8, {3, 1, 4}},  {&a, 8, {4, 1, 4}}};
  BufferMemory memory;
  for (const Step& s : steps) {
    ChunkBuffer buffer(s.pos, kFillAir, std::move(memory));
    ASSERT_EQ(filled(buffer, *s.terrain, s.seed), alone(*s.terrain, s.seed, s.pos))
        << s.pos.x << " " << s.pos.y << " " << s.pos.z << " seed " << s.seed;
    memory = buffer.take_memory(false);
  }
  // The next chunk along x takes the x planes, the next along z the z planes.
  BufferMemory spoiled_x = memory;
  for (CornerCarry::Slot& slot : spoiled_x.carry.slots) {
    for (float& v : slot.planes) v = 1000.0f;
  }
  ChunkBuffer along_x({5, 1, 4}, kFillAir, std::move(spoiled_x));
  EXPECT_NE(filled(along_x, a, 8), alone(a, 8, {5, 1, 4}));
  for (CornerCarry::Slot& slot : memory.carry.faces) {
    for (float& v : slot.planes) v = 1000.0f;
  }
  ChunkBuffer along_z({4, 1, 5}, kFillAir, std::move(memory));
  EXPECT_NE(filled(along_z, a, 8), alone(a, 8, {4, 1, 5}));
}

TEST(FillPalette, EachValueTakesTheBandItExceeds) {
  ChunkBuffer buffer({0, 0, 0});
  const Density half_x = program({Op::Coord{0}, Op::Const{0.5f}, Op::Mul{}});
  ASSERT_TRUE(buffer.fill_palette(half_x, 1, bands()).has_value());
  const MaterialId expected[16] = {kFillAir,   kFillGrass, kFillGrass, kFillDirt,
                                   kFillDirt,  kFillDirt,  kFillDirt,  kFillDirt,
                                   kFillDirt,  kFillStone, kFillStone, kFillStone,
                                   kFillStone, kFillStone, kFillStone, kFillStone};
  for (std::uint32_t x = 0; x < 16; ++x) {
    EXPECT_EQ(buffer.block_cells(x, 7, 3)[0], expected[x]) << x;  // 0, 0.5, 1, 1.5, … 4, 4.5
  }
}

TEST(FillPalette, BandsAreComparedNotMaterials) {
  // Lowest and highest value in two bands of one material: no shortcut, every block is
  // evaluated and written (an expanded buffer stays expanded).
  const auto same = checked_palette({{0, kFillGrass}, {1, kFillGrass}}).value();
  const Density d = program({Op::Coord{0}, Op::Const{0.1f}, Op::Mul{}, Op::Const{0.5f}, Op::Add{}});
  ChunkBuffer buffer({0, 0, 0});
  buffer.expand();
  ASSERT_TRUE(buffer.fill_palette(d, 1, same).has_value());
  EXPECT_TRUE(buffer.is_expanded());
  EXPECT_EQ(buffer.filled_cells(15, 15, 15), 27u);
  // One band over the whole chunk: the storage is replaced at once.
  ASSERT_TRUE(buffer.fill_palette(program({Op::Const{2}}), 1, bands()).has_value());
  EXPECT_FALSE(buffer.is_expanded());
  EXPECT_EQ(buffer.block_cells(0, 0, 0)[0], kFillDirt);
  // Nothing above the lowest band: nothing written.
  ASSERT_TRUE(buffer.fill_palette(program({Op::Const{-2}}), 1, bands()).has_value());
  EXPECT_EQ(buffer.block_cells(0, 0, 0)[0], kFillDirt);
}

TEST(FillPaletteDetail, OnlyTheBandsABoundaryCrossesAreResolvedPerCell) {
  const auto two = checked_palette({{0, kFillDirt}, {4.5f, kFillStone}}).value();
  ChunkBuffer buffer({0, 0, 0});
  ASSERT_TRUE(buffer.fill_palette_detail(below(20), 1, two, FillDetail::Smooth).has_value());
  EXPECT_EQ(buffer.filled_cells(0, 14, 0), 27u);
  EXPECT_EQ(buffer.block_cells(0, 14, 0)[0], kFillStone);
  // Block 15 spans 5 to 4: 4 5/6, 4 1/2, 4 1/6 at the centres. Only offset 0 is above 4.5;
  // the other cells fall to dirt, which the corner (5) decides for the band at 0.
  EXPECT_EQ(buffer.block_cells(0, 15, 0),
            cells_where([](auto, auto oy, auto) { return oy == 0; }, kFillStone, kFillDirt));
}

TEST(FillLayers, PaintsByDepthAndCode) {
  const Density deep = program({Op::Const{10}});
  const Density zero = program({Op::Const{0}});
  ChunkBuffer all({0, -3, 0});
  const Layer everywhere[] = {{-1, 0.0f, kInf, kFillDirt}};
  ASSERT_TRUE(all.fill_layers(deep, zero, 1, everywhere).has_value());
  EXPECT_EQ(std::vector<MaterialId>(all.storage().begin(), all.storage().end()),
            std::vector<MaterialId>(4096, kFillDirt));

  // `to` is exclusive, `from` inclusive.
  ChunkBuffer edge({0, 0, 0});
  const Layer up_to_ten[] = {{-1, 0.0f, 10.0f, kFillDirt}};
  ASSERT_TRUE(edge.fill_layers(deep, zero, 1, up_to_ten).has_value());
  EXPECT_EQ(edge.filled_cells(0, 0, 0), 0u);
  const Layer from_ten[] = {{-1, 10.0f, 11.0f, kFillDirt}};
  ASSERT_TRUE(edge.fill_layers(deep, zero, 1, from_ten).has_value());
  EXPECT_EQ(edge.filled_cells(0, 0, 0), 27u);
}

TEST(FillLayers, OneCodePerBlockTakenAtItsCorner) {
  // floor(x / 8 + 0.5): code 0 for x 0–3, 1 for 4–11, 2 for 12–15.
  const Density code = program({Op::Coord{0}, Op::Const{0.125f}, Op::Mul{}});
  const Layer layers[] = {{1, 0.0f, 100.0f, kFillDirt}, {2, 0.0f, 100.0f, kFillStone}};
  ChunkBuffer buffer({0, 0, 0});
  ASSERT_TRUE(buffer.fill_layers(program({Op::Const{5}}), code, 1, layers).has_value());
  for (std::uint32_t x = 0; x < 16; ++x) {
    const MaterialId m = x < 4 ? kFillAir : x < 12 ? kFillDirt : kFillStone;
    EXPECT_EQ(buffer.block_cells(x, 3, 3), cells_where([](auto, auto, auto) { return true; }, m))
        << x;
  }
  // A code no layer has: nothing at all.
  ChunkBuffer none({0, 0, 0});
  const Layer seven[] = {{7, 0.0f, 100.0f, kFillDirt}};
  ASSERT_TRUE(none.fill_layers(program({Op::Const{5}}), code, 1, seven).has_value());
  EXPECT_EQ(none.filled_cells(8, 8, 8), 0u);
  EXPECT_FALSE(none.is_expanded());
}

TEST(FillLayers, BoundaryBlocksNoLayerClaimsAreNotWritten) {
  ChunkBuffer buffer({0, 0, 0});
  const Layer deep_only[] = {{-1, 100.0f, 200.0f, kFillDirt}};
  ASSERT_TRUE(buffer.fill_layers(below(8.5f), program({Op::Const{0}}), 1, deep_only).has_value());
  EXPECT_FALSE(buffer.is_expanded());
  // A layer that claims the cells near the surface writes the boundary blocks cell by cell.
  const Layer shallow[] = {{-1, 0.0f, 0.5f, kFillGrass}};
  ASSERT_TRUE(buffer.fill_layers(below(8.5f), program({Op::Const{0}}), 1, shallow).has_value());
  EXPECT_TRUE(buffer.is_expanded());
  EXPECT_EQ(buffer.block_cells(2, 8, 2),
            cells_where([](auto, auto oy, auto) { return oy == 0; }, kFillGrass));
  EXPECT_EQ(buffer.filled_cells(2, 7, 2),
            0u);  // depth 1.5 to 0.5 at its corners: uniform, no layer
}

// A boundary block looks through the layers its code takes: listed once per block up to
// sixteen of them, all of them per cell past that. Layers after the ones that win change
// nothing, whichever way the block looks.
TEST(FillLayers, LayersThatNeverWinChangeNothing) {
  // floor(x / 8 + 0.5): code 0 for x 0-3, 1 for 4-11, 2 for 12-15.
  const Density code = program({Op::Coord{0}, Op::Const{0.125f}, Op::Mul{}});
  std::vector<Layer> few;
  for (int i = 0; i < 10; ++i) {
    few.push_back({i % 3 == 0 ? -1 : i % 3, 0.1f * static_cast<float>(i),
                   0.1f * static_cast<float>(i + 1), i % 2 == 0 ? kFillStone : kFillDirt});
  }
  std::vector<Layer> many = few;
  for (int i = 0; i < 10; ++i) many.push_back({-1, 1000.0f, 2000.0f, kFillGrass});
  ChunkBuffer listed({0, 0, 0});
  ChunkBuffer all({0, 0, 0});
  ASSERT_TRUE(listed.fill_layers(below(8.5f), code, 1, few).has_value());
  ASSERT_TRUE(all.fill_layers(below(8.5f), code, 1, many).has_value());
  ASSERT_TRUE(listed.is_expanded());
  bool mixed = false;
  for (std::uint32_t x = 0; x < 16; ++x) {
    for (std::uint32_t y = 6; y < 10; ++y) {
      const CellMaterials cells = listed.block_cells(x, y, 5);
      EXPECT_EQ(cells, all.block_cells(x, y, 5)) << x << " " << y;
      mixed = mixed ||
              std::any_of(cells.begin(), cells.end(), [&](MaterialId m) { return m != cells[0]; });
    }
  }
  EXPECT_TRUE(mixed);  // the boundary blocks were painted cell by cell
}

// The fills decide rows of blocks from bit masks and evaluate a layer fill's codes only over
// the planes its depth lets a layer reach. Against the rule written block by block over the
// whole corner grid, on chunks built to sit at the edges of those shortcuts: surfaces and
// layer ends on the chunk's faces, codes that change within a row or only away from the
// surface, blocks written beforehand (whole and cut, on the chunk's faces), NaN depths,
// more layers than a block lists, and a chunk so far out that its positions are not exact.

/// The corner grid's values of `d` for the chunk at `pos`, evaluated plainly.
std::vector<float> corner_values(const Density& d, std::uint64_t seed, ChunkPos pos) {
  std::vector<float> v(kCornerSamples);
  density::Scratch scratch;
  EXPECT_TRUE(d.evaluate_with(seed, corner_grid(pos), v, scratch).has_value());
  return v;
}

std::size_t corner_index(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x + kCornerAxis * y + kCornerAxis * kCornerAxis * z;
}

/// The seven stencil samples of block (x, y, z): its corner and its six neighbours.
std::array<std::size_t, 7> stencil_of(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return {corner_index(x + 1, y + 1, z + 1), corner_index(x, y + 1, z + 1),
          corner_index(x + 2, y + 1, z + 1), corner_index(x + 1, y, z + 1),
          corner_index(x + 1, y + 2, z + 1), corner_index(x + 1, y + 1, z),
          corner_index(x + 1, y + 1, z + 2)};
}

/// `fill_layers` block by block: a block whose stencil lies on one side with one code takes
/// the first layer its corner's depth and code match; another, when a corner around it is
/// above 0, takes per cell above 0 the first layer its smooth value and the corner's code
/// match.
void layers_by_block(ChunkBuffer& b, const Density& depth, const Density& code, std::uint64_t seed,
                     std::span<const Layer> layers) {
  const std::vector<float> d = corner_values(depth, seed, b.pos());
  std::vector<std::int32_t> codes;
  for (const float v : corner_values(code, seed, b.pos())) {
    codes.push_back(saturating_floor(v + 0.5f));
  }
  float top = 0.0f;
  for (const Layer& l : layers) top = l.to > top ? l.to : top;
  const auto first = [&](std::int32_t c, float v) -> const Layer* {
    for (const Layer& l : layers) {
      if ((l.code == -1 || l.code == c) && l.from <= v && v < l.to) return &l;
    }
    return nullptr;
  };
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        const auto s = stencil_of(x, y, z);
        const std::int32_t c = codes[s[0]];
        bool same = true;
        for (const std::size_t i : s) same = same && (d[i] > 0) == (d[s[0]] > 0) && codes[i] == c;
        if (same) {
          const float v = d[s[0]];
          if (v > 0 && v < top) {
            if (const Layer* l = first(c, v)) b.set_block(x, y, z, l->material);
          }
          continue;
        }
        bool any = false;
        for (std::uint32_t k = 0; k < 8; ++k) {
          any = any || d[corner_index(x + 1 + k % 2, y + 1 + k / 2 % 2, z + 1 + k / 4)] > 0;
        }
        if (!any) continue;
        const CellValues v = trilinear_cells(
            std::span<const float, kCornerSamples>(d.data(), kCornerSamples), x + 1, y + 1, z + 1);
        CellMaterials cells{};
        std::uint32_t mask = 0;
        for (std::uint32_t k = 0; k < 27; ++k) {
          if (!(v[k] > 0)) continue;
          if (const Layer* l = first(c, v[k])) {
            cells[k] = l->material;
            mask |= 1u << k;
          }
        }
        if (mask != 0) b.set_cells_where(x, y, z, cells, mask);
      }
    }
  }
}

/// `fill_density_detail` (smooth) block by block: the whole blocks inside first, then each
/// boundary block's cells above 0.
void ground_by_block(ChunkBuffer& b, const Density& ground, std::uint64_t seed,
                     MaterialId material) {
  const std::vector<float> d = corner_values(ground, seed, b.pos());
  const auto same = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    const auto s = stencil_of(x, y, z);
    return std::all_of(s.begin(), s.end(),
                       [&](std::size_t i) { return (d[i] > 0) == (d[s[0]] > 0); });
  };
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        if (same(x, y, z) && d[corner_index(x + 1, y + 1, z + 1)] > 0) {
          b.set_block(x, y, z, material);
        }
      }
    }
  }
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        if (same(x, y, z)) continue;
        const CellValues v = trilinear_cells(
            std::span<const float, kCornerSamples>(d.data(), kCornerSamples), x + 1, y + 1, z + 1);
        std::uint32_t mask = 0;
        for (std::uint32_t k = 0; k < 27; ++k) mask |= static_cast<std::uint32_t>(v[k] > 0) << k;
        b.set_cells_of(x, y, z, material, mask);
      }
    }
  }
}

/// Blocks and cells written before the fills, on the chunk's faces and inside.
void scribble(ChunkBuffer& b, bool cut) {
  for (std::uint32_t i = 0; i < 16; ++i) {
    b.set_block(i, (7 * i) % 16, 0, kFillDirt);
    b.set_block(15, i, (3 * i) % 16, kFillGrass);
    if (cut) {
      b.set_cell(0, 3 * i + 1, (5 * i) % 48, kFillDirt);
      b.set_cell((11 * i) % 48, 47, 3 * i + 2, kFillGrass);
    }
  }
}

bool same_buffers(const ChunkBuffer& a, const ChunkBuffer& b) {
  if (!std::equal(a.storage().begin(), a.storage().end(), b.storage().begin(), b.storage().end())) {
    return false;
  }
  return a.to_chunk().to_parts() == b.to_chunk().to_parts();
}

/// Runs the fill under test on one buffer and the block-by-block rule on another, both
/// scribbled alike (with cut blocks and without), and holds them equal.
template <class Fill, class ByBlock>
void expect_same_fill(const char* what, ChunkPos pos, Fill fill, ByBlock by_block) {
  for (const bool cut : {false, true}) {
    ChunkBuffer fast(pos);
    ChunkBuffer plain(pos);
    scribble(fast, cut);
    scribble(plain, cut);
    ASSERT_TRUE(fill(fast).has_value()) << what;
    by_block(plain);
    EXPECT_TRUE(same_buffers(fast, plain)) << what << (cut ? ", cut" : "");
  }
}

/// a − y + amp · noise: a surface near height a, wavy when amp is not 0.
Density wavy_surface(float a, float amp, std::uint64_t stream, float frequency) {
  return program({Op::Const{a}, Op::Coord{1}, Op::Sub{},
                  Op::Noise{amp, {1, 1, 1}, {2, frequency, 2.0f, 0.5f}, stream}, Op::Add{}});
}

/// k · the coordinate on `axis` + plus.
Density scaled(std::uint8_t axis, float k, float plus) {
  return program({Op::Coord{axis}, Op::Const{k}, Op::Mul{}, Op::Const{plus}, Op::Add{}});
}

TEST(FillLayers, RowShortcutsGiveTheBlockByBlockRule) {
  const auto surface = [](float a, float amp, std::uint64_t stream) {
    return wavy_surface(a, amp, stream, 0.11f);
  };
  const Density zero = program({Op::Const{0}});
  // (x − 8) / (y − 8): NaN and infinities on the plane y = 8.
  const Density nan_depth = program(
      {Op::Coord{0}, Op::Const{8}, Op::Sub{}, Op::Coord{1}, Op::Const{8}, Op::Sub{}, Op::Div{}});
  const Layer coded[] = {{0, 0.0f, 1.0f, kFillGrass},
                         {0, 1.0f, 4.0f, kFillDirt},
                         {2, 0.0f, 3.0f, kFillStone},
                         {1, 0.0f, 1.0f, kFillDirt}};
  const Layer any[] = {{-1, 0.0f, 0.4f, kFillGrass}, {-1, 0.4f, 5.0f, kFillDirt}};
  std::vector<Layer> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back({i % 3 - 1, 0.25f * static_cast<float>(i), 0.25f * static_cast<float>(i + 1),
                    i % 2 == 0 ? kFillStone : kFillDirt});
  }
  struct Case {
    const char* what;
    Density depth;
    Density code;
    std::span<const Layer> layers;
    ChunkPos pos;
  };
  const Case cases[] = {
      {"surface on the floor face", surface(0, 0, 1), zero, any, {0, 0, 0}},
      {"surface just under the floor", surface(-1, 0, 1), zero, any, {0, 0, 0}},
      {"surface on the top face", surface(16, 0, 1), zero, any, {0, 0, 0}},
      {"surface just over the top", surface(17, 0, 1), zero, any, {0, 0, 0}},
      {"layers end on the top face", surface(21, 0, 1), zero, any, {0, 0, 0}},
      {"layers end just under the top", surface(20.5f, 0, 1), zero, any, {0, 0, 0}},
      {"layers end on the floor face", surface(5, 0, 1), zero, any, {0, 0, 0}},
      {"layers end just over the floor", surface(4.5f, 0, 1), zero, any, {0, 0, 0}},
      {"slanted along x", scaled(0, -0.7f, 8), zero, any, {0, 0, 0}},
      {"surface at the x faces", scaled(0, -1, 0), zero, any, {0, 0, 0}},
      {"surface at the z faces", scaled(2, 1, -16), zero, any, {0, 0, 0}},
      {"code changes within a row", surface(8, 3, 2), scaled(0, 0.125f, 0), coded, {0, 0, 0}},
      {"code changes along z", surface(8, 3, 2), scaled(2, 0.2f, -0.3f), coded, {0, 0, 0}},
      {"code changes only far below the surface",
       surface(14, 1, 3),
       program({Op::Coord{1}, Op::Const{-1}, Op::Mul{}, Op::Const{5}, Op::Add{}, Op::Clamp{0, 1},
                Op::Const{2}, Op::Mul{}}),
       coded,
       {0, 0, 0}},
      {"code changes on the top face",
       surface(12, 1, 3),
       scaled(1, 1.0f / 16, 0.49f),
       coded,
       {0, 0, 0}},
      {"code no layer has", surface(8, 2, 2), program({Op::Const{7}}), coded, {0, 0, 0}},
      {"wavy, several crossings", surface(8, 9, 4), scaled(1, 0.1f, 0), coded, {0, 0, 0}},
      {"more layers than a block lists", surface(8, 4, 5), scaled(0, 0.2f, 0), many, {0, 0, 0}},
      {"NaN depths", nan_depth, zero, any, {0, 0, 0}},
      {"below the origin", surface(-20, 4, 6), scaled(2, 0.1f, 0), coded, {-3, -2, -5}},
      {"positions not exact", surface(8, 2, 7), scaled(1, 0.15f, 0), coded, {600000, 0, 3}},
  };
  for (const Case& c : cases) {
    expect_same_fill(
        c.what, c.pos, [&](ChunkBuffer& b) { return b.fill_layers(c.depth, c.code, 9, c.layers); },
        [&](ChunkBuffer& b) { layers_by_block(b, c.depth, c.code, 9, c.layers); });
  }
}

TEST(FillDensityDetail, RowShortcutsGiveTheBlockByBlockRule) {
  const auto surface = [](float a, float amp, std::uint64_t stream) {
    return wavy_surface(a, amp, stream, 0.13f);
  };
  struct Case {
    const char* what;
    Density ground;
    ChunkPos pos;
  };
  const Case cases[] = {
      {"surface on the floor face", surface(0, 0, 1), {0, 0, 0}},
      {"surface on the top face", surface(16, 0, 1), {0, 0, 0}},
      {"surface at the x faces", scaled(0, -1, 0), {0, 0, 0}},
      {"surface at the far x face", scaled(0, -1, 16), {0, 0, 0}},
      {"surface at the z faces", scaled(2, 1, -16), {0, 0, 0}},
      {"wavy", surface(8, 6, 2), {0, 0, 0}},
      {"caves", program({Op::Noise{1, {1, 1, 1}, {1, 0.2f, 2.0f, 0.5f}, 3}}), {1, -1, 2}},
      {"positions not exact", surface(8, 3, 4), {0, 0, -700000}},
  };
  for (const Case& c : cases) {
    expect_same_fill(
        c.what, c.pos,
        [&](ChunkBuffer& b) {
          return b.fill_density_detail(c.ground, 9, kFillStone, FillDetail::Smooth);
        },
        [&](ChunkBuffer& b) { ground_by_block(b, c.ground, 9, kFillStone); });
  }
}

}  // namespace
}  // namespace orrvik_core::detgen::buffer
