// Chunk meshes on the GPU (llvmpipe, offscreen): uploads into pooled buffers, replacement
// and removal, the shared index buffer's growth, and moving everything with the origin.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "client/render/chunk_meshes.h"
#include "client/render/depth.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace chunk_meshes_test {

using client::render::ChunkMeshes;
using orrvik_core::ChunkPos;
namespace mesher = client::mesher;

std::vector<mesher::Quad> quads(std::size_t n) {
  mesher::Quad q;
  q.u_size = 1;
  q.v_size = 1;
  return std::vector<mesher::Quad>(n, q);
}

mesher::Mesh opaque_mesh(std::size_t n) {
  mesher::Mesh m;
  m.opaque = quads(n);
  return m;
}

class ChunkMeshesOnGpu : public Offscreen {};

TEST_F(ChunkMeshesOnGpu, UploadsStreamsIntoPooledBuffers) {
  ChunkMeshes meshes(gpu_);
  EXPECT_EQ(meshes.quad_capacity(), 4096u);
  EXPECT_EQ(meshes.quad_indices().buffer->size(), 4096u * 24);

  mesher::Mesh m = opaque_mesh(100);  // 400 vertices, 3,200 bytes: class 4096
  m.fluid.resize(8);
  m.cutout = quads(2);
  m.open_sky.bits = 64;
  meshes.set_chunk({1, 2, 3}, m);
  const auto& stored = meshes.meshes().at({1, 2, 3});
  EXPECT_EQ(stored.opaque->size(), 4096u);
  EXPECT_EQ(stored.opaque->label(), "chunk-vertices");
  EXPECT_EQ(stored.opaque_index_count, 600u);
  ASSERT_TRUE(stored.fluid);
  EXPECT_EQ(stored.fluid->second, 12u);
  EXPECT_FALSE(stored.glass);
  ASSERT_TRUE(stored.cutout);
  EXPECT_EQ(stored.cutout->second, 12u);
  EXPECT_EQ(stored.bytes, 3200u + 96u + 64u);
  EXPECT_EQ(stored.open_sky, 64);
  EXPECT_EQ(meshes.pool().created(), 3u);
  const auto vram = meshes.vram();
  EXPECT_EQ(vram.meshes, 4096u + 2048u + 2048u);
  EXPECT_EQ(vram.written, 3200u + 96u + 64u);
  EXPECT_EQ(vram.idle, 0u);

  // Re-uploading a similar mesh takes its own buffers back: nothing created.
  const auto* first = stored.opaque.get();
  m.opaque = quads(110);
  meshes.set_chunk({1, 2, 3}, m);
  EXPECT_EQ(meshes.pool().created(), 3u);
  EXPECT_EQ(meshes.meshes().at({1, 2, 3}).opaque.get(), first);
  EXPECT_TRUE(heard_.empty());
}

TEST_F(ChunkMeshesOnGpu, SpritesOnlyAndBlockListsFollowTheirOwnEmptiness) {
  ChunkMeshes meshes(gpu_);
  mesher::Mesh m;
  m.sprites = {{.material = 5, .light = 9, .x = 1, .y = 0, .z = 2, .height = 3, .flags = 1}};
  m.models = {{.material = 40, .x = 1, .y = 2, .z = 3}};
  meshes.set_chunk({0, 0, 0}, m);
  const auto& stored = meshes.meshes().at({0, 0, 0});
  EXPECT_EQ(stored.opaque->size(), 2048u);
  EXPECT_EQ(stored.opaque_index_count, 0u);
  ASSERT_TRUE(stored.sprites);
  EXPECT_EQ(stored.sprites->second, 2u);  // a crossed plant: two cards
  EXPECT_EQ(stored.bytes, 96u);

  // No surfaces but model blocks: the mesh goes, the model list stays.
  mesher::Mesh models_only;
  models_only.models = {{.material = 41, .x = 0, .y = 0, .z = 0}};
  models_only.listed_blocks = {{.material = 7, .x = 4, .y = 4, .z = 4}};
  meshes.set_chunk({0, 0, 0}, models_only);
  EXPECT_FALSE(meshes.meshes().contains({0, 0, 0}));
  EXPECT_EQ(meshes.models().at({0, 0, 0}), models_only.models);
  EXPECT_EQ(meshes.listed_blocks().at({0, 0, 0}), models_only.listed_blocks);
  EXPECT_EQ(meshes.pool().held(), 2048u + 2048u);

  meshes.remove_chunk({0, 0, 0});
  EXPECT_TRUE(meshes.models().empty());
  EXPECT_TRUE(meshes.listed_blocks().empty());
}

TEST_F(ChunkMeshesOnGpu, IndexCapacityGrowsToCoverTheLargestStream) {
  ChunkMeshes meshes(gpu_);
  meshes.set_chunk({0, 0, 0}, opaque_mesh(4096));
  EXPECT_EQ(meshes.quad_capacity(), 4096u);
  meshes.set_chunk({0, 0, 1}, opaque_mesh(16'385));
  EXPECT_EQ(meshes.quad_capacity(), 32'768u);
  EXPECT_EQ(meshes.quad_indices().buffer->size(), 32'768u * 24);
  meshes.set_chunk({0, 0, 1}, opaque_mesh(1));
  EXPECT_EQ(meshes.quad_capacity(), 32'768u);  // never shrinks
  EXPECT_TRUE(heard_.empty());
}

TEST_F(ChunkMeshesOnGpu, RebaseMovesEveryChunkKeyedEntry) {
  ChunkMeshes meshes(gpu_);
  mesher::Mesh m = opaque_mesh(4);
  m.models = {{.material = 3, .x = 0, .y = 0, .z = 0}};
  m.listed_blocks = {{.material = 9, .x = 1, .y = 1, .z = 1}};
  meshes.set_chunk({2, 0, -1}, m);
  meshes.tints().set({2, 0, -1}, {200, 100, 50});
  meshes.tints().corners_of({2, -1});
  const auto* buffer = meshes.meshes().at({2, 0, -1}).opaque.get();

  meshes.rebase({0, 0, 0});
  EXPECT_TRUE(meshes.meshes().contains({2, 0, -1}));
  EXPECT_EQ(meshes.tints().corners.size(), 1u);

  meshes.rebase({-100, 3, 50});
  EXPECT_EQ(meshes.meshes().at({-98, 3, 49}).opaque.get(), buffer);
  EXPECT_TRUE(meshes.models().contains({-98, 3, 49}));
  EXPECT_TRUE(meshes.listed_blocks().contains({-98, 3, 49}));
  EXPECT_TRUE(meshes.tints().tints.contains({-98, 49}));
  EXPECT_TRUE(meshes.tints().corners.empty());
  EXPECT_EQ(meshes.shift(), (std::array<std::int64_t, 3>{-100, 3, 50}));
  // And back: everything sits where it was.
  meshes.rebase({100, -3, -50});
  EXPECT_EQ(meshes.shift(), (std::array<std::int64_t, 3>{0, 0, 0}));
  EXPECT_TRUE(meshes.listed_blocks().contains({2, 0, -1}));
  EXPECT_EQ(meshes.tints().tints.at({2, -1}), (std::array<std::uint8_t, 3>{200, 100, 50}));

  meshes.clear();
  EXPECT_TRUE(meshes.meshes().empty());
  EXPECT_TRUE(meshes.tints().tints.empty());
  EXPECT_EQ(meshes.pool().held(), 2048u);
}

TEST_F(ChunkMeshesOnGpu, DepthTargetIsAtLeastOneTexel) {
  const auto depth =
      client::render::make_depth_with(*gpu_.device, 0, 0, gpu::kTextureRenderAttachment);
  EXPECT_EQ(depth.width, 1u);
  EXPECT_EQ(depth.height, 1u);
  EXPECT_EQ(depth.texture->label(), "depth");
  EXPECT_EQ(depth.texture->format(), gpu::TextureFormat::Depth32Float);
  const auto wide =
      client::render::make_depth_with(*gpu_.device, 640, 360, gpu::kTextureRenderAttachment);
  EXPECT_EQ(wide.texture->width(), 640u);
  EXPECT_EQ(wide.texture->height(), 360u);
  EXPECT_EQ(client::render::atlas_vram(32), 5461u);
  EXPECT_TRUE(heard_.empty());
}

TEST(ChunkStreams, SpriteInstancesAndLayouts) {
  const std::vector<mesher::MeshSprite> sprites{
      {.material = 5, .light = 0x1234, .x = 1, .y = 3, .z = 2, .height = 6, .flags = 1},
      {.material = 6, .light = 0, .x = 0, .y = 0, .z = 0, .height = 3, .flags = 2}};
  const auto out = client::render::sprite_instances({1, 0, -1}, sprites);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].anchor, (std::array<float, 4>{0.5f, 1, 2.5f / 3, 2}));
  EXPECT_EQ(out[0].world, (std::array<float, 4>{16.5f, 1, -16 + 2.5f / 3, 0.7853982f}));
  EXPECT_EQ(out[1].world[3], 2.3561945f);
  EXPECT_EQ(out[0].flags, 1u);
  EXPECT_EQ(out[0].material_light, 0x12340005u);
  EXPECT_EQ(out[2].flags, 0u);
  EXPECT_EQ(out[2].world[3], 0);

  EXPECT_EQ(client::render::chunk_instance_layout().attributes.size(), 6u);
  EXPECT_EQ(client::render::chunk_instance_layout(true).attributes.size(), 1u);
  EXPECT_EQ(client::render::fluid_vertex_layout().attributes[2].location, 3u);
  EXPECT_EQ(client::render::quad_capacity_for(4096, 7 * 4), 4096u);
  EXPECT_EQ(client::render::quad_capacity_for(4096, 65'540), 32'768u);
  EXPECT_EQ(client::render::index_count(6), 6u);
}


namespace back_faces {

namespace render = client::render;

mesher::Quad facing(std::uint8_t direction, orrvik_core::MaterialId material = 1,
                    std::uint8_t slice = 0) {
  mesher::Quad q;
  q.axis = direction / 2;
  q.positive = direction % 2;
  q.slice = slice;
  q.u_size = 1;
  q.v_size = 1;
  q.material = material;
  return q;
}

// Bit d for direction d: x− 0, x+ 1, y− 2, y+ 3, z− 4, z+ 5.
constexpr std::uint8_t kXNeg = 1, kXPos = 2, kYNeg = 4, kYPos = 8, kZNeg = 16, kZPos = 32;

TEST(BackDirections, FromTheChunksCameraRelativeCornerAndItsFacePlanes) {
  // lo = the chunk's lowest corner minus the eye, blocks: 0 puts the eye on the chunk's low
  // plane, −16 on its high plane.
  // Faces as near the chunk's sides as they come: x+ on plane 1, x− on plane 47, and so on.
  render::FaceRanges span{.start = {0, 1, 2, 3, 4, 5, 6},
                          .low = {47, 1, 47, 1, 47, 1},
                          .high = {47, 1, 47, 1, 47, 1},
                          .ordered = true};
  // Faces of the middle block layer of each axis, cells 21 to 27: x+ on planes 22 to 24,
  // x− on 24 to 26, and the same on y and z.
  render::FaceRanges middle{.start = {0, 2, 4, 6, 8, 10, 12},
                            .low = {24, 22, 24, 22, 24, 22},
                            .high = {26, 24, 26, 24, 26, 24},
                            .ordered = true};
  const struct {
    std::array<float, 3> lo;
    std::uint8_t span, middle;
  } table[] = {
      // The eye in the chunk's middle: only the middle faces' planes tell.
      {{-8, -8, -8}, 0, 0},
      {{-9, -8, -8}, 0, kXNeg},
      {{-0.001f, -15.999f, -8}, 0, kXPos | kYNeg},  // just inside both planes
      {{0, -8, -8}, kXPos, kXPos},                  // on the low x plane
      {{0.001f, -8, -8}, kXPos, kXPos},
      {{-16, -8, -8}, kXNeg, kXNeg},  // on the high x plane
      {{-40, -8, -8}, kXNeg, kXNeg},
      {{-8, 0, -8}, kYPos, kYPos},
      {{-8, -16, -8}, kYNeg, kYNeg},
      {{-8, -8, 3}, kZPos, kZPos},
      {{-8, -8, -16.5f}, kZNeg, kZNeg},
      {{20, 20, 20}, kXPos | kYPos | kZPos, kXPos | kYPos | kZPos},
      {{-30, -16, 0}, kXNeg | kYNeg | kZPos, kXNeg | kYNeg | kZPos},
      // Around the middle faces' limits: x+ faces on plane 22 from an eye a cell before it
      // (7 blocks in) are skipped, from nearer not; x− faces on plane 26 from a cell past it.
      {{-7, -3, -3}, 0, kXPos | kYPos | kZPos},
      {{-7.01f, -3, -3}, 0, kYPos | kZPos},
      {{-9, -9, -9}, 0, kXNeg | kYNeg | kZNeg},
      {{-8.99f, -9, -9}, 0, kYNeg | kZNeg},
  };
  for (const auto& row : table) {
    const std::string at = std::to_string(row.lo[0]) + ", " + std::to_string(row.lo[1]) + ", " +
                           std::to_string(row.lo[2]);
    EXPECT_EQ(render::back_directions(row.lo, span), row.span) << at;
    EXPECT_EQ(render::back_directions(row.lo, middle), row.middle) << at;
  }
  span.ordered = false;
  EXPECT_EQ(render::back_directions({20, 20, 20}, span), 0u);
}

TEST(BackDirections, FaceListsSplitByDirectionAndFallBackWhenOutOfOrder) {
  // Two x−, no x+, one y−, three y+, none toward z− and one toward z+.
  std::vector<mesher::Quad> list{facing(0, 4), facing(0, 2), facing(2, 4), facing(3, 9),
                                 facing(3, 2), facing(3, 2), facing(5, 4)};
  const auto faces = render::face_list(list);
  EXPECT_TRUE(faces.ranges.ordered);
  EXPECT_EQ(faces.ranges.start, (std::array<std::uint32_t, 7>{0, 2, 2, 3, 6, 6, 7}));
  // Planes: slice, plus one toward +axis.
  list[0].slice = 9;
  list[1].slice = 4;
  list[3].slice = 30;
  list[4].slice = 2;
  list[5].slice = 17;
  list[6].slice = 47;
  const auto planes = render::face_list(list).ranges;
  EXPECT_EQ(planes.low[0], 4);
  EXPECT_EQ(planes.high[0], 9);
  EXPECT_EQ(planes.low[2], 0);
  EXPECT_EQ(planes.high[2], 0);
  EXPECT_EQ(planes.low[3], 3);
  EXPECT_EQ(planes.high[3], 31);
  EXPECT_EQ(planes.low[5], 48);
  EXPECT_EQ(planes.high[5], 48);
  EXPECT_EQ(faces.materials, (std::vector<orrvik_core::MaterialId>{2, 4, 9}));

  EXPECT_TRUE(render::face_list({}).ranges.ordered);  // nothing: every range empty
  std::swap(list[1], list[2]);  // y− before an x−
  const auto unordered = render::face_list(list);
  EXPECT_FALSE(unordered.ranges.ordered);
  const auto whole = render::draw_ranges(unordered.ranges, 42, kXNeg | kYPos);
  ASSERT_EQ(whole.count, 1u);
  EXPECT_EQ(whole.runs[0], (render::IndexRange{0, 42}));
}

TEST(OutsideDirections, BoxesOfEachDirectionsFacesAgainstTheView) {
  // x+ faces: a 3 × 6 cell quad on plane 3 at (y, z) = (6, 9) and a unit one on plane 30 at
  // (40, 2). y− faces: one 48 × 48 quad on plane 0.
  auto a = facing(1, 1, 2);
  a.u_start = 6;
  a.v_start = 9;
  a.u_size = 3;
  a.v_size = 6;
  auto b = facing(1, 1, 29);
  b.u_start = 40;
  b.v_start = 2;
  auto c = facing(2);
  c.u_size = 48;
  c.v_size = 48;
  const std::vector<mesher::Quad> list{a, b, c};
  const auto faces = render::face_list(list).ranges;
  using Cells = std::array<std::uint8_t, 3>;
  EXPECT_EQ(faces.box_low[1], (Cells{3, 6, 2}));
  EXPECT_EQ(faces.box_high[1], (Cells{30, 41, 15}));
  EXPECT_EQ(faces.box_low[2], (Cells{0, 0, 0}));
  EXPECT_EQ(faces.box_high[2], (Cells{48, 0, 48}));

  // A view of everything with x < 0 (one plane; the others let all through): the eye at the
  // origin, the chunk's lowest corner at `lo`. The x+ faces span x = lo + 1 to lo + 10, the
  // y− face lo to lo + 16; each list is left out once all of it lies more than a block past
  // the plane.
  render::Frustum left{};
  for (auto& p : left.planes) p = {0, 0, 0, 1};
  left.planes[0] = {-1, 0, 0, 0};
  const struct {
    float x;
    std::uint8_t want;
  } table[] = {{-40, 0},    {-17.5f, 0},  {-2, 0}, {0, 0}, {0.5f, kXPos},
               {1, kXPos}, {1.5f, kXPos | kYNeg}, {30, kXPos | kYNeg}};
  for (const auto& row : table) {
    EXPECT_EQ(render::outside_directions({row.x, -3, 5}, faces, left), row.want) << row.x;
  }
  // Directions without faces are never set; a list out of order is drawn whole.
  EXPECT_EQ(render::outside_directions({100, 0, 0}, faces, left), kXPos | kYNeg);
  auto unordered = faces;
  unordered.ordered = false;
  EXPECT_EQ(render::outside_directions({100, 0, 0}, unordered, left), 0u);
}

TEST(BackDirections, DrawRangesLeaveOutSkippedDirectionsAndMergeNeighbours) {
  // Quads per direction: x− 2, x+ 1, y− 0, y+ 3, z− 1, z+ 2 (nine quads, 54 indices).
  render::FaceRanges faces{.start = {0, 2, 3, 3, 6, 7, 9}, .ordered = true};
  using R = render::IndexRange;
  const struct {
    std::uint8_t skipped;
    std::vector<R> want;
  } table[] = {
      {0, {{0, 54}}},
      {kXPos, {{0, 12}, {18, 36}}},
      {kYNeg, {{0, 54}}},  // an empty direction splits nothing
      {kXNeg | kYNeg | kZNeg, {{12, 24}, {42, 12}}},
      {kXPos | kYPos | kZPos, {{0, 12}, {36, 6}}},
      {kXNeg | kXPos | kYPos, {{36, 18}}},
      {63, {}},
  };
  for (const auto& row : table) {
    const auto got = render::draw_ranges(faces, 54, row.skipped);
    EXPECT_EQ(std::vector<R>(got.runs.begin(), got.runs.begin() + got.count), row.want)
        << "skipped " << int(row.skipped);
  }
  // Ranges that do not cover the list's indices are not trusted: the list is drawn whole.
  const auto stale = render::draw_ranges(faces, 60, kXPos);
  ASSERT_EQ(stale.count, 1u);
  EXPECT_EQ(stale.runs[0], (R{0, 60}));
  EXPECT_EQ(render::draw_ranges(faces, 0, 0).count, 0u);
}

}  // namespace back_faces
}  // namespace chunk_meshes_test
}  // namespace gpu_test
