// Packed vertices, their order and marks, fluid drops and flow, index lists, and whole
// chunks meshed to known counts.
#include "client/mesher/mesh.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "client/mesher/shade.h"
#include "tests/client/mesher/mesher_fixture.h"

namespace client::mesher {
namespace {

using fixture::MesherFixture;
using orrvik_core::BlockPos;
namespace t = fixture;

/// A vertex's word 0 unpacked.
struct Unpacked {
  std::uint32_t x, y, z, axis, positive, occlusion, fine, top;
};
Unpacked unpack(std::uint32_t w) {
  return {w & 63,        (w >> 6) & 63, (w >> 12) & 63,  (w >> 18) & 3,
          (w >> 20) & 1, (w >> 21) & 3, (w >> 23) & 255, w >> 31};
}

Quad quad(std::uint8_t axis, std::uint8_t positive, std::uint8_t slice, std::uint8_t u_size,
          std::uint8_t v_size) {
  Quad q;
  q.axis = axis;
  q.positive = positive;
  q.slice = slice;
  q.u_start = 3;
  q.v_start = 6;
  q.u_size = u_size;
  q.v_size = v_size;
  q.material = 77;
  q.light = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
  q.fine = {0x01, 0x40, 0x1B, 0xFF};
  q.occlusion = {0, 1, 2, 3};
  return q;
}

TEST(ChunkVertices, CornersComeInWindingOrderWithTheirValues) {
  struct Case {
    const char* name;
    Quad q;
    std::array<std::size_t, 4> order;
    std::array<std::uint32_t, 4> top;
  };
  const Case cases[] = {
      {"down", quad(1, 0, 4, 2, 2), {0, 1, 2, 3}, {0, 0, 0, 0}},
      {"up at the chunk top", quad(1, 1, 47, 2, 2), {0, 3, 2, 1}, {1, 1, 1, 1}},
      // On axis x, u is y: corners 1 and 2 lie 3 cells higher than 0 and 3.
      {"x+, three cells tall", quad(0, 1, 9, 3, 1), {0, 1, 2, 3}, {0, 1, 1, 0}},
      {"x−", quad(0, 0, 9, 3, 1), {0, 3, 2, 1}, {0, 0, 1, 1}},
      {"z+", quad(2, 1, 9, 1, 1), {0, 1, 2, 3}, {0, 0, 1, 1}},
      {"z−", quad(2, 0, 9, 1, 1), {0, 3, 2, 1}, {0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    const auto vertices = Mesh::buffers_of(std::span(&c.q, 1));
    ASSERT_EQ(vertices.size(), 4u);
    const auto at = corner_positions(c.q);
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t k = c.order[i];
      const Unpacked u = unpack(vertices[i].packed);
      EXPECT_EQ((std::array<std::uint32_t, 3>{u.x, u.y, u.z}), at[k]) << c.name << i;
      EXPECT_EQ(u.axis, c.q.axis);
      EXPECT_EQ(u.positive, c.q.positive);
      EXPECT_EQ(u.occlusion, c.q.occlusion[k]) << c.name << i;
      EXPECT_EQ(u.fine, c.q.fine[k]) << c.name << i;
      EXPECT_EQ(u.top, c.top[i]) << c.name << i;
      EXPECT_EQ(vertices[i].material, 77u | std::uint32_t{c.q.light[k]} << 16) << c.name << i;
    }
  }
  // The top of the chunk is 48 in six bits.
  const Quad top = quad(1, 1, 47, 1, 1);
  EXPECT_EQ(unpack(Mesh::buffers_of(std::span(&top, 1))[0].packed).y, 48u);
  // Corner 0 is (u_start, v_start), then u grows, then v: on axis y, u is x and v is z.
  EXPECT_EQ(corner_positions(top)[2], (std::array<std::uint32_t, 3>{4, 48, 7}));
}

TEST(ChunkVertices, QuadIndicesShareTwoCornersPerQuad) {
  EXPECT_EQ(quad_indices(2), (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
  EXPECT_TRUE(quad_indices(0).empty());
}

/// The fluid vertices `finish` builds for `q` over `g`.
std::vector<FluidVertex> fluid_vertices(const SubNodeGrid& g, const Quad& q) {
  Scratch scratch = Scratch::new_(g);
  scratch.fluid_quads.push_back(q);
  return Scratch::finish(std::move(scratch), g).fluid;
}

std::uint32_t drop(const FluidVertex& v) {
  return v.surface & 0xFFFF;
}
std::int8_t flow_x(const FluidVertex& v) {
  return static_cast<std::int8_t>(v.surface >> 16);
}
std::int8_t flow_z(const FluidVertex& v) {
  return static_cast<std::int8_t>(v.surface >> 24);
}

TEST(FluidVertices, ATopBelowTheBlockTopDropsToTheSurface) {
  MesherFixture f;
  for (std::int32_t z = 4; z <= 6; ++z) {
    for (std::int32_t x = 4; x <= 6; ++x) f.fluid({x, 4, z}, 1, 14);  // level 24
  }
  const SubNodeGrid g = f.grid();
  Quad top = quad(1, 1, 14, 3, 3);  // the top of block (5, 4, 5)
  top.u_start = 15;
  top.v_start = 15;
  const auto vertices = fluid_vertices(g, top);
  ASSERT_EQ(vertices.size(), 4u);
  for (const FluidVertex& v : vertices) {
    EXPECT_EQ(drop(v), 24u);  // 48 − 24 sixteenths: one and a half cells down
    EXPECT_EQ(v.packed >> 31, 0u);
    // A vertex reads the blocks on either side of its own block column: at x = 15 blocks 4
    // and 6 (both 24, no flow), at x = 18 blocks 5 and 7 (24 and the skirt's 0).
    EXPECT_EQ(flow_x(v), unpack(v.packed).x == 15 ? 0 : 95);
  }
}

TEST(FluidVertices, FluidUnderFluidStaysFlatAndTheFloorNeverDips) {
  MesherFixture f;
  f.fluid({5, 4, 5}, 1, 14);
  f.fluid({5, 5, 5}, 1, 3);
  f.fluid({9, 0, 9}, 1, 1);  // level 1 on the chunk's floor, open all round
  const SubNodeGrid g = f.grid();
  Quad side = quad(0, 1, 17, 3, 3);  // the +x side of block (5, 4, 5): y 12..15
  side.u_start = 12;
  side.v_start = 15;
  for (const FluidVertex& v : fluid_vertices(g, side)) EXPECT_EQ(drop(v), 0u);

  Quad floor_side = quad(0, 1, 29, 3, 3);  // the +x side of block (9, 0, 9): y 0..3
  floor_side.u_start = 0;
  floor_side.v_start = 27;
  for (const FluidVertex& v : fluid_vertices(g, floor_side)) {
    const std::uint32_t y = unpack(v.packed).y;
    EXPECT_EQ(drop(v), y == 0 ? 0u : 47u) << y;  // the top: 48 − 1
  }
}

TEST(FluidVertices, FlowPointsFromHighToLowFluid) {
  struct Case {
    const char* name;
    std::vector<std::pair<BlockPos, std::uint32_t>> fluid;  // block, amount
    Quad top;                                               // a fluid quad's top
    std::uint32_t x, z;                                     // the vertex looked at
    int flow_x, flow_z;
  };
  const auto top_at = [](std::uint8_t x, std::uint8_t z) {
    Quad q = quad(1, 1, 14, 3, 3);
    q.u_start = x;
    q.v_start = z;
    return q;
  };
  const std::vector<Case> cases{
      // Blocks 4 (48) and 6 (24) on either side of a vertex on the skirt block 5:
      // (48 − 24) · 127 / 32 = 95.25, truncated.
      {"between 48 and 24", {{{4, 4, 4}, 27}, {{6, 4, 4}, 14}}, top_at(15, 12), 15, 12, 95, 0},
      {"between two skirts", {{{4, 4, 4}, 27}, {{6, 4, 4}, 14}}, top_at(15, 12), 18, 12, 0, 0},
      // 48 west and nothing east: 190, clamped.
      {"48 west, 0 east", {{{4, 4, 4}, 27}}, top_at(15, 12), 15, 12, 127, 0},
      {"48 north, 0 south", {{{4, 4, 4}, 27}}, top_at(12, 15), 12, 15, 0, 127},
      {"low to high is negative", {{{6, 4, 4}, 27}}, top_at(15, 12), 15, 12, -127, 0},
  };
  for (const Case& c : cases) {
    MesherFixture f;
    for (const auto& [block, amount] : c.fluid) f.fluid(block, 1, amount);
    const SubNodeGrid g = f.grid();
    bool seen = false;
    for (const FluidVertex& v : fluid_vertices(g, c.top)) {
      const Unpacked u = unpack(v.packed);
      if (u.x != c.x || u.z != c.z) continue;
      seen = true;
      EXPECT_EQ(flow_x(v), c.flow_x) << c.name;
      EXPECT_EQ(flow_z(v), c.flow_z) << c.name;
    }
    EXPECT_TRUE(seen) << c.name;
  }
}

TEST(WholeChunks, KnownChunksMeshToKnownCounts) {
  {
    // A floor one block thick under even light: six quads.
    MesherFixture f;
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t x = 0; x < 16; ++x) f.block({x, 0, z}, t::kStone);
    }
    f.light_around({}, 0xF000);
    const Mesh m = f.mesh(f.grid());
    EXPECT_EQ(m.opaque.size(), 6u);
    EXPECT_EQ(t::quad_count(m), 6u);
    EXPECT_EQ(Mesh::buffers_of(m.opaque).size(), 24u);
    EXPECT_EQ(quad_indices(m.opaque.size()).size(), 36u);
    EXPECT_EQ(t::face_area(m.opaque), 2 * 48u * 48u + 4 * 48u * 3u);
  }
  {
    // A lone cell: six unit quads.
    MesherFixture f;
    f.cell(20, 21, 22, t::kStone);
    const Mesh m = f.mesh(f.grid());
    ASSERT_EQ(m.opaque.size(), 6u);
    for (const Quad& q : m.opaque) {
      EXPECT_EQ(q.u_size * q.v_size, 1);
      EXPECT_EQ(q.occlusion, (std::array<std::uint8_t, 4>{3, 3, 3, 3}));
    }
  }
  {
    // A 3D chequer of cells: every face of every filled cell, none merged.
    MesherFixture f;
    f.at({}) = t::chequer({});
    const Mesh m = f.mesh(f.grid());
    EXPECT_EQ(m.opaque.size(), 331776u);
    EXPECT_EQ(t::face_area(m.opaque), 331776u);
  }
}

TEST(WholeChunks, AKeptScratchKeysTheSurfaceOfItsOwnGrid) {
  // Two pools filling block layer y = 5, one with a shallow block in the middle, one even.
  // The first one's job is dropped after the up faces, the last fluid faces keyed in that
  // layer; the second chunk's down faces, the first it keys, lie in the same layer and
  // merge into one quad only with its own keys.
  const auto pool = [](std::uint32_t middle) {
    auto f = std::make_unique<MesherFixture>();
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t x = 0; x < 16; ++x) f->fluid({x, 5, z}, 1, x == 8 && z == 8 ? middle : 27);
    }
    return f;
  };
  const auto shallow = pool(13), even = pool(27);
  const SubNodeGrid first = shallow->grid(), second = even->grid();
  Scratch half = Scratch::new_(first);
  const world::ChunkLight first_light(shallow->store, {});
  for (int face = 0; face < 4; ++face) {
    cull_face(first, face / 2, (face & 1) != 0, half);
    for (std::int32_t slice = 0; slice < kCells; ++slice) {
      shade_slice(first, first_light, half, face / 2, (face & 1) != 0, slice);
    }
  }
  const world::ChunkLight light(even->store, {});
  const Mesh fresh = mesh_chunk(second, light);
  const Mesh kept = mesh_chunk(second, light, half);
  EXPECT_EQ(kept.fluid, fresh.fluid);
  EXPECT_EQ(fresh.fluid.size(), 2 * 4u);  // the pool's top and bottom
}

TEST(WholeChunks, SpritesTakeTheLightOfTheirLowestBlockAndListsCarryOver) {
  MesherFixture f;
  f.cell(7, 3, 9, t::kGrass);
  f.cell(7, 4, 9, t::kGrass);
  f.block({0, 0, 0}, t::kLantern);
  orrvik_core::light::LightLayer light;
  light.set(2, 1, 3, 0x4321);
  f.store.set_light({}, light);
  const Mesh m = f.mesh(f.grid());
  EXPECT_EQ(m.sprites, (std::vector<MeshSprite>{{t::kGrass, 0x4321, 7, 3, 9, 2, 0}}));
  EXPECT_EQ(m.models, (std::vector<ModelInstance>{{t::kLantern, 0, 0, 0}}));
  EXPECT_TRUE(m.opaque.empty());
}

TEST(WholeChunks, RandomChunksCoverExactlyTheVisibleFaces) {
  // Two materials in random cells with random water: the quads must cover every face that a
  // cell-by-cell count finds, and every vertex must stay on the chunk's lattice.
  std::mt19937 random(66);
  for (int round = 0; round < 6; ++round) {
    MesherFixture f;
    orrvik_core::Chunk& chunk = f.at({});
    std::bernoulli_distribution filled(round % 2 == 0 ? 0.3 : 0.7);
    for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; b += 1 + random() % 3) {
      orrvik_core::CellMaterials cells{};
      for (auto& c : cells) c = filled(random) ? (random() % 2 == 0 ? t::kStone : t::kDirt) : 0;
      chunk.set_block_local(
          orrvik_core::BlockPos::from_local_index(b),
          orrvik_core::BlockValue(orrvik_core::BlockValue::Mixed{cells}).canonical());
    }
    for (int i = 0; i < 40; ++i) {
      f.fluid({static_cast<std::int32_t>(random() % 16), static_cast<std::int32_t>(random() % 16),
               static_cast<std::int32_t>(random() % 16)},
              1, 1 + random() % 27);
    }
    orrvik_core::light::LightLayer light;
    for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; ++b) {
      light.set_at(b, static_cast<std::uint16_t>(random()));
    }
    f.store.set_light({}, light);
    const SubNodeGrid g = f.grid();
    const Mesh m = f.mesh(g);

    // Opaque faces: a terrain cell beside a cell that is not terrain (border: air).
    const auto terrain = [&](int x, int y, int z) {
      if (x < 0 || y < 0 || z < 0 || x > 47 || y > 47 || z > 47) return false;
      return g.cell(x, y, z) != 0 && !g.fluid_cells->test(x, y, z);
    };
    std::size_t faces = 0;
    for (int z = 0; z < 48; ++z) {
      for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
          if (!terrain(x, y, z)) continue;
          faces += !terrain(x - 1, y, z) + !terrain(x + 1, y, z) + !terrain(x, y - 1, z) +
                   !terrain(x, y + 1, z) + !terrain(x, y, z - 1) + !terrain(x, y, z + 1);
        }
      }
    }
    EXPECT_EQ(t::face_area(m.opaque), faces) << round;
    // The job's memo of corner light, kept across slices by its stamps, changes no answer: a
    // fresh memo for every slice gives the same quads.
    {
      Scratch scratch = Scratch::new_(g);
      std::vector<Quad> fresh;
      const world::ChunkLight light(f.store, {});
      for (int face = 0; face < 6; ++face) {
        cull_face(g, face / 2, (face & 1) != 0, scratch);
        for (std::int32_t slice = 0; slice < 48; ++slice) {
          shade_and_merge(g, light, std::span(scratch.opaque_faces).subspan(slice * 48u, 48),
                          scratch.shades, face / 2, (face & 1) != 0, slice, nullptr, fresh);
        }
      }
      EXPECT_EQ(fresh, m.opaque) << round;
    }
    for (const Quad& q : m.opaque) {
      ASSERT_LE(q.u_start + q.u_size, 48);
      ASSERT_LE(q.v_start + q.v_size, 48);
      ASSERT_GE(q.u_size, 1);
      ASSERT_GE(q.v_size, 1);
    }
    ASSERT_FALSE(m.fluid.empty());
    for (const FluidVertex& v : m.fluid) {
      const Unpacked u = unpack(v.packed);
      ASSERT_LE(std::max({u.x, u.y, u.z}), 48u);
      ASSERT_LE(drop(v), 48u);
      ASSERT_GE(flow_x(v), -127);
      ASSERT_GE(flow_z(v), -127);
      ASSERT_EQ(u.top, 0u);
    }
  }
}

}  // namespace
}  // namespace client::mesher
