// The client's chunk store: what physics reads from it, which chunks are marked for
// meshing, and the light and fluid layers it answers from.
#include "client/world/chunk_store.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "client/world/chunk_views.h"
#include "core/base/log.h"
#include "core/fluid/fluid.h"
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
    EXPECT_EQ(store.edited(), c.dirty);  // a server edit shows in the frame it arrives
    EXPECT_TRUE(store.dirty().empty());
    store.take_dirty({}, 0);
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
  EXPECT_EQ(store.light_at({3, 4, 5}), 0);  // no light held in that chunk: open sky
  EXPECT_FLOAT_EQ(store.fog_sky_at({3, 4, 5}), 1.0f);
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

orrvik_core::lod::Summary level_five(orrvik_core::MaterialId m) {
  return *orrvik_core::lod::Summary::from_parts(5, {m});
}

orrvik_core::fluid::layer::FluidLayer water_at(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  orrvik_core::fluid::layer::FluidLayer layer;
  EXPECT_TRUE(layer.set(x, y, z, orrvik_core::fluid::make_word(1, 27)));
  return layer;
}

// A store holding a chunk at the origin and at each of its six face neighbours, no marks.
ChunkStore seven_chunks() {
  ChunkStore store;
  store.insert({0, 0, 0}, Chunk::filled({0, 0, 0}, kStone));
  for (const ChunkPos& offset : kFaceOffsets) store.insert(offset, Chunk::filled(offset, kStone));
  store.take_dirty({}, 100);
  return store;
}

TEST(ChunkStore, EditsMarkANeighbourOnlyFromTheBoundaryBlockOrCell) {
  namespace edit = orrvik_core::proto::edit;
  struct Case {
    std::string name;
    orrvik_core::proto::Edit edit;
    std::set<ChunkPos> edited;
  };
  const std::vector<Case> cases{
      {"cell 47 on x", {edit::SubNode{{47, 20, 20}, 0}}, {{0, 0, 0}, {1, 0, 0}}},
      {"cell 46 on x", {edit::SubNode{{46, 20, 20}, 0}}, {{0, 0, 0}}},
      {"cell 0 on z", {edit::SubNode{{20, 20, 0}, 0}}, {{0, 0, 0}, {0, 0, -1}}},
      {"block 15 on x", {edit::Block{{15, 7, 7}, 0}}, {{0, 0, 0}, {1, 0, 0}}},
      {"block 14 on x", {edit::Block{{14, 7, 7}, 0}}, {{0, 0, 0}}},
      {"block 0 on y", {edit::Block{{7, 0, 7}, 0}}, {{0, 0, 0}, {0, -1, 0}}},
      {"masked block 15 on z", {edit::Partial{{7, 7, 15}, 0, 1}}, {{0, 0, 0}, {0, 0, 1}}},
  };
  for (const Case& c : cases) {
    ChunkStore store = seven_chunks();
    EXPECT_TRUE(store.apply(c.edit)) << c.name;
    EXPECT_EQ(store.edited(), c.edited) << c.name;
    EXPECT_TRUE(store.dirty().empty()) << c.name;
  }
}

TEST(ChunkStore, AnEditOnAnEdgeAlsoMarksTheChunkDiagonallyAcross) {
  // That chunk's fluid shell holds the edited block.
  namespace edit = orrvik_core::proto::edit;
  ChunkStore store = seven_chunks();
  store.insert({1, 1, 0}, Chunk::filled({1, 1, 0}, kStone));
  store.insert({1, 1, 1}, Chunk::filled({1, 1, 1}, kStone));
  store.take_dirty({}, 100);
  ASSERT_TRUE(store.apply({edit::Block{{15, 15, 7}, 0}}));
  EXPECT_EQ(store.edited(), (std::set<ChunkPos>{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}}));
  store.take_dirty({}, 0);
  ASSERT_TRUE(store.apply({edit::SubNode{{47, 47, 47}, 0}}));
  EXPECT_EQ(store.edited(),
            (std::set<ChunkPos>{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}}));
}

TEST(ChunkStore, EditsThatMissAHeldChunkAnswerFalseAndMarkNothing) {
  namespace edit = orrvik_core::proto::edit;
  ChunkStore store = seven_chunks();
  EXPECT_FALSE(store.apply({edit::Block{{100, 0, 0}, 0}}));
  EXPECT_FALSE(store.apply({edit::SubNode{{-200, 0, 0}, 0}}));
  EXPECT_FALSE(store.write_block({0, 40, 0}, orrvik_core::BlockValue::Full{0}));
  EXPECT_TRUE(store.edited().empty());
  EXPECT_TRUE(store.dirty().empty());
  // Outside `apply`, a block written directly marks the ordinary set.
  EXPECT_TRUE(store.write_block({3, 3, 3}, orrvik_core::BlockValue::Full{0}));
  EXPECT_EQ(store.dirty(), (std::set<ChunkPos>{{0, 0, 0}}));
}

TEST(ChunkStore, AFullMaskStoresAWholeBlockAndOtherMasksAPartialOne) {
  namespace edit = orrvik_core::proto::edit;
  ChunkStore store = seven_chunks();
  ASSERT_TRUE(store.apply({edit::Partial{{1, 1, 1}, 9, orrvik_core::kAllCells}}));
  ASSERT_TRUE(store.apply({edit::Partial{{2, 1, 1}, 9, 0b101}}));
  const Chunk& chunk = *store.chunk({0, 0, 0});
  EXPECT_EQ(chunk.get_block_local({1, 1, 1}).form(), orrvik_core::block::Form::Full);
  EXPECT_EQ(chunk.get_block_local({1, 1, 1}).cell(26), 9);
  EXPECT_EQ(chunk.get_block_local({2, 1, 1}).form(), orrvik_core::block::Form::Partial);
  EXPECT_EQ(chunk.get_block_local({2, 1, 1}).filled_cells(), 2u);
}

TEST(ChunkStore, TakeDirtyListsEditedFirstThenTheNearestWithinTheLimit) {
  namespace edit = orrvik_core::proto::edit;
  ChunkStore store;
  const ChunkPos a{10, 0, 0};
  const std::vector<ChunkPos> ordinary{{1, 0, 0}, {0, 2, 0}, {0, 0, -3}, {4, 0, 0}, {0, 5, 0}};
  for (const ChunkPos& pos : ordinary) store.insert(pos, Chunk::filled(pos, kStone));
  store.insert(a, Chunk::filled(a, kStone));
  store.take_dirty({}, 0);  // the edited set is empty: nothing taken
  ASSERT_EQ(store.dirty().size(), 6u);
  ASSERT_TRUE(store.apply({edit::Block{{160 + 5, 5, 5}, 0}}));  // A, also dirty already

  const DirtyTake take = store.take_dirty({0, 0, 0}, 4);
  EXPECT_EQ(take.urgent, 1u);
  EXPECT_EQ(take.positions,
            (std::vector<ChunkPos>{a, {1, 0, 0}, {0, 2, 0}, {0, 0, -3}, {4, 0, 0}}));
  EXPECT_EQ(store.dirty(), (std::set<ChunkPos>{{0, 5, 0}}));
  EXPECT_TRUE(store.edited().empty());
}

TEST(ChunkStore, EqualDistancesComeOutInPositionOrderAndFarOnesDoNotOverflow) {
  ChunkStore store;
  const std::vector<ChunkPos> positions{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}};
  for (const ChunkPos& pos : positions) store.insert(pos, Chunk::filled(pos, kStone));
  const DirtyTake take = store.take_dirty({0, 0, 0}, 10);
  EXPECT_EQ(take.urgent, 0u);
  EXPECT_EQ(take.positions,
            (std::vector<ChunkPos>{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}}));

  // Distances beyond 32 bits: the chunk at the far end of the range is the farthest.
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  store.insert({kMin, 0, 0}, Chunk::filled({kMin, 0, 0}, kStone));
  store.insert({kMax - 1, 0, 0}, Chunk::filled({kMax - 1, 0, 0}, kStone));
  const DirtyTake far = store.take_dirty({kMax, 0, 0}, 1);
  EXPECT_EQ(far.positions, (std::vector<ChunkPos>{{kMax - 1, 0, 0}}));
  EXPECT_EQ(store.dirty(), (std::set<ChunkPos>{{kMin, 0, 0}}));
}

TEST(ChunkStore, LayersBeforeTheirChunkWaitForIt) {
  ChunkStore store;
  store.set_light({2, 2, 2}, orrvik_core::light::LightLayer{});
  store.set_fluid({2, 2, 2}, water_at(0, 0, 0));
  EXPECT_TRUE(store.take_dirty({}, 10).positions.empty());
  store.insert({2, 2, 2}, Chunk::filled({2, 2, 2}, 0));
  EXPECT_EQ(store.take_dirty({}, 10).positions, (std::vector<ChunkPos>{{2, 2, 2}}));
  ASSERT_NE(store.light_layer({2, 2, 2}), nullptr);
  ASSERT_NE(store.fluid_layer({2, 2, 2}), nullptr);
}

TEST(ChunkStore, ADryLayerRemovesTheStoredOneAndStillMarks) {
  ChunkStore store = seven_chunks();
  store.set_fluid({0, 0, 0}, water_at(1, 1, 1));
  store.take_dirty({}, 100);
  store.set_fluid({0, 0, 0}, {});
  EXPECT_EQ(store.fluid_layer({0, 0, 0}), nullptr);
  EXPECT_EQ(store.fluid_chunks(), 0u);
  EXPECT_TRUE(store.dirty().contains({0, 0, 0}));
  EXPECT_TRUE(store.dirty().contains({1, 0, 0}));
}

TEST(ChunkStore, SummariesAndChunksReplaceEachOtherAndGoStale) {
  ChunkStore store = seven_chunks();
  store.set_fluid({0, 0, 0}, water_at(1, 1, 1));
  store.set_light({0, 0, 0}, orrvik_core::light::LightLayer{});
  store.set_summary({0, 2, 0}, level_five(kStone));  // a summary neighbour-to-be
  store.take_stale(100);
  store.take_dirty({}, 100);

  // A summary over a held chunk drops the chunk and its light, keeps its fluid, marks the
  // neighbours and makes itself and its summary neighbours stale.
  store.set_summary({0, 1, 0}, level_five(kStone));
  store.set_summary({0, 0, 0}, level_five(kStone));
  EXPECT_EQ(store.chunk({0, 0, 0}), nullptr);
  EXPECT_EQ(store.light_layer({0, 0, 0}), nullptr);
  EXPECT_NE(store.fluid_layer({0, 0, 0}), nullptr);
  EXPECT_FALSE(store.dirty().contains({0, 0, 0}));
  EXPECT_TRUE(store.dirty().contains({-1, 0, 0}));
  EXPECT_EQ(store.take_stale(2), (std::vector<ChunkPos>{{0, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(store.take_stale(10), (std::vector<ChunkPos>{{0, 2, 0}}));
  const Neighbours around = store.neighbours({0, 0, 0});
  EXPECT_TRUE(around.summaries[3]);
  EXPECT_FALSE(around.summaries[2]);
  EXPECT_EQ(around.chunks[2], store.chunk({0, -1, 0}));
  EXPECT_EQ(around.chunks[3], nullptr);

  // A chunk over a summary drops it and makes the position stale.
  store.insert({0, 0, 0}, Chunk::filled({0, 0, 0}, kStone));
  EXPECT_EQ(store.summary({0, 0, 0}), nullptr);
  EXPECT_EQ(store.take_stale(10), (std::vector<ChunkPos>{{0, 0, 0}}));
}

TEST(ChunkStore, RemovingAnEmptyPositionAnswersFalseYetGoesStaleAndDropsItsLayers) {
  ChunkStore store = seven_chunks();
  store.remove({0, 0, 0});
  store.take_dirty({}, 100);
  store.take_stale(100);
  store.set_light({0, 0, 0}, orrvik_core::light::LightLayer{});
  store.set_fluid({0, 0, 0}, water_at(1, 1, 1));
  store.take_dirty({}, 100);

  EXPECT_FALSE(store.remove({0, 0, 0}));
  EXPECT_TRUE(store.dirty().empty());  // no neighbour marked
  EXPECT_EQ(store.take_stale(10), (std::vector<ChunkPos>{{0, 0, 0}}));
  EXPECT_EQ(store.light_layer({0, 0, 0}), nullptr);
  EXPECT_EQ(store.fluid_layer({0, 0, 0}), nullptr);

  // A summary alone counts as held.
  store.set_summary({0, 0, 0}, level_five(kStone));
  EXPECT_TRUE(store.remove({0, 0, 0}));
  EXPECT_TRUE(store.dirty().contains({1, 0, 0}));
}

TEST(ChunkStore, ClearDropsTheDomainButKeepsTheFluidTable) {
  ChunkStore store = seven_chunks();
  store.fluid_materials[3] = 40;
  store.fluid_materials[1] = 30;
  store.fluid_opacity[3] = 0.5f;
  store.set_fluid({0, 0, 0}, water_at(1, 1, 1));
  store.set_summary({5, 5, 5}, level_five(kStone));
  store.set_tint(0, 0, {1, 2, 3});
  EXPECT_EQ(store.tint_at(0, 0), (std::array<std::uint8_t, 3>{1, 2, 3}));

  store.clear();
  EXPECT_TRUE(store.chunks().empty());
  EXPECT_TRUE(store.summaries().empty());
  EXPECT_TRUE(store.stale().empty());
  EXPECT_TRUE(store.dirty().empty());
  EXPECT_EQ(store.fluid_chunks(), 0u);  // the new domain's water comes with its own layers
  EXPECT_EQ(store.tint_at(0, 0), std::nullopt);
  EXPECT_EQ(store.fluid_material_ids(), (std::vector<orrvik_core::MaterialId>{30, 40}));
  EXPECT_FLOAT_EQ(store.fluid_opacity[3], 0.5f);
  EXPECT_FLOAT_EQ(store.fluid_opacity[2], 0.72f);
}

TEST(ChunkStore, LightQueriesTakeTheBrightestChannelOfTheirSamples) {
  ChunkStore store;
  orrvik_core::light::LightLayer layer{orrvik_core::light::LightLayer::Uniform{0x1000}};
  layer.set(5, 0, 5, 0x2300);  // feet: sun 2, red 3
  layer.set(5, 1, 5, 0x0040);  // middle: green 4
  layer.set(5, 2, 5, 0x0005);  // head: blue 5
  layer.set(5, 9, 5, 0xF000);  // far above
  store.set_light({0, 0, 0}, layer);
  const auto fifteenths = [](std::array<int, 4> c) {
    return Channels{c[0] / 15.0f, c[1] / 15.0f, c[2] / 15.0f, c[3] / 15.0f};
  };
  // 5.4 cells tall: samples at y + 0.05, + 0.9 and + 1.75, so rows 0, 0, 1 from y = 0 and
  // rows 0, 1, 2 from y = 0.3.
  EXPECT_EQ(store.light_on_body({5.5, 0.0, 5.5}, 5.4f), fifteenths({2, 3, 4, 0}));
  EXPECT_EQ(store.light_on_body({5.5, 0.3, 5.5}, 5.4f), fifteenths({2, 3, 4, 5}));
  // A negative height samples y + 0.05, y and y + 0.05: the feet only.
  EXPECT_EQ(store.light_on_body({5.5, 0.0, 5.5}, -3.0f), fifteenths({2, 3, 0, 0}));
  // Around a block: itself and its six face neighbours; unlit chunks add nothing.
  EXPECT_EQ(store.light_around_block({5, 1, 5}), fifteenths({2, 3, 4, 5}));
  EXPECT_EQ(store.light_around_block({0, 0, -1}), fifteenths({1, 0, 0, 0}));
  EXPECT_EQ(store.light_around_block({40, 40, 40}), fifteenths({0, 0, 0, 0}));
  // Negative blocks select their chunk by arithmetic shift: block −1 is chunk −1, local 15.
  orrvik_core::light::LightLayer below;
  below.set(15, 15, 15, 0xA000);
  store.set_light({-1, -1, -1}, below);
  EXPECT_EQ(store.light_at({-1, -1, -1}), 0xA000);
  EXPECT_FLOAT_EQ(store.fog_sky_at({-1, -1, -1}), 10.0f / 15.0f);
  EXPECT_FLOAT_EQ(store.fog_sky_at({-1, -1, -20}), 1.0f);
  EXPECT_EQ(store.light_at({-1, -1, -20}), 0);
}

TEST(ChunkStore, OpenSkyFlagsTheSidesWithoutLight) {
  ChunkStore store;
  EXPECT_EQ(store.open_sky({0, 0, 0}).bits, client::mesher::OpenSky::ALL);
  store.set_light({0, 0, 0}, {});
  EXPECT_EQ(store.open_sky({0, 0, 0}).bits, 63);
  for (const ChunkPos& offset : kFaceOffsets) store.set_light(offset, {});
  store.remove({0, 1, 0});
  EXPECT_EQ(store.open_sky({0, 0, 0}).bits, 8);  // +y only
  store.remove({0, 0, 0});
  EXPECT_EQ(store.open_sky({0, 0, 0}).bits, client::mesher::OpenSky::ALL);
}

TEST(ChunkViews, AnswerEveryBlockAroundTheChunkAsTheStoreDoes) {
  // Layers taken once at the start must give the store's own per-block answers.
  ChunkStore store;
  store.fluid_materials[1] = 50;
  store.fluid_materials[2] = 0;  // a fluid that is not drawn
  const ChunkPos centre{-1, 0, 3};
  std::uint32_t seed = 7;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (std::int32_t dz = -1; dz <= 1; ++dz) {
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      for (std::int32_t dx = -1; dx <= 1; ++dx) {
        const ChunkPos pos{centre.x + dx, centre.y + dy, centre.z + dz};
        if (next() % 5 == 0) continue;  // some chunks hold nothing at all
        Chunk chunk = Chunk::filled(pos, 0);
        orrvik_core::light::LightLayer light;
        orrvik_core::fluid::layer::FluidLayer fluid;
        for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; b += 1 + next() % 7) {
          const BlockPos at = BlockPos::from_local_index(b);
          light.set_at(b, static_cast<std::uint16_t>(next()));
          (void)fluid.set(at.x, at.y, at.z,
                          orrvik_core::fluid::make_word(static_cast<std::uint8_t>(1 + next() % 2),
                                                        1 + next() % 27));
          if (next() % 3 == 0) chunk.set_block_local(at, orrvik_core::BlockValue::Full{kStone});
        }
        store.insert(pos, std::move(chunk));
        if (next() % 4 != 0) store.set_light(pos, std::move(light));
        if (next() % 4 != 0) store.set_fluid(pos, std::move(fluid));
      }
    }
  }
  const ChunkLight light(store, centre);
  const ChunkFluid fluid(store, centre);
  for (std::int32_t z = -1; z <= 16; ++z) {
    for (std::int32_t y = -1; y <= 16; ++y) {
      for (std::int32_t x = -1; x <= 16; ++x) {
        const BlockPos world{centre.x * 16 + x, centre.y * 16 + y, centre.z * 16 + z};
        ASSERT_EQ(light.light(x, y, z), store.light_at(world));
        const orrvik_core::Chunk* held = store.chunk(world.chunk());
        ASSERT_EQ(fluid.blocked(x, y, z),
                  held == nullptr || !held->get_block_local(world.local()).is_empty());
        const auto* layer = store.fluid_layer(world.chunk());
        const orrvik_core::fluid::Fluid word = layer ? layer->at(world.local_index()) : 0;
        const auto* above_layer =
            store.fluid_layer(BlockPos{world.x, world.y + 1, world.z}.chunk());
        const bool wet_above =
            above_layer && orrvik_core::fluid::is_wet(above_layer->at(
                               BlockPos{world.x, world.y + 1, world.z}.local_index()));
        const auto got = fluid.fill(x, y, z);
        if (word == 0 || (word >> 5) != 1) {
          ASSERT_EQ(got, std::nullopt);
        } else {
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(got->material, 50);
          EXPECT_EQ(got->amount, wet_above ? 27u : (word & 31u));
        }
      }
    }
  }
  // The whole shell in one call answers as block by block does, and as the fluid source's
  // own block-by-block form of it.
  std::array<mesher::FluidAt, mesher::kWindowBytes> fills{}, each_fills{};
  std::array<std::uint8_t, mesher::kWindowBytes> walled{}, each_walled{};
  fluid.shell(fills, walled);
  fluid.mesher::FluidFill::shell(each_fills, each_walled);
  EXPECT_EQ(fills, each_fills);
  EXPECT_EQ(walled, each_walled);
  std::size_t wet = 0, blocked = 0;
  mesher::for_each_shell_block([&](std::int32_t x, std::int32_t y, std::int32_t z) {
    const std::size_t at = mesher::window_at(x, y, z);
    const auto got = fluid.fill(x, y, z);
    ASSERT_EQ(fills[at], got.value_or(mesher::FluidAt{})) << x << " " << y << " " << z;
    if (got) {
      ++wet;
    } else {
      ASSERT_EQ(walled[at] != 0, fluid.blocked(x, y, z)) << x << " " << y << " " << z;
      blocked += walled[at];
    }
  });
  EXPECT_GT(wet, 0u);
  EXPECT_GT(blocked, 0u);
  // The light window in one call answers as block by block does: the chunk's own layer full,
  // uniform or missing (last, as it drops the views' chunk), and each neighbour's as the seed left
  // it.
  for (int own = 0; own < 3; ++own) {
    if (own == 1)
      store.set_light(
          centre, orrvik_core::light::LightLayer{orrvik_core::light::LightLayer::Uniform{0x1234}});
    if (own == 2) store.remove(centre);
    const ChunkLight lit(store, centre);
    std::array<orrvik_core::light::Light, mesher::kWindowBytes> window{};
    lit.window(window);
    for (std::int32_t z = -1; z <= 16; ++z) {
      for (std::int32_t y = -1; y <= 16; ++y) {
        for (std::int32_t x = -1; x <= 16; ++x) {
          ASSERT_EQ(window[mesher::window_at(x, y, z)], lit.light(x, y, z))
              << own << ": " << x << " " << y << " " << z;
        }
      }
    }
  }
}

TEST(ChunkStore, PlacesPastTheCapAreRefusedWithOneLogLineAndTintsOfUnheldColumnsMakeRoom) {
  orrvik_core::log::Capture log;
  ChunkStore store;
  const auto uniform = [](std::uint16_t word) {
    return orrvik_core::light::LightLayer{orrvik_core::light::LightLayer::Uniform{word}};
  };
  const auto nth = [](std::size_t i) {
    return ChunkPos{static_cast<std::int32_t>(i % 1000), static_cast<std::int32_t>(i / 1000), 0};
  };
  for (std::size_t i = 0; i < kMaxHeldPositions; ++i) {
    store.set_light(nth(i), uniform(0x1000));
    store.set_tint(static_cast<std::int32_t>(i), 0, {1, 2, 3});
  }
  store.set_light(nth(kMaxHeldPositions), uniform(0x2000));      // refused
  store.set_light(nth(kMaxHeldPositions + 1), uniform(0x2000));  // refused, not logged again
  store.set_light(nth(0), uniform(0x3000));                      // a held place still changes
  EXPECT_EQ(store.light_layer(nth(kMaxHeldPositions)), nullptr);
  EXPECT_EQ(store.light_at({0, 0, 0}), 0x3000);
  EXPECT_EQ(log.count("the server sent more places than the chunk store holds"), 1u);

  // The tints of columns holding no chunk go to make room for a new column.
  store.insert({7, 0, 0}, Chunk::filled({7, 0, 0}, orrvik_core::material::kAir));
  store.set_tint(-1, -1, {4, 5, 6});
  EXPECT_EQ(store.tint_at(-1, -1), (std::array<std::uint8_t, 3>{4, 5, 6}));
  EXPECT_EQ(store.tint_at(7, 0), (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(store.tint_at(8, 0), std::nullopt);
}

/// A chunk of `materials` whole blocks in turn: its palette and indices grow with them.
Chunk varied(ChunkPos pos, std::uint16_t materials) {
  Chunk chunk = Chunk::filled(pos, kStone);
  for (std::uint32_t i = 0; i < orrvik_core::kChunkBlocks; ++i) {
    chunk.set_block_local(
        BlockPos::from_local_index(i),
        orrvik_core::BlockValue::Full{static_cast<orrvik_core::MaterialId>(1 + i % materials)});
  }
  return chunk;
}

orrvik_core::light::LightLayer full_light() {
  return orrvik_core::light::LightLayer{orrvik_core::light::LightLayer::Full{
      std::vector<orrvik_core::light::Light>(orrvik_core::kChunkBlocks, 0xF000)}};
}

TEST(ChunkStore, HeldBytesFollowEveryStoreReplaceEditAndRemove) {
  ChunkStore store;
  const ChunkPos pos{3, -1, 2};
  const auto total_is_the_sum = [&store](std::initializer_list<ChunkPos> held) {
    std::size_t sum = 0;
    for (const ChunkPos& p : held) sum += store.held_bytes(p);
    EXPECT_EQ(store.held_bytes(), sum);
  };
  store.insert(pos, Chunk::filled(pos, kStone));
  const std::size_t uniform = store.held_bytes(pos);
  EXPECT_GT(uniform, 0u);
  // A replacement is counted anew: a chunk of 256 materials holds its palette and indices.
  store.insert(pos, varied(pos, 256));
  const std::size_t chunk = store.held_bytes(pos);
  EXPECT_GE(chunk, uniform + orrvik_core::kChunkBlocks);  // 8-bit indices at least
  store.set_light(pos, full_light());
  EXPECT_GE(store.held_bytes(pos), chunk + 2 * orrvik_core::kChunkBlocks);
  const std::vector<orrvik_core::fluid::Fluid> wet(orrvik_core::kChunkBlocks,
                                                   orrvik_core::fluid::make_word(1, 3));
  const std::size_t lit = store.held_bytes(pos);
  store.set_fluid(pos, orrvik_core::fluid::layer::FluidLayer::from_blocks(wet));
  EXPECT_GE(store.held_bytes(pos), lit + 2 * orrvik_core::kChunkBlocks);
  // Another place beside it; edits that widen the palette grow the count.
  const ChunkPos next{4, -1, 2};
  store.insert(next, Chunk::filled(next, kStone));
  const std::size_t before_edits = store.held_bytes(next);
  for (std::int32_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(store.write_block(
        {64 + i % 16, -16 + i / 16, 32},
        orrvik_core::BlockValue::Full{static_cast<orrvik_core::MaterialId>(100 + i)}));
  }
  EXPECT_GT(store.held_bytes(next), before_edits);
  total_is_the_sum({pos, next});
  // A summary replaces the chunk and its light; the fluid stays.
  store.set_summary(pos, orrvik_core::lod::Summary::uniform(1, kStone));
  EXPECT_EQ(store.light_layer(pos), nullptr);
  EXPECT_GE(store.held_bytes(pos), 2 * orrvik_core::kChunkBlocks + 2 * 16 * 16 * 16);
  total_is_the_sum({pos, next});
  EXPECT_TRUE(store.remove(pos));
  EXPECT_EQ(store.held_bytes(pos), 0u);
  total_is_the_sum({next});
  store.clear();
  EXPECT_EQ(store.held_bytes(), 0u);
}

/// `n` positions in a row at height `y`, starting `x` chunks out on the x axis.
std::vector<ChunkPos> row_of(std::int32_t x, std::int32_t y, std::size_t n) {
  std::vector<ChunkPos> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({x + static_cast<std::int32_t>(i), y, 0});
  return out;
}

TEST(ChunkStore, BeyondTheViewTheLeastRecentlyReceivedGoFirstOnceOverTheBudget) {
  orrvik_core::log::Capture log;
  ChunkStore store;
  const Chunk one = varied({0, 0, 0}, 256);
  store.insert({0, 0, 0}, Chunk(one));
  const std::size_t each = store.held_bytes({0, 0, 0});
  store.clear();
  // Room for ten such places beyond the view; the view (2 / 2) holds the rest.
  store.budgets = {.far = 10 * each + each / 2, .most = 1000 * each};
  store.keep_within({0, 0, 0}, 2, 2);
  const auto far = row_of(10, 0, 12);  // beyond the view, within the reach (horizon 8 + 2)
  const auto near = row_of(-2, 0, 5);  // within the view
  for (const auto& pos : near) store.insert(pos, Chunk(one));
  for (std::size_t i = 0; i < 10; ++i) store.insert(far[i], Chunk(one));
  EXPECT_TRUE(store.take_dropped().empty());
  EXPECT_FALSE(store.first_trim());
  // The eleventh passes the budget: the oldest go, to an eighth under it.
  store.insert(far[10], Chunk(one));
  const auto dropped = store.take_dropped();
  ASSERT_FALSE(dropped.empty());
  for (std::size_t i = 0; i < dropped.size(); ++i) EXPECT_EQ(dropped[i], far[i]);
  EXPECT_LE(store.far_bytes(), store.budgets.far - store.budgets.far / 8);
  for (const auto& pos : near) EXPECT_NE(store.chunk(pos), nullptr);
  EXPECT_NE(store.chunk(far[10]), nullptr);
  ASSERT_TRUE(store.first_trim());
  EXPECT_EQ(store.first_trim()->places, dropped.size());
  // A refreshed old place counts as newly received; the player walking on makes near
  // places far, and the next store trims them by arrival.
  store.insert(far[dropped.size()], Chunk(one));
  store.keep_within({40, 0, 0}, 2, 2);
  store.insert(far[11], Chunk(one));
  EXPECT_LE(store.far_bytes(), store.budgets.far);
  EXPECT_NE(store.chunk(far[11]), nullptr);
  EXPECT_EQ(store.chunk(near[0]), nullptr);  // received before every far one
  EXPECT_EQ(log.count("the server sent more than the chunk store's byte budgets hold"), 1u);
}

TEST(ChunkStore, PastTheWholeBudgetTheFarthestGoEvenWithinTheView) {
  ChunkStore store;
  const Chunk one = varied({0, 0, 0}, 256);
  store.insert({0, 0, 0}, Chunk(one));
  const std::size_t each = store.held_bytes({0, 0, 0});
  store.clear();
  store.budgets = {.far = 1000 * each, .most = 8 * each + each / 2};
  store.keep_within({0, 0, 0}, 8, 2);
  const auto near = row_of(0, 0, 9);  // all within the view, the last the farthest
  for (const auto& pos : near) store.insert(pos, Chunk(one));
  EXPECT_LE(store.held_bytes(), store.budgets.most);
  const auto dropped = store.take_dropped();
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0], near[8]);
  EXPECT_EQ(dropped[1], near[7]);
  EXPECT_NE(store.chunk(near[0]), nullptr);
}

}  // namespace
}  // namespace client::world
