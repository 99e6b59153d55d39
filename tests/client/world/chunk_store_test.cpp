// The client's chunk store: what physics reads from it, which chunks are marked for
// meshing, and the light and fluid layers it answers from.
#include "client/world/chunk_store.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/phys/voxels.h"

namespace client::world {
namespace {

using orrvik_core::BlockPos;
using orrvik_core::Chunk;
using orrvik_core::ChunkPos;

constexpr orrvik_core::MaterialId kStone = 5;

TEST(ChunkStore, PhysicsReadsTheHeldChunksAndNotesTheMissingOnes) {
  ChunkStore store;
  store.insert({0, 0, 0}, Chunk::filled({0, 0, 0}, kStone));
  orrvik_core::phys::Voxels voxels(&store, {0, 0, 0});
  EXPECT_EQ(voxels.material(0, 0, 0), kStone);
  EXPECT_EQ(voxels.material(47, 47, 47), kStone);
  EXPECT_EQ(voxels.material(48, 0, 0), std::nullopt);  // the next chunk on x is not held
  EXPECT_TRUE(voxels.blocking(48, 0, 0));
  ASSERT_EQ(voxels.missing().size(), 1u);
  EXPECT_EQ(voxels.missing()[0], (ChunkPos{1, 0, 0}));

  EXPECT_TRUE(store.remove({0, 0, 0}));
  EXPECT_FALSE(store.remove({0, 0, 0}));
  EXPECT_EQ(store.chunk({0, 0, 0}), nullptr);
}

TEST(ChunkStore, ChangesMarkTheHeldChunkAndItsHeldNeighbours) {
  ChunkStore store;
  store.insert({0, 0, 0}, Chunk::filled({0, 0, 0}, kStone));
  store.insert({1, 1, 1}, Chunk::filled({1, 1, 1}, kStone));  // a corner neighbour
  store.insert({5, 0, 0}, Chunk::filled({5, 0, 0}, kStone));  // far away
  EXPECT_EQ(store.take_nearest_dirty({5, 0, 0}), (ChunkPos{5, 0, 0}));
  EXPECT_EQ(store.take_nearest_dirty({5, 0, 0}), (ChunkPos{1, 1, 1}));
  EXPECT_EQ(store.take_nearest_dirty({5, 0, 0}), (ChunkPos{0, 0, 0}));
  EXPECT_EQ(store.take_nearest_dirty({5, 0, 0}), std::nullopt);

  // A light layer next door re-marks both neighbours; positions not held are never marked.
  store.set_light({0, 1, 1}, {});
  EXPECT_EQ(store.dirty(), (std::set<ChunkPos>{{0, 0, 0}, {1, 1, 1}}));
  // Removing a chunk marks its neighbours and drops its own mark.
  EXPECT_TRUE(store.remove({0, 0, 0}));
  EXPECT_EQ(store.dirty(), (std::set<ChunkPos>{{1, 1, 1}}));

  store.clear();
  EXPECT_TRUE(store.dirty().empty());
  EXPECT_TRUE(store.chunks().empty());
}

TEST(ChunkStore, EditsChangeTheHeldChunkAndMarkTheChunksTheyTouch) {
  namespace edit = orrvik_core::proto::edit;
  ChunkStore store;
  for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{-1, 0, 0}, ChunkPos{0, 1, 0}}) {
    store.insert(pos, Chunk::filled(pos, kStone));
  }
  while (store.take_nearest_dirty({})) {
  }
  struct Case {
    orrvik_core::proto::Edit edit;
    std::set<ChunkPos> dirty;
  };
  const std::vector<Case> cases{
      // Inside the chunk: only it.
      {{edit::Block{{5, 5, 5}, 0}}, {{0, 0, 0}}},
      // On the low x border: the held neighbour on x too.
      {{edit::Block{{0, 5, 5}, 0}}, {{0, 0, 0}, {-1, 0, 0}}},
      // A cell in the top corner block: the chunk above, and the one on x.
      {{edit::SubNode{{0, 47, 3}, 0}}, {{0, 0, 0}, {-1, 0, 0}, {0, 1, 0}}},
      // A chunk that is not held: nothing.
      {{edit::Block{{100, 0, 0}, 0}}, {}},
  };
  for (const Case& c : cases) {
    store.apply(c.edit);
    EXPECT_EQ(store.dirty(), c.dirty);
    while (store.take_nearest_dirty({})) {
    }
  }
  orrvik_core::phys::Voxels voxels(&store, {0, 0, 0});
  EXPECT_EQ(voxels.material(15, 15, 15), 0);     // the whole block at (5, 5, 5)
  EXPECT_EQ(voxels.material(0, 47, 3), 0);       // the one cell
  EXPECT_EQ(voxels.material(1, 47, 3), kStone);  // its neighbour in the same block
  EXPECT_EQ(store.chunk({2, 0, 0}), nullptr);
}

TEST(ChunkStore, LightWordsAndTheSkyChannel) {
  ChunkStore store;
  orrvik_core::light::LightLayer layer;
  layer.set(3, 4, 5, 0xF123);
  layer.set(0, 0, 0, 0x5000);
  store.set_light({-1, 0, 2}, layer);
  const BlockPos block{-16 + 3, 4, 32 + 5};
  EXPECT_EQ(store.light_at(block), 0xF123);
  EXPECT_FLOAT_EQ(store.fog_sky_at(block), 1.0f);
  EXPECT_FLOAT_EQ(store.fog_sky_at({-16, 0, 32}), 5.0f / 15.0f);
  EXPECT_EQ(store.light_at({3, 4, 5}), 0);  // no light held in that chunk
  EXPECT_FLOAT_EQ(store.fog_sky_at({3, 4, 5}), 0.0f);
  store.clear();
  EXPECT_EQ(store.light_at(block), 0);
}

TEST(ChunkStore, FluidLayersAreCountedAndADryLayerHoldsNone) {
  ChunkStore store;
  orrvik_core::fluid::layer::FluidLayer wet;
  ASSERT_TRUE(wet.set(1, 2, 3, 0x0107));
  store.set_fluid({0, 0, 0}, wet);
  store.set_fluid({1, 0, 0}, wet);
  EXPECT_EQ(store.fluid_chunks(), 2u);
  ASSERT_NE(store.fluid_layer({1, 0, 0}), nullptr);
  EXPECT_EQ(store.fluid_layer({1, 0, 0})->get(1, 2, 3), 0x0107);

  store.set_fluid({1, 0, 0}, {});
  EXPECT_EQ(store.fluid_layer({1, 0, 0}), nullptr);
  EXPECT_EQ(store.fluid_chunks(), 1u);
  EXPECT_FALSE(store.remove({0, 0, 0}));  // no chunk held, but its fluid goes
  EXPECT_EQ(store.fluid_chunks(), 0u);
}

}  // namespace
}  // namespace client::world
