// The reference terrain mod of examples/mods: a fixed set of chunks (sky, surface, shore,
// sea, snow, caves) whose bytes are pinned by hash, the same on two VMs and in every build,
// and what those chunks must hold whatever the hashes say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/world/chunk.h"
#include "tests/core/support/reference_terrain.h"
#include "tests/core/support/terrain.h"

namespace orrvik_core::script {
namespace {

constexpr std::uint64_t kSeed = 20261214;

struct Pinned {
  const char* what;
  ChunkPos pos;
  std::uint64_t hash;  // FNV-1a 64 of the chunk's stored parts and fluid words
};

// Taken from a first run and checked since, in the optimised GCC build and the clang
// Debug build alike; the engine's speed-ups must leave them as they are.
constexpr Pinned kPinned[] = {
    {"sky", {0, 9, 0}, 0x07efe103deeb03ccull},
    {"grass and trees", {0, 4, 0}, 0x0e8a736e8fd926f1ull},
    {"trees west and north", {-9, 5, -6}, 0x84020667654c8594ull},
    {"shore", {0, 3, 6}, 0xdde8c6a9e0c7edf4ull},
    {"open sea", {-3, 3, 9}, 0x9bf0da2be137cbccull},
    {"flooded caves under the sea", {0, 1, 6}, 0x9294d8188292a982ull},
    {"snow on the peaks", {3, 6, 0}, 0x54368607850356e4ull},
    {"peak tops", {3, 7, 0}, 0x75c40acf67b947bbull},
    {"caves", {3, -2, 0}, 0xee4608c3bdedd566ull},
    {"deep caves", {-12, -6, 3}, 0x65da54f8dabde98dull},
};

/// The materials of a chunk's cells, each counted once per cell.
std::map<MaterialId, std::uint32_t> cell_counts(const Chunk& chunk) {
  std::map<MaterialId, std::uint32_t> counts;
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    for (const MaterialId m : chunk.block_cells(BlockPos::from_local_index(i))) ++counts[m];
  }
  return counts;
}

class ReferenceTerrain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vm_ = ::orrvik_core::testing::reference_terrain_vm().release(); }
  static void TearDownTestSuite() {
    delete vm_;
    vm_ = nullptr;
  }
  static vm::GeneratedChunk make(LuaVm& vm, ChunkPos pos) {
    auto made = vm.generate_chunk("overworld", kSeed, pos, 0);
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : vm::GeneratedChunk{Chunk::filled(pos, 0xFFFF), {}};
  }
  static MaterialId id(const char* block) { return vm_->block_ids().at(block); }

  static LuaVm* vm_;
};
LuaVm* ReferenceTerrain::vm_ = nullptr;

TEST_F(ReferenceTerrain, PinnedChunksMatchOnTwoVmsInAnyOrder) {
  auto second = ::orrvik_core::testing::reference_terrain_vm();
  for (const Pinned& p : kPinned) {
    const auto a = make(*vm_, p.pos);
    EXPECT_EQ(::orrvik_core::testing::fnv1a(::orrvik_core::testing::chunk_bytes(a.chunk, a.fluid)), p.hash) << p.what;
  }
  // The second VM makes them in the opposite order, after chunks of its own.
  make(*second, {5, 4, 5});
  for (auto it = std::rbegin(kPinned); it != std::rend(kPinned); ++it) {
    const auto b = make(*second, it->pos);
    const auto a = make(*vm_, it->pos);
    EXPECT_EQ(::orrvik_core::testing::chunk_bytes(b.chunk, b.fluid), ::orrvik_core::testing::chunk_bytes(a.chunk, a.fluid))
        << it->what;
  }
  EXPECT_TRUE(vm_->faulted_mods().empty());
  EXPECT_TRUE(second->faulted_mods().empty());
}

TEST_F(ReferenceTerrain, ChunksHoldWhatTheirPlaceCallsFor) {
  const MaterialId stone = id("terrain:stone");
  const MaterialId grass = id("terrain:grass");
  const MaterialId sand = id("terrain:sand");
  const MaterialId snow = id("terrain:snow");
  const MaterialId log = id("terrain:log");
  const MaterialId leaves = id("terrain:leaves");

  const auto sky = make(*vm_, {0, 9, 0});
  EXPECT_EQ(cell_counts(sky.chunk), (std::map<MaterialId, std::uint32_t>{{0, 4096 * 27}}));
  EXPECT_TRUE(sky.fluid.is_dry());

  const auto land = make(*vm_, {0, 4, 0});
  const auto on_land = cell_counts(land.chunk);
  for (const MaterialId m : {stone, grass, log, leaves}) EXPECT_GT(on_land.count(m), 0u) << m;
  EXPECT_EQ(on_land.count(sand), 0u);  // sand lies at the shore, up to 63
  EXPECT_TRUE(land.fluid.is_dry());

  // The sea stands to 61 over the low columns: every wet block lies below 62 and holds
  // water (fluid 1) in exactly the cells the ground leaves free, and the sea's surface row
  // is wet wherever it is open.
  const auto shore = make(*vm_, {0, 3, 6});
  ASSERT_NE(shore.fluid.wet(), nullptr);
  EXPECT_GT(cell_counts(shore.chunk).count(sand), 0u);
  std::uint32_t open_surface = 0;
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const BlockPos local = BlockPos::from_local_index(i);
    const auto cells = shore.chunk.block_cells(local);
    const auto free = static_cast<fluid::Fluid>(std::count(cells.begin(), cells.end(), 0));
    const fluid::Fluid word = shore.fluid.wet()->words[i];
    if (word == 0) continue;
    EXPECT_LT(48 + local.y, 62) << i;
    EXPECT_EQ(word, 32 + free) << i;
    open_surface += 48 + local.y == 61 && free == 27;
  }
  EXPECT_GT(open_surface, 100u);

  EXPECT_GT(cell_counts(make(*vm_, {3, 6, 0}).chunk).count(snow), 0u);
  const auto caves = cell_counts(make(*vm_, {3, -2, 0}).chunk);
  EXPECT_GT(caves.at(0), 0u);
  EXPECT_GT(caves.at(stone), caves.at(0));
}

TEST_F(ReferenceTerrain, TintAndFogFollowThePlace) {
  const auto deep = vm_->chunk_fog("overworld", kSeed, {0, -3, 0});
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep, (proto::ChunkFog{{63, 76, 102}, 28, 32, std::nullopt}));
  const auto open = vm_->chunk_fog("overworld", kSeed, {0, 4, 0});
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, std::nullopt);
  const auto tint = vm_->chunk_tint("overworld", kSeed, {0, 4, 0});
  ASSERT_TRUE(tint);
  EXPECT_EQ((*tint)[1], 128);  // green is left as drawn; red and blue follow the climate
  EXPECT_TRUE(vm_->faulted_mods().empty());
}

}  // namespace
}  // namespace orrvik_core::script
