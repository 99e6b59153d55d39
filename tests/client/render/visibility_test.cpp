// Chunk visibility: the culling volumes and box test, the frame's lists and instance records,
// and the material and column tints they carry.
#include <gtest/gtest.h>

#include <numbers>
#include <optional>
#include <vector>

#include "client/render/tints.h"
#include "client/render/uniforms.h"
#include "client/render/visibility.h"
#include "core/proto/records.h"

namespace client::render {
namespace visibility_test {

using orrvik_core::ChunkPos;

Frustum camera_volume(float yaw = 0) {
  Camera cam{
      .yaw = yaw, .pitch = 0, .fov_y = std::numbers::pi_v<float> / 2, .near = 0.05f, .far = 1000};
  return Frustum::from_matrix(view_projection(cam, 100, 100));
}

/// A volume everything is outside of: one plane facing away from all space.
Frustum nothing() {
  Frustum f;
  for (auto& p : f.planes) p = {0, 0, 0, -1};
  return f;
}
Frustum everything() {
  Frustum f;
  for (auto& p : f.planes) p = {0, 0, 0, 1};
  return f;
}

TEST(Frustum, BoxTestAndDegeneratePlanes) {
  const Frustum f = camera_volume();
  EXPECT_TRUE(f.intersects_box({-1, -1, 4}, {1, 1, 6}));         // ahead
  EXPECT_FALSE(f.intersects_box({-1, -1, -6}, {1, 1, -4}));      // behind
  EXPECT_TRUE(f.intersects_box({-10, -1, -1}, {10, 1, 10}));     // straddles
  EXPECT_FALSE(f.intersects_box({-1, -1, 1050}, {1, 1, 1060}));  // past far
  for (const auto& p : f.planes) EXPECT_NEAR(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 1, 1e-5f);
  const Frustum zero = Frustum::from_matrix(math::Mat4{});
  for (const auto& p : zero.planes) EXPECT_EQ(p, (std::array<float, 4>{0, 0, 0, 0}));
}

TEST(FrameLists, BandsCastersAndRecords) {
  ColumnTints tints;
  // With the camera at (8, 8, 8) the centres lie at 0, exactly 112 and exactly 176 blocks.
  FrameLists lists;
  std::vector<ListedChunk> chunks{{{0, 0, 0}, 3}, {{0, 0, 7}, 0}, {{0, 0, 11}, 0}};
  build_lists(lists, chunks, {0, 0, 0}, {8, 8, 8}, everything(), std::nullopt, tints);
  ASSERT_EQ(lists.records.size(), 3u);
  EXPECT_TRUE(lists.casters.empty());
  EXPECT_EQ(lists.visible.size(), 3u);
  ASSERT_EQ(lists.near_sprites.size(), 1u);  // 112 exactly is not near
  EXPECT_EQ(lists.near_sprites[0].chunk, (std::array<std::int32_t, 3>{0, 0, 0}));
  ASSERT_EQ(lists.near_cutout.size(), 2u);  // 176 exactly is far
  ASSERT_EQ(lists.far_cutout.size(), 1u);
  EXPECT_EQ(lists.far_cutout[0], (VisibilityEntry{{0, 0, 11}, 2}));
  EXPECT_EQ(lists.records[0].offset, (math::Vec3{-8, -8, -8}));
  EXPECT_EQ(lists.records[0].open_sky, 3);
  EXPECT_EQ(lists.records[2].origin, (std::array<float, 3>{0, 0, 176}));
  EXPECT_EQ(lists.records[1].corners[3], (std::array<float, 4>{1, 1, 1, 0}));

  // Outside the view, touching cascade 1 only: a record but no visible entry.
  std::optional<std::array<Frustum, 3>> cascades{{nothing(), everything(), everything()}};
  build_lists(lists, {{{5, 0, 0}, 0}}, {0, 0, 0}, {0, 0, 0}, nothing(), cascades, tints);
  EXPECT_TRUE(lists.visible.empty());
  EXPECT_EQ(lists.casters, (std::vector<VisibilityEntry>{{{5, 0, 0}, 0}}));
  EXPECT_EQ(lists.records.size(), 1u);
  build_lists(lists, {{{5, 0, 0}, 0}}, {0, 0, 0}, {0, 0, 0}, nothing(), std::nullopt, tints);
  EXPECT_TRUE(lists.records.empty());
}

TEST(FrameLists, ARecordsOriginIsTheChunksPlaceInTheWorldWhateverTheRebases) {
  // After the origin jump the keys and the camera move by the shift alike: the offset and
  // the origin (what cell variation, tint field and wind read) come out as before it.
  ColumnTints tints;
  FrameLists before;
  FrameLists after;
  build_lists(before, {{{0, 0, 11}, 0}}, {0, 0, 0}, {8, 8, 8}, everything(), std::nullopt, tints);
  build_lists(after, {{{3125, 0, 3136}, 0}}, {3125, 0, 3125}, {8, 8, 8}, everything(),
              std::nullopt, tints, {3125, 0, 3125});
  ASSERT_EQ(after.records.size(), 1u);
  EXPECT_EQ(after.records[0].origin, (std::array<float, 3>{0, 0, 176}));
  EXPECT_EQ(after.records[0].offset, before.records[0].offset);
}

TEST(FrameLists, FarFromTheOriginStaysPrecise) {
  EXPECT_EQ(camera_relative({100'000'001, 0, -100'000'000}, {100'000'000, 0, -100'000'000},
                            {0.25f, 0, 15.5f}),
            (math::Vec3{15.75f, 0, -15.5f}));
}

TEST(FrameLists, InstanceCapacityGrowsToPowersOfTwo) {
  EXPECT_EQ(instance_capacity(64, 65), 128u);
  EXPECT_EQ(instance_capacity(128, 128), 128u);
  EXPECT_EQ(instance_capacity(0, 1), 1u);
  EXPECT_EQ(instance_capacity(64, 0), 64u);
  EXPECT_EQ(instance_capacity(128, 1000), 1024u);
}

orrvik_core::proto::MaterialDef material(std::uint16_t id,
                                         std::optional<orrvik_core::proto::MaterialTint> tint,
                                         bool sway = false) {
  orrvik_core::proto::MaterialDef m;
  m.id = id;
  m.tint = tint;
  m.sway = sway;
  return m;
}

TEST(Tints, RowsFromTheMaterialTable) {
  auto empty = tint_rows({}, {});
  EXPECT_EQ(empty.rows.size(), 1u);
  EXPECT_FALSE(empty.tint_any);

  const std::vector<orrvik_core::proto::MaterialDef> mats{
      material(2, orrvik_core::proto::MaterialTint{255, 0, {255, 128, 0}, {64, 64, 64}}),
      material(4, std::nullopt, true), material(1, std::nullopt)};
  const std::vector<std::pair<std::uint16_t, float>> fluids{{7, 0.0f}};
  auto t = tint_rows(mats, fluids);
  ASSERT_EQ(t.rows.size(), 8u);
  EXPECT_TRUE(t.tint_any);
  EXPECT_TRUE(t.sway_any);
  EXPECT_EQ(t.rows[2].params, (std::array<float, 4>{1, 1, 0, 0}));  // period 0 stored as 1
  EXPECT_EQ(t.rows[2].low, (std::array<float, 4>{1.9921875f, 1, 0, 0}));
  EXPECT_EQ(t.rows[2].high, (std::array<float, 4>{0.5f, 0.5f, 0.5f, 0}));
  EXPECT_EQ(t.rows[1], MaterialTintRow{});  // untinted keeps period 0
  EXPECT_EQ(t.rows[4].params[2], 0.083333336f);
  EXPECT_EQ(t.rows[7].params[3], 1.0f);

  std::vector<MaterialTintRow> rows(3);
  rows[1].params[3] = 5;
  apply_fluid_opacity(rows, fluids);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[7].params[3], 1.0f);
  EXPECT_EQ(rows[1].params[3], 0.0f);
  std::vector<MaterialTintRow> none;
  apply_fluid_opacity(none, {});
  EXPECT_EQ(none.size(), 1u);
}

TEST(Tints, CornerBlendsAndTheCache) {
  ColumnTints t;
  EXPECT_EQ(corner_tint_of(t, 0, 0), (std::array<float, 3>{1, 1, 1}));
  t.set({0, 5, 0}, {0, 128, 255});
  // Corner (1, 1) is shared by columns (0,0), (1,0), (0,1), (1,1): one tinted of four.
  EXPECT_EQ(corner_tint_of(t, 1, 1), (std::array<float, 3>{0.75f, 1, (1.9921875f + 3) / 4}));
  EXPECT_EQ(corner_tint_of(t, 2, 2), (std::array<float, 3>{1, 1, 1}));
  for (int x = -3; x <= 3; ++x)
    for (int z = -3; z <= 3; ++z) t.corners_of({x, z});
  EXPECT_EQ(t.corners.size(), 49u);
  t.set({0, 9, 0}, {0, 128, 255});  // the same colour: cache untouched
  EXPECT_EQ(t.corners.size(), 49u);
  t.set({0, 0, 0}, {10, 10, 10});  // a change: exactly the 3 × 3 around it
  EXPECT_EQ(t.corners.size(), 40u);
  for (int dx = -1; dx <= 1; ++dx)
    for (int dz = -1; dz <= 1; ++dz) EXPECT_FALSE(t.corners.contains({dx, dz}));
  EXPECT_NEAR(t.corners_of({0, 0})[0][0], (10 / 128.0f + 3) / 4, 1e-7f);
  t.shift(2, -1);
  EXPECT_TRUE(t.corners.empty());
  EXPECT_TRUE(t.tints.contains({2, -1}));
  t.clear();
  EXPECT_TRUE(t.tints.empty());
}

}  // namespace visibility_test
}  // namespace client::render
