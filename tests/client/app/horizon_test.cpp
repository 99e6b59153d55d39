#include "client/app/horizon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "core/fluid/fluid.h"
#include "core/rules/lod.h"
#include "tests/client/app/event_session.h"

namespace client::app::horizon_test {
namespace {

using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::lod::Summary;
using namespace std::chrono_literals;

constexpr MaterialId kStone = 1;
constexpr MaterialId kWater = 9;

Summary summary_of(std::uint8_t level, std::vector<MaterialId> samples) {
  return *Summary::from_parts(level, std::move(samples));
}

/// A level's summary with every sample `m`.
Summary filled(std::uint8_t level, MaterialId m) {
  const std::size_t n = 16u >> (level - 1);
  return summary_of(level, std::vector<MaterialId>(n * n * n, m));
}

struct Horizon : ::testing::Test {
  Horizon() { app.chunks.fluid_materials[1] = kWater; }

  /// The meshes the renderer was handed, by store position.
  std::vector<std::pair<ChunkPos, mesher::Mesh>> built() const {
    std::vector<std::pair<ChunkPos, mesher::Mesh>> out;
    for (const auto& [pos, mesh] : session.renderer->meshes) {
      out.emplace_back(app.store_position(pos), mesh);
    }
    return out;
  }
  std::vector<ChunkPos> built_at() const {
    std::vector<ChunkPos> out;
    for (const auto& [pos, mesh] : built()) out.push_back(pos);
    return out;
  }
  std::vector<ChunkPos> removed_at() const {
    std::vector<ChunkPos> out;
    for (const ChunkPos& pos : session.renderer->removed) out.push_back(app.store_position(pos));
    return out;
  }
  /// Every summary position still waiting to be built.
  std::size_t waiting() const { return app.chunks.stale().size(); }

  event_test::EventSession session;
  App& app = *session.app;
};

TEST(SummaryPlaneQuads, RunsAreWidenedThenGrownDownAndTheirCellsCleared) {
  // Rows top to bottom, columns left to right.
  std::vector<std::uint16_t> plane{
      1, 1, 2, 0,  //
      1, 1, 2, 0,  //
      0, 3, 3, 3,  //
      1, 0, 0, 0,  //
  };
  std::vector<mesher::Quad> quads;
  summary_plane_quads(plane, 4, 12, 1, true, 2, quads);
  EXPECT_TRUE(std::ranges::all_of(plane, [](std::uint16_t v) { return v == 0; }));
  struct Want {
    MaterialId material;
    std::uint8_t u, v, w, h;
  };
  const Want want[] = {
      {1, 0, 0, 24, 24}, {2, 24, 0, 12, 24}, {3, 12, 24, 36, 12}, {1, 0, 36, 12, 12}};
  ASSERT_EQ(quads.size(), std::size(want));
  for (std::size_t i = 0; i < quads.size(); ++i) {
    SCOPED_TRACE(i);
    const mesher::Quad& q = quads[i];
    EXPECT_EQ(q.material, want[i].material);
    EXPECT_EQ(q.u_start, want[i].u);
    EXPECT_EQ(q.v_start, want[i].v);
    EXPECT_EQ(q.u_size, want[i].w);
    EXPECT_EQ(q.v_size, want[i].h);
    EXPECT_EQ(q.slice, 35);  // 2·12 + 11: the face plane at 36 is the layer's top
    EXPECT_EQ(q.axis, 1);
    EXPECT_EQ(q.positive, 1);
    EXPECT_EQ(q.light, (std::array<std::uint16_t, 4>{0xF000, 0xF000, 0xF000, 0xF000}));
    EXPECT_EQ(q.fine, (std::array<std::uint8_t, 4>{}));
    EXPECT_EQ(q.occlusion, (std::array<std::uint8_t, 4>{3, 3, 3, 3}));
  }

  // Sides and bottoms take their own light; a negative face lies at the layer's start.
  struct Face {
    int axis;
    bool positive;
    std::uint16_t light;
  };
  for (const Face f : {Face{1, false, 0x5000}, Face{0, true, 0xA000}, Face{2, false, 0xA000}}) {
    std::vector<std::uint16_t> one{7, 0, 0, 0};
    quads.clear();
    summary_plane_quads(one, 2, 24, f.axis, f.positive, 1, quads);
    ASSERT_EQ(quads.size(), 1u);
    EXPECT_EQ(quads[0].light[0], f.light);
    EXPECT_EQ(quads[0].slice, f.positive ? 47 : 24);
  }
}

TEST_F(Horizon, ALevelFiveSummaryGivesAtMostSixWholeChunkQuads) {
  app.chunks.set_summary({2, -1, 3}, filled(5, kStone));
  app.build_horizon();
  const auto meshes = built();
  ASSERT_EQ(meshes.size(), 1u);
  EXPECT_EQ(meshes[0].first, (ChunkPos{2, -1, 3}));
  const mesher::Mesh& mesh = meshes[0].second;
  EXPECT_EQ(mesh.opaque.size(), 6u);  // nothing around: every side shows
  for (const mesher::Quad& q : mesh.opaque) {
    EXPECT_EQ(q.u_size, 48);
    EXPECT_EQ(q.v_size, 48);
    EXPECT_EQ(q.slice, q.positive ? 47 : 0);
  }
  EXPECT_TRUE(mesh.fluid.empty());
  EXPECT_TRUE(mesh.see_through.empty() && mesh.cutout.empty() && mesh.sprites.empty());
  EXPECT_EQ(mesh.open_sky, mesher::OpenSky{mesher::OpenSky::ALL});
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(Horizon, AnEmptySummaryIsRemovedAndNotParkedWhileAFarOneIsParkedPastTheFog) {
  app.rebase_offset = {3125, 0, 3125};
  app.camera.chunk = {3125, 0, 3125};
  app.fog_radii = {16, 16};
  app.chunks.set_summary({20, 0, 0}, filled(3, 0));
  app.chunks.set_summary({30, 0, 0}, filled(3, kStone));
  app.build_horizon();
  EXPECT_TRUE(built().empty());
  EXPECT_EQ(removed_at(), (std::vector<ChunkPos>{{20, 0, 0}, {30, 0, 0}}));
  EXPECT_EQ(app.horizon.beyond_fog, (std::set<ChunkPos>{{30, 0, 0}}));

  // Without fog radii there is no fog to be past: every non-empty summary is built.
  app.fog_radii.reset();
  app.chunks.set_summary({100'000, 0, 0}, filled(3, kStone));
  app.build_horizon();
  EXPECT_EQ(built_at(), (std::vector<ChunkPos>{{100'000, 0, 0}}));
}

TEST_F(Horizon, AFullSummaryAmongSixFullNeighboursIsRemovedEvenWithWater) {
  // Level 4: two samples a side, sample (x, y, z) at x + 2y + 4z.
  app.chunks.set_summary(
      {0, 0, 0}, summary_of(4, {kStone, kWater, kStone, kStone, kWater, kStone, kStone, kStone}));
  for (const ChunkPos& offset : world::kFaceOffsets)
    app.chunks.set_summary(offset, filled(4, kStone));
  app.build_horizon();
  EXPECT_EQ(removed_at(), (std::vector<ChunkPos>{{0, 0, 0}}));
  // The neighbours border the unknown: not buried, each drawn.
  EXPECT_EQ(built().size(), 6u);
  EXPECT_FALSE(horizon_is_buried(app.chunks, {1, 0, 0}));

  // With its upper neighbour gone the summary borders the unknown too: its top shows.
  session.renderer->meshes.clear();
  app.chunks.remove({0, 1, 0});
  app.chunks.set_summary(
      {0, 0, 0}, summary_of(4, {kStone, kWater, kStone, kStone, kWater, kStone, kStone, kStone}));
  app.build_horizon();
  const auto meshes = built();
  const auto centre =
      std::ranges::find(meshes, ChunkPos{0, 0, 0}, [](const auto& entry) { return entry.first; });
  ASSERT_NE(centre, meshes.end());
  // The top: one stone layer across the whole chunk.
  EXPECT_TRUE(std::ranges::any_of(centre->second.opaque, [](const mesher::Quad& q) {
    return q.axis == 1 && q.positive == 1 && q.slice == 47 && q.u_size == 48 && q.v_size == 48;
  }));
  EXPECT_TRUE(centre->second.fluid.empty());  // the water lies inside
}

TEST_F(Horizon, WaterAtTheTopShowsUnlessWaterLiesAboveAndNeverAtTheSidesOrBottom) {
  // Level 4: a stone layer under a water layer.
  const Summary pond =
      summary_of(4, {kStone, kStone, kWater, kWater, kStone, kStone, kWater, kWater});
  app.chunks.set_summary({0, 0, 0}, pond);
  app.build_horizon();
  ASSERT_EQ(built().size(), 1u);
  const mesher::Mesh open = built()[0].second;
  // The water's top, one quad over the whole chunk at y = 48, without drop or flow.
  ASSERT_EQ(open.fluid.size(), 4u);
  for (const mesher::FluidVertex& v : open.fluid) {
    EXPECT_EQ((v.packed >> 6) & 63u, 48u);
    EXPECT_EQ((v.packed >> 18) & 3u, 1u);  // axis y
    EXPECT_EQ((v.packed >> 20) & 1u, 1u);  // positive
    EXPECT_EQ(v.packed >> 31, 0u);
    EXPECT_EQ(v.material, 0xF000u << 16 | kWater);
    EXPECT_EQ(v.surface, 0u);
  }
  // The four corners in winding order (upward: 0, 3, 2, 1): x, z in cells.
  const auto xz = [](const mesher::FluidVertex& v) {
    return std::pair{v.packed & 63u, (v.packed >> 12) & 63u};
  };
  EXPECT_EQ(xz(open.fluid[0]), (std::pair{0u, 0u}));
  EXPECT_EQ(xz(open.fluid[1]), (std::pair{0u, 48u}));
  EXPECT_EQ(xz(open.fluid[2]), (std::pair{48u, 48u}));
  EXPECT_EQ(xz(open.fluid[3]), (std::pair{48u, 0u}));
  // The stone shows its sides and bottom and its top under the water; the water's sides
  // at the border show nothing.
  EXPECT_TRUE(std::ranges::none_of(open.opaque,
                                   [](const mesher::Quad& q) { return q.material == kWater; }));
  EXPECT_TRUE(std::ranges::any_of(open.opaque, [](const mesher::Quad& q) {
    return q.axis == 1 && q.positive == 1 && q.slice == 23;
  }));

  // Water in the summary above covers it.
  session.renderer->meshes.clear();
  app.chunks.set_summary({0, 1, 0}, filled(5, kWater));
  app.build_horizon();
  const auto rebuilt = built();
  const auto under_summary =
      std::ranges::find(rebuilt, ChunkPos{0, 0, 0}, [](const auto& entry) { return entry.first; });
  ASSERT_NE(under_summary, rebuilt.end());
  EXPECT_TRUE(under_summary->second.fluid.empty());

  // Lacking a summary above, water in the whole chunk above covers it.
  app.chunks.remove({0, 1, 0});
  orrvik_core::fluid::layer::FluidLayer wet;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      ASSERT_TRUE(wet.set(x, 0, z, orrvik_core::fluid::make_word(1, 27)));
    }
  }
  app.chunks.set_fluid({0, 1, 0}, wet);
  app.chunks.set_summary({0, 0, 0}, pond);
  session.renderer->meshes.clear();
  app.build_horizon();
  ASSERT_EQ(built().size(), 1u);
  EXPECT_TRUE(built()[0].second.fluid.empty());
}

TEST_F(Horizon, FogGrowthOfTwoPercentKeepsParkedSummariesAndMoreReviewsThem) {
  // The chunk's centre 112 blocks away along x, its sphere 98.14 blocks from the camera.
  app.chunks.set_summary({7, 0, 0}, filled(5, kStone));
  app.fog_radii = {97, 1000};
  app.build_horizon();
  EXPECT_EQ(app.horizon.beyond_fog, (std::set<ChunkPos>{{7, 0, 0}}));
  EXPECT_TRUE(built().empty());

  app.fog_radii = {98.9f, 1000};  // 1.96 %: close enough to draw it, yet not reviewed
  app.build_horizon();
  EXPECT_EQ(app.horizon.beyond_fog, (std::set<ChunkPos>{{7, 0, 0}}));
  EXPECT_TRUE(built().empty());

  app.fog_radii = {100, 1000};  // 3.1 % over the reviewed 97
  app.build_horizon();
  EXPECT_TRUE(app.horizon.beyond_fog.empty());
  EXPECT_EQ(built_at(), (std::vector<ChunkPos>{{7, 0, 0}}));

  // Moving into another chunk reviews them as well, whatever the fog.
  session.renderer->meshes.clear();
  app.chunks.set_summary({20, 0, 0}, filled(5, kStone));
  app.build_horizon();
  ASSERT_EQ(app.horizon.beyond_fog, (std::set<ChunkPos>{{20, 0, 0}}));
  app.camera.chunk = {13, 0, 0};
  app.build_horizon();
  EXPECT_EQ(built_at(), (std::vector<ChunkPos>{{20, 0, 0}}));
}

TEST_F(Horizon, SixteenWaitingWithTheFirstOverHalfAMillisecondPutsFifteenBack) {
  for (std::int32_t i = 0; i < 17; ++i) app.chunks.set_summary({4 * i, 0, 0}, filled(5, kStone));
  session.tick = 600us;
  app.build_horizon();
  EXPECT_EQ(built_at(), (std::vector<ChunkPos>{{0, 0, 0}}));
  EXPECT_EQ(waiting(), 16u);  // fifteen put back, and the seventeenth never taken

  session.tick = 0us;
  app.build_horizon();
  EXPECT_EQ(waiting(), 0u);
  // Each position once, in position order.
  const std::vector<ChunkPos> order = built_at();
  EXPECT_EQ(order.size(), 17u);
  EXPECT_TRUE(std::ranges::is_sorted(order));
}

TEST_F(Horizon, PastTheFogMeasuresFromTheCameraInDisplaySpace) {
  const ChunkPos far{7, 0, 0};
  EXPECT_FALSE(app.past_the_fog(far));  // no radii
  app.fog_radii = {97, 1000};
  EXPECT_TRUE(app.past_the_fog(far));
  EXPECT_FALSE(app.past_the_fog({6, 0, 0}));
  // The same place after the origin jump.
  app.rebase_offset = {3125, 0, 3125};
  app.camera.chunk = {3125, 0, 3125};
  EXPECT_TRUE(app.past_the_fog(far));
  EXPECT_FALSE(app.past_the_fog({6, 0, 0}));
  // Vertically against the vertical radius.
  app.fog_radii = {1000, 20};
  EXPECT_TRUE(app.past_the_fog({0, 3, 0}));
  EXPECT_FALSE(app.past_the_fog({0, 2, 0}));
  // A radius of 0 or a camera offset that is not a number puts nothing past it.
  app.fog_radii = {0, 20};
  EXPECT_FALSE(app.past_the_fog({0, 30, 0}));
  app.fog_radii = {1000, 20};
  app.camera.offset[1] = NAN;
  EXPECT_FALSE(app.past_the_fog({0, 30, 0}));
}

TEST_F(Horizon, ADomainChangeDropsTheHorizonMeshesWithTheChunksAndTheWorkInFlight) {
  app.rebase_offset = {3125, 0, 3125};
  app.chunks.set_summary({40, 0, 0}, filled(5, kStone));
  app.chunks.set_summary({0, 9, 0}, filled(5, kStone));
  app.fog_radii = {16, 16};
  app.build_horizon();
  ASSERT_EQ(app.horizon.beyond_fog.size(), 2u);
  app.chunks.set_summary({1, 0, 0}, filled(5, kStone));  // stale, not yet built
  app.chunks.insert({0, 0, 0}, orrvik_core::Chunk::filled({0, 0, 0}, kStone));
  session.tick = 1ms;
  app.remesh();
  ASSERT_TRUE(app.mesh_job.has_value());
  session.renderer->removed.clear();

  ASSERT_TRUE(session.pump(net::Event::DomainChanged{"caves"}));
  EXPECT_EQ(removed_at(), (std::vector<ChunkPos>{{0, 0, 0}, {0, 9, 0}, {1, 0, 0}, {40, 0, 0}}));
  EXPECT_TRUE(app.horizon.beyond_fog.empty());
  EXPECT_FALSE(app.mesh_job.has_value());
  EXPECT_EQ(waiting(), 0u);
}

}  // namespace
}  // namespace client::app::horizon_test
