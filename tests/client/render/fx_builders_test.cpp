// What the blob, line, lightning and particle passes work out on the CPU: box edges, the
// cuts, the sprites' order by picture and the view blocks the shaders read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <vector>

#include "client/render/blob.h"
#include "client/render/lightning.h"
#include "client/render/particle.h"
#include "client/render/selection.h"

namespace client::render {
namespace {

TEST(BoxEdges, TwelveEdgesInOrderTracingTheCube) {
  std::vector<Vec3> lines{{9, 9, 9}};  // appended after what is there
  push_box_edges(lines, {1, 2, 3}, 1);
  ASSERT_EQ(lines.size(), 25u);
  const std::vector<Vec3> got(lines.begin() + 1, lines.end());
  const Vec3 c0{1, 2, 3}, c1{2, 2, 3}, c2{2, 2, 4}, c3{1, 2, 4}, c4{1, 3, 3}, c5{2, 3, 3},
      c6{2, 3, 4}, c7{1, 3, 4};
  const std::vector<Vec3> want{c0, c1, c1, c2, c2, c3, c3, c0, c4, c5, c5, c6,
                               c6, c7, c7, c4, c0, c4, c1, c5, c2, c6, c3, c7};
  EXPECT_EQ(got, want);
  // Every edge of the unit cube once, each one cell long along one axis.
  std::set<std::pair<Vec3, Vec3>> edges;
  for (std::size_t i = 0; i < got.size(); i += 2) {
    const Vec3 &a = got[i], &b = got[i + 1];
    int axes = 0;
    for (int k = 0; k < 3; ++k) axes += a[k] != b[k];
    EXPECT_EQ(axes, 1);
    EXPECT_EQ(std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]) + std::fabs(a[2] - b[2]), 1.0f);
    edges.insert(std::min(a, b) == a ? std::pair{a, b} : std::pair{b, a});
  }
  EXPECT_EQ(edges.size(), 12u);
}

TEST(BoxEdges, BoxesStopAtTheCapCutToIt) {
  std::vector<Vec3> corners(40, Vec3{0, 0, 0});
  std::vector<Vec3> lines;
  push_boxes(lines, corners, 1, 100);  // the fifth box passes 100: cut there
  EXPECT_EQ(lines.size(), 100u);
  lines.clear();
  push_boxes(lines, std::span(corners).first(2), 48, 100);
  EXPECT_EQ(lines.size(), 48u);
  EXPECT_EQ(lines[1], (Vec3{48, 0, 0}));
}

TEST(ChunkCorners, CameraRelativeLowCornersInCells) {
  const std::vector<VisibilityEntry> visible{{{0, 0, 0}, 0}, {{-1, 2, 3}, 1}};
  const auto corners = chunk_corners(visible, {0, 1, 0}, {8, 4.5f, 0});
  ASSERT_EQ(corners.size(), 2u);
  EXPECT_EQ(corners[0], (Vec3{-24, -61.5f, 0}));
  EXPECT_EQ(corners[1], (Vec3{-72, 34.5f, 144}));
}

TEST(BlobInstance, TheTileInTheShadersLayout) {
  const BlobTile tile{
      .offset = {0.25f, -0.5f}, .position = {1, 2, 3}, .half_size = 0.1f, .alpha = 0.7f,
      .falloff = 0.2f};
  EXPECT_EQ(blob_instance(tile),
            (BlobInstance{{1, 2, 3, 0.2f}, {0.1f, 0.7f, 0.25f, -0.5f}}));
}

TEST(LightningView, RightVectorAndPixelSpan) {
  const Mat4 vp{};
  const auto level = lightning::view_block(0, 0, 1.2f, vp, 720);
  EXPECT_NEAR(level.right[0], -1, 1e-6f);  // forward +z: forward × up is −x
  EXPECT_NEAR(level.right[2], 0, 1e-6f);
  EXPECT_NEAR(level.right[3], 2 * std::tan(0.6f) / 720, 1e-9f);
  // Looking up as far as a float pitch goes: still a unit right vector, level.
  const auto up = lightning::view_block(0.3f, std::numbers::pi_v<float> / 2, 1.2f, vp, 0);
  EXPECT_NEAR(std::hypot(up.right[0], up.right[1], up.right[2]), 1, 1e-5f);
  EXPECT_EQ(up.right[1], 0);
  EXPECT_NEAR(up.right[3], 2 * std::tan(0.6f), 1e-6f);  // a height of 0 counts as 1
  // A field of view of 0 keeps the span finite.
  EXPECT_TRUE(std::isfinite(lightning::view_block(0, 0, 0, vp, 100).right[3]));

  const lightning::Stroke s{.from = {1, 2, 3}, .to = {4, 5, 6}, .width = 0.5f,
                            .colour = {0.1f, 0.2f, 0.3f}};
  EXPECT_EQ(lightning::record_of(s),
            (lightning::Record{{1, 2, 3, 0.5f}, {4, 5, 6, 0}, {0.1f, 0.2f, 0.3f, 0}}));
}

TEST(ParticleView, OrthonormalAxesAndTheFogSwitch) {
  const particle::Fog fog{.sky_colour = {0.1f, 0.2f, 0.3f},
                          .far = 100,
                          .up = 50,
                          .curve = 2,
                          .cave_fog = {0.4f, 0.5f, 0.6f},
                          .on = true};
  const auto v = particle::view_block(0.7f, -0.3f, Mat4{}, fog);
  const auto dot = [](const std::array<float, 4>& a, const std::array<float, 4>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  };
  EXPECT_NEAR(dot(v.right, v.right), 1, 1e-5f);
  EXPECT_NEAR(dot(v.up, v.up), 1, 1e-5f);
  EXPECT_NEAR(dot(v.right, v.up), 0, 1e-5f);
  EXPECT_GT(v.up[1], 0);  // up is up
  EXPECT_EQ(v.right[3], 100);
  EXPECT_EQ(v.up[3], 2);
  EXPECT_EQ(v.sky, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 50}));
  EXPECT_EQ(v.cave_fog, (std::array<float, 4>{0.4f, 0.5f, 0.6f, 0}));
  particle::Fog off = fog;
  off.on = false;
  EXPECT_EQ(particle::view_block(0.7f, -0.3f, Mat4{}, off).sky[3], -1);
}

TEST(ParticleOrder, NoPictureFirstThenByHashBytesKeepingOrder) {
  Hash low{}, high{};
  low[31] = 0xff;  // a later byte does not outweigh an earlier one
  high[0] = 1;
  std::vector<particle::Sprite> sprites(6);
  sprites[0].picture = high;
  sprites[1].picture = low;
  sprites[3].picture = high;
  sprites[4].picture = low;
  for (std::size_t i = 0; i < sprites.size(); ++i) sprites[i].size = float(i);
  std::vector<particle::Record> records;
  std::vector<particle::Batch> batches{{std::nullopt, 7, 7}};  // replaced
  particle::order(sprites, records, batches);
  std::vector<float> order;
  for (const auto& r : records) order.push_back(r.centre[3]);
  EXPECT_EQ(order, (std::vector<float>{2, 5, 1, 4, 0, 3}));
  EXPECT_EQ(batches, (std::vector<particle::Batch>{
                         {std::nullopt, 0, 2}, {low, 2, 2}, {high, 4, 2}}));
  particle::order({}, records, batches);
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(batches.empty());
}

}  // namespace
}  // namespace client::render
