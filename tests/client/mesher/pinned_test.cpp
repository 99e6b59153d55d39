// The mesher's whole output pinned bit for bit: every grid word, quad, fluid vertex, sprite
// and instance of a set of chunks (the generated terrain and seeded random chunks with every
// drawing class, fluid, light and neighbour kind) hashed together. The hash was taken before
// the stages were made faster and must not move when they are made faster again; the other
// mesher tests say why each value is right.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "client/mesher/shade.h"
#include "tests/client/mesher/mesher_fixture.h"
#include "tests/client/mesher/terrain.h"

namespace client::mesher {
namespace {

using fixture::MesherFixture;
using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
namespace t = fixture;

/// A running hash of every value fed in, one word at a time (FNV-1a's prime, with the high
/// bits folded back so that every input bit reaches the low ones).
struct Hash {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Opaque, see-through and cutout quads, fluid vertices, sprites, models and listed blocks
  // of the meshes hashed: the set must hold some of each for the pin to guard them.
  std::array<std::size_t, 7> seen{};

  template <class T>
  void add(T value) {
    h = (h ^ static_cast<std::uint64_t>(value)) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  template <class T, class Allocator>
  void add_all(const std::vector<T, Allocator>& values) {
    add(values.size());
    for (const T v : values) add(v);
  }
  void add(const std::optional<Triple>& triple) {
    add(triple.has_value());
    if (triple) add_all(triple->words);
  }
  void add(const Quad& q) {
    for (std::size_t k = 0; k < 4; ++k) {
      add(q.light[k]);
      add(q.fine[k]);
      add(q.occlusion[k]);
    }
    for (const std::uint32_t v :
         {std::uint32_t{q.material}, std::uint32_t{q.axis}, std::uint32_t{q.slice},
          std::uint32_t{q.u_start}, std::uint32_t{q.v_start}, std::uint32_t{q.u_size},
          std::uint32_t{q.v_size}, std::uint32_t{q.positive}}) {
      add(v);
    }
  }
  void add(const std::vector<Quad>& quads) {
    add(quads.size());
    for (const Quad& q : quads) add(q);
    // The vertices the renderer uploads, marks included.
    for (const ChunkVertex& v : Mesh::buffers_of(quads)) {
      add(v.packed);
      add(v.material);
    }
  }
  void add(const std::vector<ModelInstance>& list) {
    add(list.size());
    for (const ModelInstance& m : list) {
      add(m.material);
      add(m.x);
      add(m.y);
      add(m.z);
    }
  }
  void add(const SubNodeGrid& g) {
    add_all(g.cells);
    add_all(g.occupancy.words);
    for (const auto* triple : {&g.fluid_cells, &g.see_through_cells, &g.cutout_cells,
                               &g.billboard_cells, &g.modelled_cells}) {
      add(*triple);
    }
    add(g.sprites.size());
    for (const Sprite& s : g.sprites) {
      for (const std::uint32_t v :
           {std::uint32_t{s.material}, std::uint32_t{s.x}, std::uint32_t{s.y}, std::uint32_t{s.z},
            std::uint32_t{s.height}, std::uint32_t{s.flags}}) {
        add(v);
      }
    }
    add(g.models);
    add(g.listed_blocks);
    for (const auto* window : {&g.fluid_levels, &g.blocked}) {
      add(window->has_value());
      if (*window) add_all(**window);
    }
  }
  void add(const Mesh& m) {
    for (std::size_t k = 0; const std::size_t n :
                            {m.opaque.size(), m.see_through.size(), m.cutout.size(), m.fluid.size(),
                             m.sprites.size(), m.models.size(), m.listed_blocks.size()}) {
      seen[k++] += n;
    }
    add(m.opaque);
    add(m.see_through);
    add(m.cutout);
    add(m.fluid.size());
    for (const FluidVertex& v : m.fluid) {
      add(v.packed);
      add(v.material);
      add(v.surface);
    }
    add(m.sprites.size());
    for (const MeshSprite& s : m.sprites) {
      for (const std::uint32_t v : {std::uint32_t{s.material}, std::uint32_t{s.light},
                                    std::uint32_t{s.x}, std::uint32_t{s.y}, std::uint32_t{s.z},
                                    std::uint32_t{s.height}, std::uint32_t{s.flags}}) {
        add(v);
      }
    }
    add(m.models);
    add(m.listed_blocks);
  }
  std::uint64_t value() const { return h; }
};

/// Seeded random content for the chunk at `pos`: ground of whole blocks up to a random
/// height per column, then scattered whole, partial and mixed blocks of every class.
void scatter(MesherFixture& f, ChunkPos pos, std::mt19937& random, double density) {
  constexpr MaterialId kKinds[] = {t::kStone, t::kDirt, t::kGlass,   t::kLeaves,
                                   t::kGrass, t::kFern, t::kLantern, t::kTorch};
  const auto any_material = [&] { return kKinds[random() % std::size(kKinds)]; };
  orrvik_core::Chunk& chunk = f.at(pos);
  std::bernoulli_distribution placed(density);
  const std::int32_t base = static_cast<std::int32_t>(random() % 8);
  for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; ++b) {
    const BlockPos at = BlockPos::from_local_index(b);
    const std::int32_t ground = base + (at.x * 5 + at.z * 3) % 4;
    orrvik_core::BlockValue value = orrvik_core::BlockValue::Full{0};
    if (at.y < ground) {
      value = orrvik_core::BlockValue::Full{at.y + 1 == ground ? t::kDirt : t::kStone};
    } else if (placed(random)) {
      switch (random() % 3) {
        case 0:
          value = orrvik_core::BlockValue::Full{any_material()};
          break;
        case 1:
          value = orrvik_core::BlockValue::Partial{any_material(),
                                                   static_cast<std::uint32_t>(random())};
          break;
        default: {
          orrvik_core::CellMaterials cells{};
          for (auto& c : cells) c = random() % 2 == 0 ? any_material() : 0;
          value = orrvik_core::BlockValue(orrvik_core::BlockValue::Mixed{cells}).canonical();
        }
      }
    } else {
      continue;
    }
    chunk.set_block_local(at, value.canonical());
  }
}

/// Water, lava and a fluid without a material in random blocks of the chunk at `pos`.
void flood(MesherFixture& f, ChunkPos pos, std::mt19937& random, int blocks) {
  for (int i = 0; i < blocks; ++i) {
    const BlockPos local{static_cast<std::int32_t>(random() % 16),
                         static_cast<std::int32_t>(random() % 16),
                         static_cast<std::int32_t>(random() % 16)};
    // One draw a statement: the order of a call's arguments is the compiler's choice.
    const auto id = static_cast<orrvik_core::fluid::FluidId>(1 + random() % 3);
    const std::uint32_t amount = 1 + random() % 27;
    f.fluid({pos.x * 16 + local.x, pos.y * 16 + local.y, pos.z * 16 + local.z}, id, amount);
  }
}

/// No layer, one word, or a word per block (mostly sun, some block light).
void light(MesherFixture& f, ChunkPos pos, std::mt19937& random) {
  switch (random() % 3) {
    case 0:
      return;
    case 1:
      f.store.set_light(pos, orrvik_core::light::LightLayer{orrvik_core::light::LightLayer::Uniform{
                                 static_cast<std::uint16_t>(random())}});
      return;
    default: {
      orrvik_core::light::LightLayer layer;
      for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; ++b) {
        const std::uint16_t sun = static_cast<std::uint16_t>(8 + random() % 8);
        layer.set_at(
            b, static_cast<std::uint16_t>(sun << 12 | (random() % 4 == 0 ? random() & 0x0FFF : 0)));
      }
      f.store.set_light(pos, std::move(layer));
    }
  }
}

/// Round `round` of the random chunks: the chunk at the origin, its face neighbours (a chunk
/// of its own, some wet, a summary, or nothing) and the light of the 27 around it.
void random_round(MesherFixture& f, std::mt19937& random, int round) {
  scatter(f, {}, random, round % 2 == 0 ? 0.15 : 0.5);
  if (round % 4 != 3) flood(f, {}, random, 60);
  for (const ChunkPos& o : world::kFaceOffsets) {
    switch (random() % 3) {
      case 0:
        scatter(f, o, random, 0.3);
        if (random() % 2 == 0) flood(f, o, random, 200);
        break;
      case 1:
        f.store.set_summary(o, *orrvik_core::lod::Summary::from_parts(5, {t::kStone}));
        break;
      default:
        break;
    }
  }
  for (std::int32_t dz = -1; dz <= 1; ++dz) {
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      for (std::int32_t dx = -1; dx <= 1; ++dx) light(f, {dx, dy, dz}, random);
    }
  }
}

TEST(PinnedOutput, TheMesherGivesTheSameBitsAsBefore) {
  Hash hash;
  {
    const terrain::Terrain land;
    for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}, ChunkPos{0, 0, -1}}) {
      const SubNodeGrid g = land.grid(pos);
      hash.add(g);
      hash.add(mesh_chunk(g, world::ChunkLight(land.store, pos)));
    }
  }
  std::mt19937 random(6601);
  for (int round = 0; round < 8; ++round) {
    MesherFixture f;
    random_round(f, random, round);
    const SubNodeGrid g = f.grid();
    hash.add(g);
    hash.add(f.mesh(g));
  }
  for (const std::size_t n : hash.seen) EXPECT_GT(n, 0u);
  EXPECT_EQ(hash.value(), 14541661098039595763ull);
}

/// The hash of one mesh alone.
std::uint64_t digest(const Mesh& mesh) {
  Hash hash;
  hash.add(mesh);
  return hash.value();
}

// A scratch kept from job to job (as the meshing driver keeps it) gives every chunk the mesh
// a fresh one gives: chunks of the pinned set one after another through the same memory,
// wet after wet, dry after wet and wet after dry, dense after sparse and sparse after dense,
// and once after a job left half done (masks still holding faces of slices not yet shaded).
TEST(PinnedOutput, AScratchKeptBetweenJobsGivesTheFreshMeshes) {
  Scratch spent;
  std::size_t compared = 0;
  const auto same = [&](const SubNodeGrid& g, const world::ChunkLight& light, const char* what) {
    const std::uint64_t fresh = digest(mesh_chunk(g, light));
    EXPECT_EQ(digest(mesh_chunk(g, light, spent)), fresh) << what;
    ++compared;
  };
  std::vector<bool> wet;
  {
    const terrain::Terrain land;
    for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}, ChunkPos{0, 0, -1}}) {
      same(land.grid(pos), world::ChunkLight(land.store, pos), "terrain");
    }
  }
  std::mt19937 random(6601);
  for (int round = 0; round < 8; ++round) {
    MesherFixture f;
    random_round(f, random, round);
    const SubNodeGrid g = f.grid();
    wet.push_back(g.fluid_cells.has_value());
    same(g, world::ChunkLight(f.store, {}), "random round");
    if (round == 5) {
      // A dense chunk's job dropped in its third face direction, half its slices shaded;
      // then the next chunk in that memory.
      Scratch half = Scratch::new_(g, std::move(spent));
      const world::ChunkLight light(f.store, {});
      for (int face = 0; face < 3; ++face) {
        cull_face(g, face / 2, (face & 1) != 0, half);
        const std::int32_t slices = face == 2 ? 24 : kCells;
        for (std::int32_t slice = 0; slice < slices; ++slice) {
          shade_slice(g, light, half, face / 2, (face & 1) != 0, slice);
        }
      }
      spent = std::move(half);
    }
  }
  EXPECT_EQ(compared, 11u);
  // The set holds both turns: dry after wet and wet after dry.
  EXPECT_NE(std::ranges::find(wet, false), wet.end());
  EXPECT_NE(std::ranges::find(wet, true), wet.end());
}

// The grid leaves its cells unset until it writes them: built over cells set to a material
// no chunk holds and over cells set to air, each chunk of the pinned set (terrain and random,
// wet and dry, whole, partial and mixed blocks) gives the same cells as the plain build, so
// no cell was left as it was found.
TEST(PinnedOutput, TheGridWritesEveryCell) {
  constexpr MaterialId kUnwritten = 0xFFFF;
  const auto check = [](const world::ChunkStore& store, ChunkPos pos, const Sight& sight) {
    const orrvik_core::Chunk& chunk = *store.chunk(pos);
    const world::ChunkFluid fluid(store, pos);
    const Neighbours around = store.neighbours(pos);
    const SubNodeGrid plain = SubNodeGrid::from_chunk_with_fluid(chunk, around, fluid, sight);
    for (const MaterialId before : {kUnwritten, MaterialId{0}}) {
      const SubNodeGrid g = SubNodeGrid::from_chunk_prefilled(chunk, around, fluid, sight, before);
      ASSERT_EQ(g.cells.size(), kGridCells);
      std::size_t differ = 0;
      for (std::size_t i = 0; i < kGridCells; ++i) differ += g.cells[i] != plain.cells[i] ? 1 : 0;
      EXPECT_EQ(differ, 0u) << "chunk " << pos.x << ", " << pos.y << ", " << pos.z
                            << " over cells of " << before;
    }
  };
  {
    const terrain::Terrain land;
    for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}, ChunkPos{0, 0, -1}}) {
      check(land.store, pos, land.sight);
    }
  }
  std::mt19937 random(6601);
  for (int round = 0; round < 8; ++round) {
    MesherFixture f;
    random_round(f, random, round);
    check(f.store, {}, f.sight);
  }
}

}  // namespace
}  // namespace client::mesher
