/*
 * Exercises App::remesh, which turns dirty and edited chunks into meshes under a per-frame time
 * budget. Tests put chunks into the store, choose with session.tick how fast the clock runs, call
 * remesh, then look at the renderer's meshes, the dirty and edited sets and the parked job. A job
 * that runs out of time waits in mesh_job for a later call. Finished meshes are compared with one
 * built in a single go from the same store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/mesher/shade.h"
#include "client/world/chunk_views.h"
#include "core/fluid/fluid.h"
#include "core/world/chunk.h"
#include "tests/client/app/event_session.h"

namespace client::app::remesh_test {
namespace {

using orrvik_core::BlockPos;
using orrvik_core::Chunk;
using orrvik_core::ChunkPos;
using namespace std::chrono_literals;

constexpr orrvik_core::MaterialId kStone = 1;
constexpr orrvik_core::MaterialId kGlass = 2;

/// A chunk whose blocks alternate stone and air in all three directions: every block shows
/// all six faces, and no two faces merge.
Chunk checkerboard(ChunkPos pos) {
  Chunk chunk = Chunk::filled(pos, 0);
  for (std::int32_t z = 0; z < 16; ++z) {
    for (std::int32_t y = 0; y < 16; ++y) {
      for (std::int32_t x = 0; x < 16; ++x) {
        // Stepping to a neighbour changes one coordinate by one and so flips the parity: solid
        // blocks touch only air. That gives 2,048 blocks and 12,288 faces, enough work to overrun
        // a budget.
        if ((x + y + z) % 2 == 0) {
          chunk.set_block_local({x, y, z}, orrvik_core::BlockValue::Full{kStone});
        }
      }
    }
  }
  return chunk;
}

/// A stone floor of one block with air above.
Chunk floor_chunk(ChunkPos pos) {
  Chunk chunk = Chunk::filled(pos, 0);
  for (std::int32_t z = 0; z < 16; ++z) {
    for (std::int32_t x = 0; x < 16; ++x) {
      chunk.set_block_local({x, 0, z}, orrvik_core::BlockValue::Full{kStone});
    }
  }
  return chunk;
}

/// The mesh the mesher gives the chunk held at `pos` without any budget, as the driver
/// hands it over.
mesher::Mesh whole_mesh(const App& app, ChunkPos pos) {
  // Reads the store as it is now, so call it after the edits the mesh should show. The chunk must
  // be held at `pos`, since its pointer is dereferenced unchecked.
  const world::ChunkStore& store = app.chunks;
  const world::ChunkFluid fluid(store, pos);
  const mesher::SubNodeGrid grid = mesher::SubNodeGrid::from_chunk_with_fluid(
      *store.chunk(pos), store.neighbours(pos), fluid, app.sight);
  mesher::Mesh mesh = mesher::mesh_chunk(grid, world::ChunkLight(store, pos));
  // The mesher receives only the grid and the light, so the open sky is filled in separately.
  mesh.open_sky = store.open_sky(pos);
  return mesh;
}

// Compares part by part without stopping at the first mismatch, so a failure names every part that
// differs.
void expect_same_mesh(const mesher::Mesh& got, const mesher::Mesh& want) {
  EXPECT_EQ(got.opaque, want.opaque);
  EXPECT_EQ(got.see_through, want.see_through);
  EXPECT_EQ(got.sprites, want.sprites);
  EXPECT_EQ(got.models, want.models);
  EXPECT_EQ(got.listed_blocks, want.listed_blocks);
  EXPECT_EQ(got.cutout, want.cutout);
  EXPECT_EQ(got.fluid, want.fluid);
  EXPECT_EQ(got.open_sky, want.open_sky);
}

// `app` refers into `session`, so `session` has to be declared first: members are initialised in
// declaration order.
struct Remesh : ::testing::Test {
  event_test::EventSession session;
  App& app = *session.app;

  /// Stores `chunk` at `pos` and marks it dirty.
  void hold(ChunkPos pos, Chunk chunk) { app.chunks.insert(pos, std::move(chunk)); }

  /// The store positions the renderer was handed meshes for, in order (display − origin).
  std::vector<ChunkPos> handed() const {
    std::vector<ChunkPos> out;
    for (const auto& [pos, mesh] : session.renderer->meshes) out.push_back(app.store_position(pos));
    return out;
  }

  /// Applies a server edit setting block `at` to `material`.
  void edit(BlockPos at, orrvik_core::MaterialId material) {
    // A failed assertion here leaves only this helper; the test calling it runs on.
    ASSERT_TRUE(app.chunks.apply({orrvik_core::proto::edit::Block{at, material}}));
  }
};

TEST_F(Remesh, AnEditedChunkIsMeshedWhateverTheTimeThenAtMostFourOthers) {
  // Apart enough that no chunk marks another.
  const std::vector<ChunkPos> ordinary{{2, 0, 0}, {-2, 0, 0}, {0, 0, 4},
                                       {6, 0, 0}, {0, 0, -8}, {10, 0, 0}};
  for (const ChunkPos& p : ordinary) hold(p, floor_chunk(p));
  hold({0, 0, 20}, floor_chunk({0, 0, 20}));
  edit({5, 3, 325}, kStone);  // in chunk (0, 0, 20), the farthest

  EXPECT_EQ(app.remesh(), 5u);
  // The edited chunk leads despite its distance of 20. The others follow by distance from chunk
  // (0, 0, 0): 2, 2, 4, 6. The tie goes to -2 although 2 was inserted first. Those at 8 and 10
  // exceed the four allowed.
  EXPECT_EQ(handed(),
            (std::vector<ChunkPos>{{0, 0, 20}, {-2, 0, 0}, {2, 0, 0}, {0, 0, 4}, {6, 0, 0}}));
  EXPECT_EQ(app.chunks.dirty(), (std::set<ChunkPos>{{0, 0, -8}, {10, 0, 0}}));
  EXPECT_TRUE(app.chunks.edited().empty());
  EXPECT_FALSE(app.mesh_job.has_value());

  // With the clock running, the edited chunk is still finished; the budget, spent by then,
  // keeps every ordinary one for later.
  session.tick = 1ms;
  for (const ChunkPos& p : ordinary) app.chunks.mark_dirty(p);
  // One block above the first edit, because (5, 3, 325) is stone already and setting it again
  // would change nothing.
  edit({5, 4, 325}, kStone);
  session.renderer->meshes.clear();
  EXPECT_EQ(app.remesh(), 1u);
  EXPECT_EQ(handed(), (std::vector<ChunkPos>{{0, 0, 20}}));
  EXPECT_EQ(app.chunks.dirty().size(), 6u);
  // The slowest call is recorded with its meshes.
  EXPECT_GT(app.second_stats.current.worst_remesh, 2.0f);
  // The count belongs to the slowest call, not the busiest: the earlier call's five meshes do not
  // show here.
  EXPECT_EQ(app.second_stats.current.worst_remesh_chunks, 1u);
}

TEST_F(Remesh, AJobOverBudgetParksAndReachesTheRendererNextFrameWithNothingElseDirty) {
  app.rebase_offset = {3125, 0, 3125};
  hold({1, 0, 1}, checkerboard({1, 0, 1}));
  session.tick = 1ms;
  EXPECT_EQ(app.remesh(), 0u);
  ASSERT_TRUE(app.mesh_job.has_value());
  EXPECT_EQ(app.mesh_job->pos, (ChunkPos{1, 0, 1}));
  EXPECT_TRUE(session.renderer->meshes.empty());
  // Once parked, the chunk is no longer dirty. Only mesh_job remembers the work, so the next call
  // must resume it even with an empty dirty set.
  EXPECT_TRUE(app.chunks.dirty().empty());

  session.tick = 0ms;
  EXPECT_EQ(app.remesh(), 1u);
  EXPECT_FALSE(app.mesh_job.has_value());
  ASSERT_EQ(session.renderer->meshes.size(), 1u);
  EXPECT_EQ(session.renderer->meshes[0].first, (ChunkPos{3126, 0, 3126}));  // display space
  expect_same_mesh(session.renderer->meshes[0].second, whole_mesh(app, {1, 0, 1}));
}

TEST_F(Remesh, ACheckerboardFinishesOverSeveralFramesWithinTwoMillisecondsEach) {
  hold({0, 0, 0}, checkerboard({0, 0, 0}));
  // A fortieth of 2 ms, so a frame gets some way into the job before its time is up. The limit of
  // 100 frames below keeps a job that never finishes from hanging the test.
  session.tick = 50us;
  int frames = 0;
  while (session.renderer->meshes.empty() && frames < 100) {
    // Cleared each round so that the worst time read below is this frame's alone.
    app.second_stats.current = {};
    app.remesh();
    ++frames;
    EXPECT_LE(app.second_stats.current.worst_remesh_meshing, 2.0f);
  }
  // Guards the test itself: a mesh finished in one or two calls would say little about resuming.
  EXPECT_GT(frames, 2);
  ASSERT_EQ(session.renderer->meshes.size(), 1u);
  expect_same_mesh(session.renderer->meshes[0].second, whole_mesh(app, {0, 0, 0}));
}

TEST_F(Remesh, AnEditBeforeTheResumeDropsTheJobAndMeshesTheChunkAfresh) {
  hold({0, 0, 0}, checkerboard({0, 0, 0}));
  session.tick = 1ms;
  app.remesh();
  ASSERT_TRUE(app.mesh_job.has_value());

  // 4 + 4 + 4 = 12 is even, so the checkerboard has stone here.
  edit({4, 4, 4}, kGlass);  // an interior stone block: no neighbour is touched
  session.tick = 0ms;
  EXPECT_EQ(app.remesh(), 1u);
  EXPECT_FALSE(app.mesh_job.has_value());
  ASSERT_EQ(session.renderer->meshes.size(), 1u);
  const mesher::Mesh& got = session.renderer->meshes[0].second;
  expect_same_mesh(got, whole_mesh(app, {0, 0, 0}));
  // The job was parked while the chunk held only stone, so a glass face proves that meshing
  // started again from the edited blocks.
  EXPECT_TRUE(
      std::ranges::any_of(got.opaque, [](const mesher::Quad& q) { return q.material == kGlass; }));
}

TEST_F(Remesh, AResumedJobThatOverrunsSendsTheFramesWholeListBackToDirty) {
  hold({0, 0, 0}, checkerboard({0, 0, 0}));
  session.tick = 1ms;
  app.remesh();
  ASSERT_TRUE(app.mesh_job.has_value());

  // Three chunks away from the parked one, so that neither insert touches it and the job is
  // resumed rather than dropped.
  hold({3, 0, 0}, floor_chunk({3, 0, 0}));
  hold({0, 0, 3}, floor_chunk({0, 0, 3}));
  edit({16 * 3 + 4, 4, 4}, kGlass);
  EXPECT_EQ(app.remesh(), 0u);
  EXPECT_TRUE(session.renderer->meshes.empty());
  EXPECT_TRUE(app.mesh_job.has_value());
  // The edited chunk (3, 0, 0) goes back as an ordinary dirty one and loses its edited mark. Chunk
  // (0, 0, 0) is absent because its job is still parked.
  EXPECT_EQ(app.chunks.dirty(), (std::set<ChunkPos>{{0, 0, 3}, {3, 0, 0}}));
  EXPECT_TRUE(app.chunks.edited().empty());
}

TEST_F(Remesh, AParkedJobWhoseChunkLeftTheStoreIsDropped) {
  hold({0, 0, 0}, checkerboard({0, 0, 0}));
  session.tick = 1ms;
  app.remesh();
  ASSERT_TRUE(app.mesh_job.has_value());

  // No origin offset is set, so the position in the event is also the store position.
  ASSERT_TRUE(session.pump(net::Event::ChunkGone{{0, 0, 0}}));
  session.tick = 0ms;
  EXPECT_EQ(app.remesh(), 0u);
  EXPECT_FALSE(app.mesh_job.has_value());
  EXPECT_EQ(session.renderer->count("set_chunk"), 0u);
}

TEST_F(Remesh, AnAllAirChunkIsEmptyAtOnceUnlessItHoldsFluid) {
  constexpr orrvik_core::MaterialId kWater = 9;
  app.chunks.fluid_materials[1] = kWater;
  session.tick = 1ms;  // any job with a grid would park
  hold({0, 0, 0}, Chunk::filled({0, 0, 0}, 0));
  // Finishing under a running clock shows that air skips the grid. The empty mesh is still handed
  // over and counted.
  EXPECT_EQ(app.remesh(), 1u);
  ASSERT_EQ(session.renderer->meshes.size(), 1u);
  mesher::Mesh empty;
  empty.open_sky = mesher::OpenSky{mesher::OpenSky::ALL};
  expect_same_mesh(session.renderer->meshes[0].second, empty);

  orrvik_core::fluid::layer::FluidLayer wet;
  ASSERT_TRUE(wet.set(3, 3, 3, orrvik_core::fluid::make_word(1, 27)));
  app.chunks.set_fluid({0, 0, 0}, wet);
  // Setting the fluid alone makes the chunk due again. This time a grid is needed, so the job
  // parks.
  EXPECT_EQ(app.remesh(), 0u);
  EXPECT_TRUE(app.mesh_job.has_value());
}

}  // namespace
}  // namespace client::app::remesh_test
