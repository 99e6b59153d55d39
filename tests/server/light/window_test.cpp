// Lighting chunks as they load, through the window of resolved chunks, against the same
// operations run block by block through the plain neighbourhood (`Lit`), on a terrain
// region with lamps, glass, smoky glass, partial and mixed blocks and glowing, light-eating
// fluid, loaded in an order that also roofs over lit chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "server/light/window.h"
#include "tests/server/light/light_fixture.h"

namespace orrvik_server::light {
namespace {

namespace propagate = orrvik_core::light::propagate;
using orrvik_core::fluid::layer::FluidLayer;
using testing::BlockValue;
using testing::kBlueLamp;
using testing::kGlass;
using testing::kGreenLamp;
using testing::kRedLamp;
using testing::kSmoky;
using testing::LightTest;

/// Fluid 1 glows as a green lamp; fluid 2 takes 2 levels.
class Pond final : public Glowing {
 public:
  const FluidLayer* layer(const ChunkPos& chunk) const override {
    const auto found = layers.find(chunk);
    return found == layers.end() ? nullptr : &found->second;
  }
  std::optional<MaterialId> material(std::uint8_t fluid) const override {
    if (fluid == 1) return kGreenLamp;
    return std::nullopt;
  }
  std::uint8_t falloff(std::uint8_t fluid) const override { return fluid == 2 ? 2 : 0; }
  bool any_falloff() const override { return true; }

  std::map<ChunkPos, FluidLayer> layers;
};

constexpr std::uint8_t kTopFace = 3;
constexpr std::uint8_t kBottomFace = 2;

/// Lighting a loaded chunk exactly as the engine did before the window: every read and
/// write through `Lit`, the queue worked first in, first out.
void roof_reference(Lighting& l, const world::World& world, const ChunkPos& c, Touched& touched,
                    const Glowing& glowing) {
  const ChunkPos b{c.x, c.y - 1, c.z};
  if (l.layers.empty() || !l.layers.contains(b)) return;
  Lit lit(l, touched, glowing, world.find_space("overworld"), b);
  propagate::Queue queue;
  const BlockPos origin = c.first_block();
  const bool c_resident = lit.is_resident(c);
  const bool b_resident = lit.is_resident(b);
  for (std::int32_t dz = 0; dz < 16; ++dz) {
    for (std::int32_t dx = 0; dx < 16; ++dx) {
      const BlockPos r{origin.x + dx, origin.y - 1, origin.z + dz};
      const BlockPos a{origin.x + dx, origin.y, origin.z + dz};
      const Light lr = lit.light(r);
      if (propagate::channel_level(lr, propagate::kSun) < 15) continue;
      if (!c_resident) {
        if (b_resident && lit.lets_through(r, kTopFace)) continue;
      } else if (lit.lets_through(a, kBottomFace) && b_resident && lit.lets_through(r, kTopFace) &&
                 propagate::channel_level(lit.light(a), propagate::kSun) == 15 &&
                 lit.falloff(r) == 0) {
        continue;
      }
      if (propagate::channel_level(lit.emission(r), propagate::kSun) == 15) continue;
      lit.set_light(r, propagate::with_channel(lr, propagate::kSun, 0));
      propagate::remove(lit, r, propagate::kSun, 15, queue);
      queue.push_back(a);
      for (unsigned i = 0; i < 6; ++i) {
        const BlockPos n = propagate::neighbour(r, i);
        if (lit.lets_through(n, i ^ 1u)) queue.push_back(n);
      }
    }
  }
  std::erase_if(queue, [&](const BlockPos& p) { return lit.light(p) == 0; });
  propagate::flood(lit, queue);
}

Touched load_reference(Lighting& l, const world::World& world, const ChunkPos& c,
                       const Glowing& glowing) {
  l.layers.try_emplace(c, LightLayer(LightLayer::Uniform{0}));
  Touched touched{c};
  const Chunk* chunk = world.resident("overworld", c);
  if (chunk != nullptr && chunk->live() == 1) {
    for (const auto& entry : chunk->palette()) {
      if (entry.count == 0) continue;
      const auto* full = std::get_if<orrvik_core::block::Full>(&entry.content.kind);
      if (full != nullptr && full->material != 0 && !l.see_through_of(full->material) &&
          l.emission_of(full->material) == 0) {
        ++l.solid_chunks;
        roof_reference(l, world, c, touched, glowing);
        l.compact(touched);
        return touched;
      }
      break;
    }
  }
  {
    Lit lit(l, touched, glowing, world.find_space("overworld"), c);
    lit.clear_in_hand();
    propagate::Queue queue;
    const BlockPos origin = c.first_block();
    for (std::int32_t dz = -1; dz <= 16; ++dz) {
      for (std::int32_t dy = -1; dy <= 16; ++dy) {
        for (std::int32_t dx = -1; dx <= 16; ++dx) {
          if (dz >= 0 && dz <= 15 && dy >= 0 && dy <= 15 && dx >= 0 && dx <= 15) continue;
          const BlockPos p{origin.x + dx, origin.y + dy, origin.z + dz};
          if (lit.light(p) != 0) queue.push_back(p);
        }
      }
    }
    const propagate::Region region{origin, {origin.x + 15, origin.y + 15, origin.z + 15}};
    if (l.any_emission) {
      for (const BlockPos& p : region.blocks()) propagate::seed_emission(lit, p, queue);
    }
    if (!lit.faces({origin.x, origin.y + 16, origin.z})) {
      for (std::int32_t z = 0; z < 16; ++z) {
        for (std::int32_t x = 0; x < 16; ++x) {
          const BlockPos p{origin.x + x, origin.y + 15, origin.z + z};
          if (!lit.lets_through(p, kTopFace)) continue;
          lit.set_light(p, propagate::with_channel(lit.light(p), propagate::kSun, 15));
          queue.push_back(p);
        }
      }
    }
    propagate::flood(lit, queue);
  }
  roof_reference(l, world, c, touched, glowing);
  l.compact(touched);
  return touched;
}

class WindowTest : public LightTest {
 protected:
  /// A terrain chunk: ground up to a height that varies by column, open above, with caves,
  /// lamps, glass and cut blocks; some chunks are one solid material or open air.
  void terrain(const ChunkPos& pos, std::mt19937& rng) {
    const int kind = static_cast<int>(rng() % 6);
    if (kind == 0) return chunk(pos, stone_);
    if (kind == 1) return chunk(pos, 0);
    chunk(pos, 0);
    const MaterialId lamps[] = {kRedLamp, kBlueLamp, kGreenLamp};
    const BlockPos origin = pos.first_block();
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t x = 0; x < 16; ++x) {
        const std::int32_t ground = origin.y + 4 + static_cast<std::int32_t>((x * 3 + z * 5) % 20);
        for (std::int32_t y = 0; y < 16; ++y) {
          const BlockPos p{origin.x + x, origin.y + y, origin.z + z};
          const std::uint32_t roll = rng() % 1000;
          if (p.y > ground) {
            if (roll < 6) put(p, BlockValue::Full{kGlass});
            if (roll >= 6 && roll < 9) put(p, BlockValue::Full{lamps[roll % 3]});
            continue;
          }
          if (roll < 120) continue;  // cave
          if (roll < 140) {
            put(p, BlockValue::Full{kSmoky});
          } else if (roll < 150) {
            put(p, BlockValue::Full{lamps[roll % 3]});
          } else if (roll < 190) {
            put(p, BlockValue::Partial{stone_, static_cast<std::uint32_t>(rng() & 0x7FFFFFF)});
          } else if (roll < 215) {
            orrvik_core::CellMaterials cells{};
            for (auto& cell : cells) {
              const std::uint32_t pick = rng() % 4;
              cell = pick == 0 ? 0 : pick == 1 ? kRedLamp : pick == 2 ? kGlass : stone_;
            }
            put(p, BlockValue::Mixed{cells});
          } else {
            put(p, BlockValue::Full{stone_});
          }
        }
      }
    }
    if (kind == 2) {
      FluidLayer fluid;
      for (std::uint32_t i = 0; i < 300; ++i) {
        const std::uint32_t at = rng() % orrvik_core::kChunkBlocks;
        const BlockPos local = BlockPos::from_local_index(at);
        (void)fluid.set(static_cast<std::uint32_t>(local.x), static_cast<std::uint32_t>(local.y),
                        static_cast<std::uint32_t>(local.z),
                        orrvik_core::fluid::make_word(1 + rng() % 2, 1 + rng() % 27));
      }
      pond_.layers[pos] = std::move(fluid);
    }
  }

  Pond pond_;
};

// The flood's shortcut through the words against raising level by level: for a third of all
// source words, the falloffs of no loss, one level, several and all, and both kinds of face (down,
// where full sun stays whole, and any other), what arrives, whether a neighbour already
// holds it and what the neighbour is raised to.
// Every slot width, with the palette full and with fewer entries than the width allows,
// so that each packed position (the tail the vector loop leaves included) is read.
TEST(GatherBytes, ReadsEachBlocksSlotAtEveryWidth) {
  std::mt19937 random(7);
  for (std::uint8_t bits = 0; bits <= 10; ++bits) {
    const std::size_t full = std::size_t{1} << bits;
    for (const std::size_t entries : {full, std::max<std::size_t>(1, full / 2 + 1)}) {
      std::vector<std::uint8_t> table(entries);
      for (auto& t : table) t = static_cast<std::uint8_t>(random() | 1u);
      std::vector<std::uint16_t> values(orrvik_core::kChunkBlocks);
      for (auto& v : values) v = static_cast<std::uint16_t>(random() % entries);
      values.back() = static_cast<std::uint16_t>(entries - 1);
      const auto slots = orrvik_core::BitArray::packed(values, bits);
      std::array<std::uint8_t, orrvik_core::kChunkBlocks> out{};
      gather_bytes(slots, table, out);
      for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], table[values[i]])
            << "width " << int(bits) << ", " << entries << " entries, block " << i;
      }
    }
  }
}

TEST(Arriving, AgreesWithRaisingLevelByLevel) {
  std::mt19937 rng(5);
  for (std::uint32_t word = 0; word <= 0xFFFF; word += 3) {
    const auto source = static_cast<Light>(word);
    const Arriving arriving(source);
    for (const std::uint8_t falloff : {0, 1, 2, 7, 15}) {
      for (const unsigned direction : {propagate::kDown, 3u}) {
        const Light in = arriving.through(direction, falloff);
        ASSERT_EQ(in, propagate::detail::raised(0, source, direction, falloff)) << word;
        for (const Light before : {source, static_cast<Light>(rng()), Light{0xF000}}) {
          const Light raised = propagate::detail::raised(before, source, direction, falloff);
          ASSERT_EQ(Arriving::covers(before, in), raised == before) << word << " " << before;
          ASSERT_EQ(Arriving::onto(before, in), raised) << word << " " << before;
        }
      }
    }
  }
}

TEST_F(WindowTest, ChunksLoadLitAsThroughThePlainNeighbourhood) {
  std::mt19937 rng(11);
  std::vector<ChunkPos> order;
  for (std::int32_t cz = -1; cz <= 2; ++cz) {
    for (std::int32_t cy = -2; cy <= 1; ++cy) {
      for (std::int32_t cx = -1; cx <= 2; ++cx) {
        terrain({cx, cy, cz}, rng);
        order.push_back({cx, cy, cz});
      }
    }
  }
  // Some columns load from the top down, others from the bottom up (roofing over lit
  // chunks), the rest in no order.
  std::shuffle(order.begin(), order.end(), rng);
  Lighting reference{testing::test_tables()};
  for (const ChunkPos& pos : order) {
    SCOPED_TRACE(::testing::PrintToString(std::vector{pos.x, pos.y, pos.z}));
    const Touched expected = load_reference(reference, world(), pos, pond_);
    const Touched got = lighting_.chunk_loaded_with_fluid("overworld", world(), pos, pond_);
    ASSERT_EQ(got, expected);
    ASSERT_EQ(lighting_.solid_chunks, reference.solid_chunks);
    ASSERT_EQ(lighting_.layers.size(), reference.layers.size());
    for (const auto& [at, want] : reference.layers) {
      const auto found = lighting_.layers.find(at);
      ASSERT_NE(found, lighting_.layers.end());
      ASSERT_TRUE(found->second == want) << at.x << " " << at.y << " " << at.z;
    }
  }
  // Reloading every chunk again, now with all its neighbours lit.
  for (const ChunkPos& pos : order) {
    const Touched expected = load_reference(reference, world(), pos, pond_);
    ASSERT_EQ(lighting_.chunk_loaded_with_fluid("overworld", world(), pos, pond_), expected);
  }
  for (const auto& [at, want] : reference.layers) {
    EXPECT_TRUE(lighting_.layers.at(at) == want) << at.x << " " << at.y << " " << at.z;
  }
}

// Chunks made resident one by one just before each is lit, as generation delivers them: a
// chunk lit before the one above it has the open sky until that one arrives and takes it
// back. Columns of open air under ground arrive from the bottom up, so the darkness runs down
// clear columns at full sun through several chunks, past those around the roofed one.
TEST_F(WindowTest, ChunksArrivingOneByOneLoadLitAsThroughThePlainNeighbourhood) {
  std::mt19937 rng(23);
  std::vector<ChunkPos> order;
  for (std::int32_t cy = -3; cy <= 1; ++cy) {
    for (std::int32_t cz = -1; cz <= 1; ++cz) {
      for (std::int32_t cx = -1; cx <= 1; ++cx) order.push_back({cx, cy, cz});
    }
  }
  // A few neighbours swapped, so that some chunks arrive after the one above them.
  for (int i = 0; i < 8; ++i) {
    const std::size_t at = rng() % (order.size() - 1);
    std::swap(order[at], order[at + 1]);
  }
  const MaterialId scattered[] = {kGlass, kSmoky, kRedLamp, kBlueLamp, kGreenLamp};
  Lighting reference{testing::test_tables()};
  for (const ChunkPos& pos : order) {
    SCOPED_TRACE(::testing::PrintToString(std::vector{pos.x, pos.y, pos.z}));
    if (pos.y < 1 && (pos.x + pos.z) % 2 == 0) {
      chunk(pos, 0);
      for (int i = 0; i < 6; ++i) {
        const BlockPos local = BlockPos::from_local_index(rng() % orrvik_core::kChunkBlocks);
        put(pos.block_at(local), BlockValue::Full{scattered[rng() % 5]});
      }
    } else {
      terrain(pos, rng);
    }
    const Touched expected = load_reference(reference, world(), pos, pond_);
    ASSERT_EQ(lighting_.chunk_loaded_with_fluid("overworld", world(), pos, pond_), expected);
    for (const auto& [at, want] : reference.layers) {
      ASSERT_TRUE(lighting_.layers.at(at) == want) << at.x << " " << at.y << " " << at.z;
    }
  }
}

// Small scenes where the flat flood leaves most of a chunk's blocks alone: open air whose
// blocks all hold the same word, beside chunks lit otherwise.
TEST_F(WindowTest, OpenAirBesideOtherwiseLitChunksLoadsLitAsThroughThePlainNeighbourhood) {
  struct Scene {
    const char* name;
    std::vector<std::pair<ChunkPos, MaterialId>> chunks;   // placed, then loaded in order
    std::vector<std::pair<BlockPos, MaterialId>> blocks;   // placed before any load
    std::vector<std::pair<BlockPos, std::uint8_t>> fluid;  // fluid ids, placed before any load
  };
  const std::vector<Scene> scenes = {
      {"open air beside air roofed over in the dark",
       {{{1, 1, 0}, stone_}, {{1, 0, 0}, 0}, {{0, 0, 0}, 0}},
       {},
       {}},
      {"open air with open air on every side and below, then roofed over",
       {{{1, 0, 0}, 0},
        {{-1, 0, 0}, 0},
        {{0, 0, 1}, 0},
        {{0, 0, -1}, 0},
        {{0, -1, 0}, 0},
        {{0, 0, 0}, 0},
        {{0, 1, 0}, stone_}},
       {},
       {}},
      {"a lamp in the dark beside open air, the air loaded last",
       {{{1, 1, 0}, stone_}, {{1, 0, 0}, 0}, {{0, 0, 0}, 0}, {{-1, 0, 0}, 0}},
       {{{20, 3, 5}, kRedLamp}, {{-3, 8, 8}, kBlueLamp}},
       {}},
      {"open air with glass and smoky glass in its columns over a lamp-lit chunk",
       {{{0, -1, 0}, 0}, {{0, 0, 0}, 0}},
       {{{3, 15, 3}, kGlass}, {{4, 12, 4}, kSmoky}, {{5, 0, 5}, stone_}, {{6, -8, 6}, kRedLamp}},
       {}},
      // Air all through, but not clear: fluid in it takes light.
      {"open air holding a light-eating pond, over open air",
       {{{0, -1, 0}, 0}, {{0, 0, 0}, 0}},
       {},
       {{{7, 9, 7}, 2}, {{7, 8, 7}, 2}, {{8, 0, 2}, 2}}},
      // The sky carried down a column clear to the chunk's floor takes the pond's glow with
      // it, and must stop at the floor, not go on at the top of the column one row of z
      // before.
      {"a glowing pond in open air, its column clear to the floor",
       {{{1, 0, 0}, 0}, {{0, 0, 0}, 0}},
       {},
       {{{2, 4, 9}, 1}}},
      // Stone lit through a few blocks only, one by one: a shaft down the side of the chunk
      // beside a dark pocket of the stone next to it, a cave under it in the chunk below and
      // a lamp at the far side. (Every chunk of a scene is resident before the first load,
      // so nothing is above it.)
      {"a shaft open to the sky down the side of stone, beside a dark pocket",
       {{{-1, 1, 0}, stone_},
        {{-1, 0, 0}, stone_},
        {{0, -1, 0}, stone_},
        {{0, 0, 0}, stone_}},
       [] {
         std::vector<std::pair<BlockPos, MaterialId>> out;
         for (std::int32_t y = 0; y < 16; ++y) out.push_back({{0, y, 5}, 0});
         for (const BlockPos at : {BlockPos{-1, 8, 5}, BlockPos{-2, 8, 5}, BlockPos{0, -1, 5},
                                   BlockPos{1, -1, 5}, BlockPos{15, 15, 15}}) {
           out.push_back({at, 0});
         }
         out.push_back({{15, 3, 10}, kRedLamp});
         return out;
       }(),
       {}},
  };
  // Each scene in a region of its own, eight chunks along x from the last.
  std::int32_t shift = 0;
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    lighting_ = Lighting{testing::test_tables()};
    Lighting reference{testing::test_tables()};
    const auto moved = [&](ChunkPos p) { return ChunkPos{p.x + shift, p.y, p.z}; };
    for (const auto& [pos, material] : scene.chunks) chunk(moved(pos), material);
    for (const auto& [at, material] : scene.blocks) {
      put({at.x + 16 * shift, at.y, at.z}, BlockValue::Full{material});
    }
    for (const auto& [unmoved, id] : scene.fluid) {
      const BlockPos at{unmoved.x + 16 * shift, unmoved.y, unmoved.z};
      const BlockPos local = at.local();
      (void)pond_.layers[at.chunk()].set(
          static_cast<std::uint32_t>(local.x), static_cast<std::uint32_t>(local.y),
          static_cast<std::uint32_t>(local.z), orrvik_core::fluid::make_word(id, 27));
    }
    for (const auto& [unmoved, material] : scene.chunks) {
      const ChunkPos pos = moved(unmoved);
      const Touched expected = load_reference(reference, world(), pos, pond_);
      ASSERT_EQ(lighting_.chunk_loaded_with_fluid("overworld", world(), pos, pond_), expected);
      for (const auto& [at, want] : reference.layers) {
        ASSERT_TRUE(lighting_.layers.at(at) == want) << at.x << " " << at.y << " " << at.z;
      }
    }
    shift += 8;
  }
}

}  // namespace
}  // namespace orrvik_server::light
