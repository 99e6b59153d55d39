// Scatter and schematic turning: a flat world whose ground surface is known, a model of
// the square grid that stamps every structure into one world map, and the chunks compared
// with it; the turns; the refusals of schematics too large to scatter.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <tuple>

#include "core/detgen/buffer.h"
#include "core/base/rng.h"
#include "core/rules/schematic.h"
#include "core/detgen/shapes.h"

namespace orrvik_core::detgen {
namespace {

using buffer::ChunkBuffer;
using buffer::ScatterSpec;
using density::Density;
using density::Op;

Density compiled(std::vector<Op> ops) {
  auto d = Density::compile(std::move(ops));
  EXPECT_TRUE(d) << d.error().message();
  return std::move(*d);
}

/// Solid below world height `h`: the top solid block is h − 1.
Density flat(float h) {
  return compiled({Op::Const{h}, Op::Coord{1}, Op::Sub{}});
}

/// A small tree: a log column of 4 (dy 0..3) and a leaf crown of whole blocks reaching 2.
Schematic tree() {
  std::vector<StampBlock> blocks;
  for (int y = 0; y < 4; ++y) blocks.push_back({0, y, 0, 10, kWholeMask});
  for (int dz = -2; dz <= 2; ++dz)
    for (int dx = -2; dx <= 2; ++dx)
      if (dx != 0 || dz != 0) blocks.push_back({dx, 3, dz, 11, kWholeMask});
  blocks.push_back({0, 4, 0, 11, kWholeMask});
  return Schematic::of(std::move(blocks));
}

MaterialId block_at(const ChunkBuffer& b, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return b.block_cells(x, y, z)[0];
}

TEST(Schematic, ExtentsAndTurns) {
  const Schematic s = Schematic::of({{3, -2, -7, 1, kWholeMask | 0xF8000000u},
                                     {-5, 4, 1, 2, 1u},
                                     {std::numeric_limits<std::int32_t>::min(), 0, 0, 3, 2u}});
  EXPECT_EQ(s.reach_x, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(s.reach_z, 7);
  EXPECT_EQ(s.min_dy, -2);
  EXPECT_EQ(s.max_dy, 4);
  const Schematic above = Schematic::of({{0, 2, 0, 1, 1u}});
  EXPECT_EQ(above.min_dy, 0);
  EXPECT_EQ(above.max_dy, 2);

  // One turn takes +x to −z and +z to +x; cell (x, y, z) goes to (z, y, 2 − x).
  const auto one = s.turned(1);
  EXPECT_EQ(std::tie(one[0].dx, one[0].dy, one[0].dz), std::tuple(-7, -2, -3));
  EXPECT_EQ(one[1].mask, 1u << (2 * 9));                           // cell (0,0,0) → (0,0,2)
  EXPECT_EQ(one[2].dz, std::numeric_limits<std::int32_t>::max());  // negation saturates
  EXPECT_EQ(s.turned(5), one);
  const auto four = s.turned(4);
  EXPECT_EQ(four[0].mask, kWholeMask);  // the bits that name no cell are dropped
  EXPECT_EQ(std::tie(four[1].dx, four[1].dz, four[1].mask), std::tuple(-5, 1, 1u));
  const auto two = s.turned(2), three = s.turned(3);
  EXPECT_EQ(std::tie(two[0].dx, two[0].dz), std::tuple(-3, 7));
  EXPECT_EQ(std::tie(three[0].dx, three[0].dz), std::tuple(7, 3));
  EXPECT_EQ(s.blocks[0].mask, kWholeMask | 0xF8000000u);  // the schematic is unchanged
}

/// The model: every square's structure stamped into one world map over flat ground.
std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, MaterialId> world_model(
    std::uint64_t seed, const ScatterSpec& spec, std::int32_t ground, std::int64_t lo,
    std::int64_t hi) {
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, MaterialId> world;
  const std::int64_t cell = spec.cell;
  for (std::int64_t sz = lo; sz <= hi; ++sz) {
    for (std::int64_t sx = lo; sx <= hi; ++sx) {
      StreamRng rng(seed ^ static_cast<std::uint64_t>(spec.salt), static_cast<std::int32_t>(sx), 0,
                    static_cast<std::int32_t>(sz), "scatter");
      const float u = rng.next_f32();
      const auto x_off = static_cast<std::int64_t>(rng.below(spec.cell));
      const auto z_off = static_cast<std::int64_t>(rng.below(spec.cell));
      const auto k = rng.below(spec.schematics.size());
      if (!(spec.chance > u)) continue;
      const std::int64_t root_y = ground - 1 + 1 - spec.sink;
      for (const StampBlock& b : spec.schematics[k]->blocks)
        world[{sx * cell + x_off + b.dx, root_y + b.dy, sz * cell + z_off + b.dz}] = b.material;
    }
  }
  return world;
}

TEST(Scatter, ChunksAssembleTheSameStructuresWithoutSeams) {
  const Density ground = flat(60);
  const Schematic t = tree();
  ScatterSpec spec;
  spec.depth = &ground;
  spec.schematics = {&t};
  spec.cell = 5;
  spec.chance = 0.5f;
  spec.salt = -3;
  const auto world = world_model(99, spec, 60, -10, 10);
  std::size_t written = 0;
  // Chunks (−1..1, 3, −1..1): the trees crossing their edges must agree with the model
  // block for block, whatever order they are generated in.
  for (std::int32_t cz = -1; cz <= 1; ++cz) {
    for (std::int32_t cx = 1; cx >= -1; --cx) {
      ChunkBuffer b({cx, 3, cz});
      ASSERT_TRUE(b.scatter(99, spec));
      EXPECT_FALSE(b.is_expanded());
      for (std::uint32_t z = 0; z < 16; ++z)
        for (std::uint32_t y = 0; y < 16; ++y)
          for (std::uint32_t x = 0; x < 16; ++x) {
            const auto found = world.find(
                {16 * std::int64_t{cx} + x, 48 + std::int64_t{y}, 16 * std::int64_t{cz} + z});
            const MaterialId expected = found == world.end() ? 0 : found->second;
            ASSERT_EQ(block_at(b, x, y, z), expected)
                << cx << " " << cz << " " << x << " " << y << " " << z;
            written += expected != 0;
          }
    }
  }
  EXPECT_GT(written, 100u);
}

TEST(Scatter, RootsSinkAndStructuresReachTheChunkAbove) {
  const Density ground = flat(16);  // top solid block 15, the chunk below's top row
  const Schematic pole = Schematic::of({{0, 0, 0, 9, kWholeMask}, {0, 3, 0, 8, kWholeMask}});
  ScatterSpec spec;
  spec.depth = &ground;
  spec.schematics = {&pole};
  spec.cell = 16;
  const auto top_of = [&](ChunkBuffer& b) {
    // One square per chunk with cell 16: find the pole's top.
    for (std::uint32_t z = 0; z < 16; ++z)
      for (std::uint32_t x = 0; x < 16; ++x)
        for (std::uint32_t y = 0; y < 16; ++y)
          if (block_at(b, x, y, z) == 8) return std::tuple(x, y, z);
    return std::tuple(99u, 99u, 99u);
  };
  for (const auto& [sink, root_y] : {std::pair{1, 15}, std::pair{0, 16}, std::pair{-2, 18}}) {
    spec.sink = sink;
    ChunkBuffer low({0, 0, 0});
    ChunkBuffer high({0, 1, 0});
    const auto in_low = low.scatter(4, spec);
    const auto in_high = high.scatter(4, spec);
    ASSERT_TRUE(in_low && in_high);
    EXPECT_EQ(*in_low + *in_high, root_y == 15 ? 2u : 1u) << sink;
    // The top of the pole (root + 3) lands in the chunk above whatever the sink.
    const auto [x, y, z] = top_of(high);
    EXPECT_EQ(y, static_cast<std::uint32_t>(root_y + 3 - 16)) << sink;
    EXPECT_EQ(block_at(high, x, y, z), 8);
  }
}

TEST(Scatter, NothingToStampAndRejectedSurfaces) {
  const Density ground = flat(40);
  const Density nowhere = compiled({Op::Const{-1}});
  const Density nan = compiled({Op::Const{0}, Op::Const{0}, Op::Div{}});
  const Schematic t = tree();
  ScatterSpec spec;
  spec.depth = &ground;
  spec.cell = 4;
  ChunkBuffer b({0, 2, 0});
  EXPECT_EQ(b.scatter(1, spec).value(), 0u);  // no schematics
  spec.schematics = {&t};
  spec.chance = 0;
  EXPECT_EQ(b.scatter(1, spec).value(), 0u);
  spec.chance = 1;
  spec.stand = &nowhere;
  EXPECT_EQ(b.scatter(1, spec).value(), 0u);
  spec.stand = nullptr;
  spec.depth = &nan;  // no sample is ever positive: no surface
  EXPECT_EQ(b.scatter(1, spec).value(), 0u);
  EXPECT_EQ(block_at(b, 0, 0, 0), 0);
  spec.depth = &ground;
  // Chance 1 puts a tree in every square: the 16 inside, and some of the neighbours'
  // trees reach in.
  EXPECT_GT(b.scatter(1, spec).value(), 16u);
}

TEST(Scatter, PartialBlocksCarveCellsAndExpandTheBuffer) {
  const Density ground = flat(40);
  // Carve the centre cell column out of the top ground block, then a whole air block below.
  const Schematic carve =
      Schematic::of({{0, 0, 0, 0, (1u << 4) | (1u << 13) | (1u << 22)}, {0, -1, 0, 0, kWholeMask}});
  ScatterSpec spec;
  spec.depth = &ground;
  spec.schematics = {&carve};
  spec.cell = 16;
  ChunkBuffer b({0, 2, 0});
  b.fill_all(2);
  ASSERT_EQ(b.scatter(5, spec).value(), 1u);
  EXPECT_TRUE(b.is_expanded());
  std::size_t carved = 0, cleared = 0;
  for (std::uint32_t z = 0; z < 16; ++z)
    for (std::uint32_t x = 0; x < 16; ++x) {
      carved += b.filled_cells(x, 7, z) == 24;  // y 39: the top solid block
      cleared += b.filled_cells(x, 6, z) == 0;
    }
  EXPECT_EQ(carved, 1u);
  EXPECT_EQ(cleared, 1u);
}

TEST(Scatter, AGroundAndACaveFloorAreBothStamped) {
  // Solid below 40, but a cave of air from 20 up to 29: surfaces at y 39 and y 19.
  const Density ground =
      compiled({Op::Const{40}, Op::Coord{1}, Op::Sub{}, Op::Coord{1}, Op::Const{24.5f}, Op::Sub{},
                Op::Abs{}, Op::Const{5}, Op::Sub{}, Op::Min{}});
  const Schematic post = Schematic::of({{0, 0, 0, 9, kWholeMask}, {0, 1, 0, 9, kWholeMask}});
  ScatterSpec spec;
  spec.depth = &ground;
  spec.schematics = {&post};
  spec.cell = 16;
  ChunkBuffer b({0, 1, 0});  // rows 16..31 hold the cave floor's stamp
  ChunkBuffer top({0, 2, 0});
  EXPECT_EQ(b.scatter(3, spec).value(), 1u);
  EXPECT_EQ(top.scatter(3, spec).value(), 1u);
  // A schematic reaching 20 below its root: both stamps land in the chunk of the floor.
  const Schematic deep = Schematic::of({{0, 0, 0, 9, kWholeMask}, {0, -20, 0, 7, kWholeMask}});
  spec.schematics = {&deep};
  ChunkBuffer both({0, 1, 0});
  EXPECT_EQ(both.scatter(3, spec).value(), 2u);
  std::size_t floor_posts = 0, ground_roots = 0;
  for (std::uint32_t z = 0; z < 16; ++z)
    for (std::uint32_t x = 0; x < 16; ++x) {
      floor_posts += block_at(both, x, 2, z) == 9;   // y 18, on the cave floor
      ground_roots += block_at(both, x, 3, z) == 7;  // y 19 = 39 − 20
    }
  EXPECT_EQ(floor_posts, 1u);
  EXPECT_EQ(ground_roots, 1u);
  // A schematic 24 tall: the floor's column turns solid again within 25 samples above it
  // (the ground at 39), so the floor is no place to stand.
  const Schematic tall = Schematic::of({{0, 0, 0, 9, kWholeMask}, {0, 24, 0, 9, kWholeMask}});
  spec.schematics = {&tall};
  ChunkBuffer under({0, 1, 0});
  EXPECT_EQ(under.scatter(3, spec).value(), 0u);
}

TEST(Scatter, HostileExtentsAreRefusedBeforeAnyWork) {
  const Density ground = flat(40);
  const Schematic wide = Schematic::of({{std::numeric_limits<std::int32_t>::max(), 0, 0, 1, 1u}});
  const Schematic tall =
      Schematic::of({{0, -2'000'000'000, 0, 1, 1u}, {0, 2'000'000'000, 0, 1, 1u}});
  ScatterSpec spec;
  spec.depth = &ground;
  spec.cell = 1;
  spec.schematics = {&wide};
  // At the world's edge too: 16·cx − R and X ± reach stay exact in 64 bits.
  for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{(1 << 27) - 1, 0, -(1 << 27)}}) {
    ChunkBuffer b(pos);
    auto r = b.scatter(1, spec);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("scatter: the schematics reach so far that"),
              std::string::npos)
        << r.error().message();
    EXPECT_NE(r.error().get<buffer::buffer_error::ScatterSquares>(), nullptr);
  }
  spec.schematics = {&tall};
  ChunkBuffer b({0, 0, 0});
  auto r = b.scatter(1, spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "scatter: the schematics are so tall that each ground column needs 6000000017 "
            "samples, more than the 65536 one scatter evaluates");
  // A modest structure at the world's edge works and lands its blocks.
  const Schematic small = Schematic::of({{3, 0, 0, 7, kWholeMask}});
  spec.schematics = {&small};
  spec.cell = 4;
  ChunkBuffer edge({(1 << 27) - 1, 2, (1 << 27) - 1});
  EXPECT_EQ(edge.scatter(1, spec).value(), 16u);
}

}  // namespace
}  // namespace orrvik_core::detgen
