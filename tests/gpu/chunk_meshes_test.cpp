// Chunk meshes on the GPU (llvmpipe, offscreen): uploads into pooled buffers, replacement
// and removal, the shared index buffer's growth, and moving everything with the origin.
#include <gtest/gtest.h>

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

}  // namespace chunk_meshes_test
}  // namespace gpu_test
