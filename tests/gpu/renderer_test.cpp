// The GPU renderer on llvmpipe, offscreen: what construction builds, the memory figures, the
// world bind group's rebuilds, the frame's depth and instance buffers, its clear, terrain
// drawn, and the chunk-keyed state following the floating origin.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <algorithm>
#include <string>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/gpu_renderer.h"
#include "client/render/place_fog.h"
#include "client/texture/atlas.h"
#include "core/proto/records.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace renderer_test {

using client::render::Camera;
using client::render::GpuRenderer;
using orrvik_core::ChunkPos;
namespace mesher = client::mesher;
namespace render = client::render;

/// A floor over the whole chunk at its lowest cell plane, lit by full sun.
mesher::Mesh floor_mesh() {
  mesher::Quad q;
  q.axis = 1;
  q.positive = 1;
  q.u_size = 48;
  q.v_size = 48;
  q.light = {0xF000, 0xF000, 0xF000, 0xF000};
  q.occlusion = {3, 3, 3, 3};
  mesher::Mesh m;
  m.opaque.push_back(q);
  return m;
}

/// Looking straight down (just short of vertical) from above the middle of chunk 0.
Camera looking_down() {
  return {.chunk = {0, 0, 0},
          .offset = {8, 6, 8},
          .yaw = 0,
          .pitch = -1.5f,
          .fov_y = 1.2f,
          .near = 0.05f,
          .far = 1000};
}

/// A frame that hands the renderer a view of a texture of its own.
class TextureTarget final : public render::Target {
 public:
  explicit TextureTarget(std::shared_ptr<gpu::TextureView> view) : view_(std::move(view)) {}
  void clear(const char* /*label*/, std::array<float, 4> /*rgba*/) override {}
  std::shared_ptr<gpu::TextureView> frame_view() const override { return view_; }

 private:
  std::shared_ptr<gpu::TextureView> view_;
};

class RendererOnGpu : public Offscreen {
 protected:
  void expect_quiet() {
    for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
  }
};

TEST_F(RendererOnGpu, BuildsForAZeroSizedWindowWithoutASurfaceFormat) {
  ASSERT_FALSE(gpu_.surface_format);
  GpuRenderer r(gpu_, 0, 0, 0);
  expect_quiet();
  EXPECT_EQ(r.target_format(), gpu::TextureFormat::Rgba8UnormSrgb);
  EXPECT_EQ(r.depth().texture->width(), 1u);
  EXPECT_EQ(r.depth().texture->height(), 1u);
  EXPECT_EQ(r.depth().texture->format(), gpu::TextureFormat::Depth32Float);
  EXPECT_EQ((r.depth_size()), (std::array<std::uint32_t, 2>{0, 0}));

  const render::Vram v = r.vram();
  EXPECT_EQ(v, (render::Vram{.meshes = 0,
                             .written = 0,
                             .idle = 0,
                             .atlas = 5461,
                             .depth = 0,
                             .post = 0,
                             .shared = 6'144 + 98'304}));
  EXPECT_EQ(r.atlas().side, 32u);
  EXPECT_EQ(r.tint_table().rows().size(), 1u);
  EXPECT_EQ(r.instances()->label(), "chunk-instances");
  EXPECT_EQ(r.world_bind_group()->label(), "world");
  EXPECT_EQ(r.atlas_view(), nullptr);  // the placeholder is no server atlas
  EXPECT_FALSE(r.has_post());
}

TEST_F(RendererOnGpu, ClearsTheWorldPassToTheSkyWithoutPlaceFog) {
  GpuRenderer r(gpu_, 0, 16, 16);
  auto frame = target(16, 16);
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
    r.look.lighting_mode = mode;
    TextureTarget t(gpu_.device->create_view(frame));
    render::View view{.position = {}, .yaw = 0, .pitch = 0, .fov = 1.2f};
    r.render(t, view, 16, 16);
    // The cloud pass paints the sky over every pixel the terrain leaves free.
    EXPECT_EQ(r.last_clear(), (std::array<float, 4>{0.42f, 0.6f, 0.83f, 1})) << int(mode);
    EXPECT_TRUE(r.deck().prepared());
  }
  expect_quiet();
  const std::vector<std::string> passes = gpu_.queue->last_submitted();
  ASSERT_FALSE(passes.empty());
  EXPECT_EQ(passes.front(), "frame");
}

TEST_F(RendererOnGpu, PlaceFogAtTheCameraTintsTheClearInSimpleAndClassic) {
  GpuRenderer r(gpu_, 0, 16, 16);
  r.place_fog().set({0, 0}, orrvik_core::proto::ChunkFog{
                                      .colour = {255, 0, 0}, .visibility = 64, .top = {}, .bottom = {}});
  r.look.sky.intensity = 0.5f;
  auto frame = target(16, 16);
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
    r.look.lighting_mode = mode;
    r.render_into(gpu_.device->create_view(frame), looking_down(), 16, 16);
    const auto& [here, at, grid] = r.fog_record();
    ASSERT_GT(grid[1], 0.5f);
    if (mode == 2) {  // beautiful leaves the fog to its own chain
      EXPECT_EQ(r.last_clear(), (std::array<float, 4>{0.42f, 0.6f, 0.83f, 1}));
      continue;
    }
    const render::place_fog::Sample s{.colour = {here[0], here[1], here[2]},
                                      .density = here[3],
                                      .top = at[2],
                                      .bottom = grid[3]};
    const auto [a, fr, fg, fb] = render::place_fog::amount(s, s, at[3], at[3], 512);
    ASSERT_GT(a, 0.5f);
    const std::array<float, 3> fog{fr, fg, fb}, sky{0.42f, 0.6f, 0.83f};
    EXPECT_EQ(grid[2], 0.5f);  // daylight
    for (int i = 0; i < 3; ++i)
      EXPECT_FLOAT_EQ(r.last_clear()[i], sky[i] + a * (fog[i] * 0.5f - sky[i])) << i;
  }
  expect_quiet();
}

TEST_F(RendererOnGpu, DepthFollowsTheFrameSizeAndAZeroSizeKeepsIt) {
  GpuRenderer r(gpu_, 0, 16, 16);
  const auto first = r.depth().texture;
  auto frame = target(32, 8);
  r.render_into(gpu_.device->create_view(frame), looking_down(), 32, 8);
  EXPECT_NE(r.depth().texture, first);
  EXPECT_EQ(r.depth().texture->width(), 32u);
  EXPECT_EQ(r.depth().texture->height(), 8u);
  EXPECT_EQ(r.vram().depth, 32u * 8 * 4);

  const auto resized = r.depth().texture;
  // A zero width or height (a minimised window) keeps the target; the pass is then not
  // drawn into a frame of another size.
  r.render_into(gpu_.device->create_view(frame), looking_down(), 0, 8);
  EXPECT_EQ(r.depth().texture, resized);
  EXPECT_EQ((r.depth_size()), (std::array<std::uint32_t, 2>{32, 8}));
  // The same size again keeps it too.
  r.render_into(gpu_.device->create_view(frame), looking_down(), 32, 8);
  EXPECT_EQ(r.depth().texture, resized);
  expect_quiet();
}

TEST_F(RendererOnGpu, TheSettersRebuildTheWorldBindGroup) {
  GpuRenderer r(gpu_, 0, 8, 8);
  auto group = r.world_bind_group();

  const std::array<std::optional<client::texture::Image>, 5> slots{};
  r.set_atlas(client::texture::Atlas::build(slots));  // five slots: a grid of 4
  EXPECT_NE(r.world_bind_group(), group);
  EXPECT_EQ(r.atlas().grid, 4u);
  EXPECT_EQ(r.atlas().side, 128u);
  EXPECT_EQ(r.vram().atlas, 128u * 128 * 16 / 3);
  ASSERT_NE(r.atlas_view(), nullptr);
  EXPECT_EQ(r.atlas_view()->width, 128u);
  group = r.world_bind_group();

  orrvik_core::proto::MaterialDef m;
  m.id = 2;
  r.set_tints(std::span(&m, 1));
  EXPECT_NE(r.world_bind_group(), group);
  EXPECT_EQ(r.tint_table().rows().size(), 3u);
  group = r.world_bind_group();

  const std::array<std::pair<std::uint16_t, float>, 1> opacity{{{7, 0.0f}}};
  r.set_fluid_opacity(opacity);
  EXPECT_NE(r.world_bind_group(), group);
  ASSERT_EQ(r.tint_table().rows().size(), 8u);
  EXPECT_EQ(r.tint_table().rows()[7].params[3], 1.0f);
  EXPECT_EQ(r.tint_table().buffer()->size(), 8u * 48);
  expect_quiet();
}

TEST_F(RendererOnGpu, DrawsTerrainUnderTheCamera) {
  GpuRenderer r(gpu_, 0, 32, 32);
  auto frame = target(32, 32);
  // Looking up with no terrain anywhere: the sky.
  Camera up = looking_down();
  up.pitch = 1.5f;
  r.render_into(gpu_.device->create_view(frame), up, 32, 32);
  const auto sky = texel(read(*frame), 32, 16, 16);

  r.set_chunk({0, 0, 0}, floor_mesh());
  r.render_into(gpu_.device->create_view(frame), looking_down(), 32, 32);
  expect_quiet();
  EXPECT_EQ(r.stats().drawn, 1u);
  EXPECT_EQ(r.stats().meshes, 1u);
  // The floor fills the view: the middle is no longer the sky.
  EXPECT_NE(texel(read(*frame), 32, 16, 16), sky);

  // Looking up, the floor is behind the camera: the sky again.
  r.render_into(gpu_.device->create_view(frame), up, 32, 32);
  EXPECT_EQ(texel(read(*frame), 32, 16, 16), sky);
}

TEST_F(RendererOnGpu, DrawsEveryStreamOfAChunkWithoutAFault) {
  GpuRenderer r(gpu_, 0, 32, 32);
  mesher::Mesh m = floor_mesh();
  m.cutout = m.opaque;
  m.see_through = m.opaque;
  m.fluid.resize(4);
  m.sprites.push_back({.material = 0, .light = 0xF000, .x = 4, .y = 3, .z = 4, .height = 3,
                       .flags = 1});
  r.set_chunk({0, 0, 0}, m);
  r.set_chunk({0, -1, 0}, m);  // under the first, hidden by it
  auto frame = target(32, 32);
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
    r.look.lighting_mode = mode;
    r.render_into(gpu_.device->create_view(frame), looking_down(), 32, 32);
  }
  EXPECT_EQ(r.stats().drawn, 2u);
  expect_quiet();
}

TEST_F(RendererOnGpu, InstanceRecordsGrowTheirBufferToThePowerOfTwo) {
  GpuRenderer r(gpu_, 0, 8, 8);
  EXPECT_EQ(r.instance_capacity(), 64u);
  // 65 chunks in a row before a camera looking along +z from far back.
  for (int z = 0; z < 65; ++z) r.set_chunk({0, 0, z}, floor_mesh());
  const Camera cam{.chunk = {0, 0, -2},
                   .offset = {8, 8, 8},
                   .yaw = 0,
                   .pitch = 0,
                   .fov_y = 1.2f,
                   .near = 0.05f,
                   .far = 4000};
  auto frame = target(8, 8);
  r.render_into(gpu_.device->create_view(frame), cam, 8, 8);
  EXPECT_EQ(r.stats().drawn, 65u);
  EXPECT_EQ(r.instance_capacity(), 128u);
  EXPECT_EQ(r.instances()->size(), 128u * 96);
  EXPECT_EQ(r.vram().shared, 128u * 96 + 98'304);
  expect_quiet();
}

TEST_F(RendererOnGpu, RebaseMovesEveryChunkKeyedState) {
  GpuRenderer r(gpu_, 0, 8, 8);
  mesher::Mesh m = floor_mesh();
  m.listed_blocks.push_back({.material = 5, .x = 1, .y = 2, .z = 3});
  m.models.push_back({.material = 6, .x = 4, .y = 5, .z = 6});
  r.set_chunk({1, 0, 2}, m);
  r.set_chunk_tint({1, 0, 2}, {200, 100, 50});
  ASSERT_TRUE(r.flickering_cells.contains({1, 0, 2}));
  ASSERT_TRUE(r.modelled_cells.contains({1, 0, 2}));

  // A frame over the chunk fills the corner cache.
  auto frame = target(8, 8);
  Camera above = looking_down();
  above.chunk = {1, 0, 2};
  r.render_into(gpu_.device->create_view(frame), above, 8, 8);
  EXPECT_EQ(r.stats().drawn, 1u);
  EXPECT_FALSE(r.chunks().tints().corners.empty());

  r.rebase({0, 0, 0});
  EXPECT_TRUE(r.chunks().meshes().contains({1, 0, 2}));

  r.rebase({3125, -1, 3125});
  const ChunkPos moved{3126, -1, 3127};
  EXPECT_TRUE(r.chunks().meshes().contains(moved));
  EXPECT_FALSE(r.chunks().meshes().contains({1, 0, 2}));
  ASSERT_TRUE(r.flickering_cells.contains(moved));
  EXPECT_EQ(r.flickering_cells.at(moved).front(),
            (render::CellEntry{.material = 5, .x = 1, .y = 2, .z = 3}));
  ASSERT_TRUE(r.modelled_cells.contains(moved));
  EXPECT_EQ(r.modelled_cells.at(moved).front().material, 6);
  EXPECT_EQ(r.chunks().tints().tints.count({3126, 3127}), 1u);
  EXPECT_TRUE(r.chunks().tints().corners.empty());

  // And back: where it was.
  r.rebase({-3125, 1, -3125});
  EXPECT_TRUE(r.chunks().meshes().contains({1, 0, 2}));
  EXPECT_TRUE(r.flickering_cells.contains({1, 0, 2}));
  EXPECT_EQ(r.chunks().tints().tints.count({1, 2}), 1u);

  // Removing and clearing drop the block maps with the meshes.
  r.remove_chunk({1, 0, 2});
  EXPECT_TRUE(r.flickering_cells.empty());
  EXPECT_TRUE(r.modelled_cells.empty());
  r.set_chunk({1, 0, 2}, m);
  r.clear();
  EXPECT_TRUE(r.chunks().meshes().empty());
  EXPECT_TRUE(r.modelled_cells.empty());
  EXPECT_TRUE(r.chunks().tints().tints.empty());
  expect_quiet();
}

TEST_F(RendererOnGpu, CutoutOfAnEmptyListRecordsNothing) {
  GpuRenderer r(gpu_, 0, 8, 8);
  r.set_chunk({0, 0, 0}, floor_mesh());  // no cutout stream
  auto frame = target(8, 8);
  auto encoder = gpu_.device->create_command_encoder("test");
  {
    auto pass = encoder.begin_render_pass(
        {.label = "cutout",
         .colors = {{.view = gpu_.device->create_view(frame)}},
         .depth = gpu::DepthAttachment{.view = r.depth().view}});
    const std::array<render::VisibilityEntry, 1> list{{{{0, 0, 0}, 0}}};
    r.draw_cutout(pass, nullptr, {});
    r.draw_cutout(pass, nullptr, list);  // a pipeline of null would be reported if set
  }
  EXPECT_EQ(encoder.finish().commands.size(), 2u);  // the pass's begin and end only
  expect_quiet();
}

// The renderer makes its resources in the order of its construction steps and releases
// them in the order of its record, first field first. Labels the passes make inside their
// own construction are left out: the steps name the ones compared here.
TEST_F(RendererOnGpu, MakesAndReleasesItsResourcesInTheRecordsOrder) {
  std::vector<std::string> made, released;
  gpu_.device->set_ledger([&](std::string_view event, std::string_view label) {
    (event.starts_with("create") ? made : released)
        .push_back(std::string(event.substr(event.find(' ') + 1)) + " " + std::string(label));
  });
  { GpuRenderer r(gpu_, 0, 8, 8); }
  gpu_.device->set_ledger({});

  const auto only = [](const std::vector<std::string>& events,
                       const std::vector<std::string>& named) {
    std::vector<std::string> kept;
    for (const auto& e : events) {
      if (std::ranges::find(named, e) != named.end()) kept.push_back(e);
    }
    return kept;
  };
  const std::vector<std::string> steps{
      "shader world.wgsl",        "layout world-bind-layout",   // 1-2
      "pipeline world",           "pipeline fluid",             // 4: world, fluid,
      "pipeline world",           "pipeline world",             //    glass, cutout,
      "pipeline sprites",                                       //    sprites
      "shader blob.wgsl",         "buffer blob-shadows",        // 5
      "pipeline blob",            "pipeline blob",              //
      "shader prop.wgsl",         "buffer props",               // 6
      "pipeline prop",            "pipeline prop",              //
      "shader selection.wgsl",    "pipeline selection",         // 7
      "buffer selection",         "buffer chunk-borders",       //
      "buffer globals",           "sampler atlas",              // 8-9
      "buffer place-fog",                                       // 10
      "shader particle.wgsl",     "shader lightning.wgsl",      // 11
      "shader clouds.wgsl",                                     //
      "texture atlas",            "buffer material-tints",      // 12-13
      "bind group world",         "buffer chunk-instances",     // 14-15
      "buffer skinned-vertices",  "pipeline skinned",           // 16
      "texture depth",            "buffer quad-indices",        // 17-18
      "buffer viewmodel-instances",                             // 19
  };
  EXPECT_EQ(only(made, steps), steps);

  // Release: the first field first. The atlas's texture and sampler are left out: the
  // viewmodel's bind group holds them until it goes.
  const std::vector<std::string> fields{
      "pipeline world",          "pipeline fluid",           "pipeline world",
      "pipeline world",          "pipeline sprites",         "buffer globals",
      "buffer material-tints",   "buffer place-fog",         "buffer particles",
      "buffer lightning",        "buffer cloud-uniforms",    "buffer quad-indices",
      "buffer chunk-instances",  "texture depth",            "pipeline blob",
      "pipeline blob",           "buffer blob-shadows",      "pipeline prop",
      "pipeline prop",           "buffer props",             "buffer skinned-vertices",
      "buffer viewmodel-instances", "pipeline skinned",      "pipeline selection",
      "buffer selection",        "buffer chunk-borders",
  };
  EXPECT_EQ(only(released, fields), fields);
}


// Leaving a world: after `clear_scene` the renderer draws what a new one draws, though the
// old world's chunk, figure, blob shadow, prop, particle, bolt, selection outline and hand
// filled the frame before.
TEST_F(RendererOnGpu, AClearedSceneDrawsAsANewRendererDoes) {
  auto frame = target(32, 32);
  const auto draw = [&](GpuRenderer& r) {
    r.render_into(gpu_.device->create_view(frame), looking_down(), 32, 32);
    return read(*frame);
  };
  GpuRenderer fresh(gpu_, 0, 32, 32);
  const auto empty = draw(fresh);

  GpuRenderer r(gpu_, 0, 32, 32);
  r.set_chunk({0, 0, 0}, floor_mesh());
  r.figures.humanoids.push_back({.light = {1, 1, 1, 1}, .position = {0, -5, 0.5f},
                                 .half_height = 0.9f});
  const render::BlobTile blob{.position = {0, -5.6f, 0}, .half_size = 1, .alpha = 1,
                              .falloff = 1};
  r.set_blobs(std::span(&blob, 1));
  const render::PropBox prop{.matrix = {0.3f, 0, 0, 0, 0, 0.3f, 0, 0, 0, 0, 0.3f, 0, 1, -5, 1, 1}};
  r.set_props(std::span(&prop, 1));
  const render::Vec3 cell{-3, -15, -3};
  r.set_selection(std::span(&cell, 1));
  const render::particle::Sprite sprite{.position = {-1, -4, 0}, .size = 0.5f,
                                        .colour = {1, 0, 0}, .alpha = 1, .sky = 1,
                                        .picture = std::nullopt};
  r.particles().set(std::span(&sprite, 1));
  const render::lightning::Stroke bolt{.from = {1, -5, -1}, .to = {1, -1, -1}, .width = 0.2f,
                                       .colour = {4, 4, 4}};
  r.lightning().set(std::span(&bolt, 1));
  const render::viewmodel::Piece hand{.placement = {0.3f, -0.3f, -0.6f, 0},
                                      .size = {0.1f, 0.1f, 0.3f},
                                      .tint = {1, 1, 1, 1}};
  r.set_viewmodel(std::span(&hand, 1));
  EXPECT_NE(draw(r), empty);
  EXPECT_GT(r.blobs().count(), 0u);
  EXPECT_GT(r.props().count(), 0u);
  EXPECT_GT(r.particle_pass().count(), 0u);
  EXPECT_GT(r.lightning_pass().count(), 0u);
  EXPECT_GT(r.lines().selection_count(), 0u);
  EXPECT_TRUE(r.any_figure());

  render::clear_scene(r);
  EXPECT_EQ(r.stats().meshes, 0u);
  EXPECT_EQ(r.blobs().count(), 0u);
  EXPECT_EQ(r.props().count(), 0u);
  EXPECT_EQ(r.particle_pass().count(), 0u);
  EXPECT_EQ(r.lightning_pass().count(), 0u);
  EXPECT_EQ(r.lines().selection_count(), 0u);
  EXPECT_EQ(draw(r), empty);
  EXPECT_FALSE(r.any_figure());
  EXPECT_EQ(r.viewmodel().count(), 0u);
  expect_quiet();
}

}  // namespace renderer_test
}  // namespace gpu_test
