// The world pipelines built for a frame's switches: the switches read off the uniforms as
// the shader tests them, and on llvmpipe the image drawn with the pipelines built for them
// is the one the general pipelines draw, texel for texel, with each switch on and off.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/gpu_renderer.h"
#include "client/render/world_pipeline.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "core/proto/records.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace fixed_pipelines_test {

namespace mesher = client::mesher;
namespace render = client::render;
using client::render::GpuRenderer;
using client::render::WorldSwitches;

// Checks that pipelines specialised for a frame's switches change nothing in the picture. Two
// tests need no device: one reads the switches off hand-filled uniforms, the other inspects the
// shader source with its defines put in. The fixture builds a renderer holding one chunk that
// feeds each stream of the world pass, then draws the same frame with the general and with the
// specialised pipelines and compares the bytes. Renderer state set between comparisons stays, so
// later comparisons run with the earlier features still on.
constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
constexpr std::uint16_t kSun15 = 0xF000;
constexpr orrvik_core::MaterialId kStone = 1;
constexpr orrvik_core::MaterialId kLeaves = 2;
constexpr orrvik_core::MaterialId kGlass = 3;
constexpr orrvik_core::MaterialId kWater = 4;

// Zeroed uniforms must turn every `no_` switch on, and setting each uniform must turn its own off
// again. The last checks pin the thresholds: a cloud shadow light of 0 or -1 counts as off and
// 0.25 as on, while the fog grid value is off at 0.49 and on at exactly 0.5.
TEST(WorldSwitches, FollowTheShadersTestsOfTheUniforms) {
  render::Globals g{};
  g.lighting_mode = 1;
  g.render_mode = 0;
  EXPECT_EQ(render::switches_of(g), (WorldSwitches{.lighting = 1,
                                                   .no_flat = true,
                                                   .no_sway = true,
                                                   .no_tint = true,
                                                   .no_flicker = true,
                                                   .no_cloud_shade = true,
                                                   .no_place_fog = true}));
  // From here each assignment clears one `no_` switch, so the result must equal a default-made
  // WorldSwitches. A switch that ignored its uniform would stay true and fail the comparison.
  g.render_mode = 1;
  g.sway_any = 1;
  g.tint_any = 1;
  g.flicker_meta[0] = 1;
  g.cloud_shadow_light[0] = 0.25f;
  g.fog_grid[1] = 0.5f;
  g.lighting_mode = 7;  // no mode the shader knows: left to the uniform
  EXPECT_EQ(render::switches_of(g), WorldSwitches{});
  // A NaN fails the shader's comparison that switches the feature off, so it stays on.
  g.cloud_shadow_light[0] = std::numeric_limits<float>::quiet_NaN();
  g.fog_grid[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(render::switches_of(g).no_cloud_shade);
  EXPECT_FALSE(render::switches_of(g).no_place_fog);
  g.cloud_shadow_light[0] = -1;
  g.fog_grid[1] = 0.49f;
  EXPECT_TRUE(render::switches_of(g).no_cloud_shade);
  EXPECT_TRUE(render::switches_of(g).no_place_fog);
  // Different switches, different keys.
  EXPECT_NE(WorldSwitches{.no_tint = true}.key(), WorldSwitches{.no_sway = true}.key());
  EXPECT_NE(WorldSwitches{.lighting = 0}.key(), WorldSwitches{.lighting = 1}.key());
}

// GLSL demands that #version come before any other directive, so the defines go in after that line
// and not at the top. An empty Gpu is enough here because only the source text is looked at.
TEST(WorldSwitches, DefinesGoAfterTheVersionLine) {
  const render::gpu::ShaderModule general("world.wgsl", "#version 450 core\nvoid main() {}\n");
  const auto fixed = render::fixed_world_shader(
      render::Gpu{}, general, {.lighting = 2, .no_tint = true, .no_place_fog = true});
  EXPECT_EQ(fixed->source(),
            "#version 450 core\n#define WORLD_FIXED_LIGHTING 2u\n#define WORLD_NO_TINT\n"
            "#define WORLD_NO_PLACE_FOG\nvoid main() {}\n");
  EXPECT_EQ(render::world_defines({}), "");
}

// A quad of `material` on plane `slice` of `axis`, cells [u, u + size) × [v, v + size).
mesher::Quad quad(std::uint8_t axis, bool positive, std::uint8_t slice, std::uint8_t u,
                  std::uint8_t v, std::uint8_t size, orrvik_core::MaterialId material) {
  mesher::Quad q;
  q.axis = axis;
  q.positive = positive ? 1 : 0;
  q.slice = slice;
  q.u_start = u;
  q.v_start = v;
  q.u_size = size;
  q.v_size = size;
  q.material = material;
  // The light and occlusion entries are uneven on purpose, so the shading varies across a quad and
  // a difference in how it is worked out can reach the image.
  q.light = {kSun15, 0x7F00, kSun15, 0x30F0};
  q.occlusion = {3, 1, 2, 0};
  return q;
}

// A floor, a wall, leaves, a pane of glass, a pool and a few plants: every stream the world
// pass draws.
mesher::Mesh scene_mesh() {
  mesher::Mesh m;
  // Quads are in cells, 48 to a chunk side. The first is a wall on the plane x = 40 facing towards
  // lower x, the second a floor on y = 2 facing up.
  m.opaque = {quad(0, false, 40, 0, 0, 48, kStone), quad(1, true, 2, 0, 0, 48, kStone)};
  m.cutout = {quad(2, false, 30, 6, 3, 12, kLeaves)};
  m.see_through = {quad(2, false, 20, 24, 3, 12, kGlass)};
  // The corners run around the square, not row by row, as the four vertices of one quad.
  for (const auto& corner : {std::array{0, 0}, std::array{1, 0}, std::array{1, 1},
                             std::array{0, 1}}) {
    mesher::FluidVertex v{};
    const auto x = static_cast<std::uint32_t>(30 + 12 * corner[0]);
    const auto z = static_cast<std::uint32_t>(6 + 12 * corner[1]);
    // Three six-bit fields hold x, 6 and z, with bits 18 and 20 set above them. Corner (1, 1) has
    // x = 42 and z = 18, which packs to 42 + 6 * 64 + 18 * 4096 + 2^18 + 2^20 = 1384874.
    v.packed = x | (6u << 6) | (z << 12) | (1u << 18) | (1u << 20);
    // The material id takes the low 16 bits and the light the high 16.
    v.material = kWater | (std::uint32_t{kSun15} << 16);
    m.fluid.push_back(v);
  }
  // Plants stand at x = 3, 9, 15 and 21 with flags alternating 0 and 1. They use the leaves
  // material, the one that `sway` acts on.
  for (std::uint8_t i = 0; i < 4; ++i) {
    m.sprites.push_back({.material = kLeaves,
                         .light = kSun15,
                         .x = std::uint8_t(3 + 6 * i),
                         .y = 3,
                         .z = 30,
                         .height = 3,
                         .flags = std::uint8_t(i % 2)});
  }
  return m;
}

class FixedPipelines : public Offscreen {
 protected:
  std::unique_ptr<GpuRenderer> renderer(std::uint8_t render_mode, bool sway, bool tint) {
    auto r = std::make_unique<GpuRenderer>(gpu_, render_mode, kWidth, kHeight);
    // Slot 0 starts empty so that the tile pushed for material m lands in slot m.
    std::vector<std::optional<client::texture::Image>> slots(1);
    for (std::uint8_t m = 1; m <= 4; ++m) {
      auto tile = client::texture::Image::solid(
          16, 16, {std::uint8_t(50 * m), std::uint8_t(230 - 40 * m), std::uint8_t(70 + 30 * m), 200});
      // Green is overwritten with 16 * x + y, which runs from 0 to 255 and differs for every texel
      // of the tile. Sampling a neighbouring texel therefore gives another colour.
      for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 16; ++x)
          tile.pixels[(y * 16 + x) * 4 + 1] = std::uint8_t(16 * x + y);
      slots.push_back(std::move(tile));
    }
    r->set_atlas(client::texture::Atlas::build(slots));
    std::vector<orrvik_core::proto::MaterialDef> materials;
    for (orrvik_core::MaterialId m = 1; m <= 4; ++m) {
      orrvik_core::proto::MaterialDef def;
      def.id = m;
      def.name = "test:" + std::to_string(m);
      def.cutout = m == kLeaves;
      def.transparent = m == kGlass || m == kWater;
      def.sway = sway && m == kLeaves;
      // Either all four materials carry a tint or none does. The chunk's own tint below is set in
      // both cases.
      if (tint) def.tint = orrvik_core::proto::MaterialTint{
                    .strength = 200, .scale = 8, .low = {40, 90, 20}, .high = {220, 200, 60}};
      materials.push_back(def);
    }
    r->set_tints(materials);
    r->set_chunk_tint({0, 0, 0}, {200, 120, 40});
    r->set_chunk({0, 0, 0}, scene_mesh());
    // The time is set once and not per draw: with sway or flicker on, two frames at different
    // times could differ for reasons that have nothing to do with the pipelines.
    r->look.clock = 12.5f;
    r->look.age = 12.5f;
    r->look.fog_horizontal = 40;
    r->look.fog_vertical = 40;
    return r;
  }

  std::vector<std::uint8_t> draw(GpuRenderer& r, bool fixed) {
    // The flag must be set before the frame is rendered, since it picks the pipelines for it. Each
    // call draws into a new target, so nothing carries over from the last image.
    r.fixed_pipelines = fixed;
    auto colour = target(kWidth, kHeight, r.target_format());
    const render::Camera camera{.chunk = {0, 0, 0},
                                .offset = {2, 5, 2},
                                .yaw = -2.4f,
                                .pitch = -0.2f,
                                .fov_y = 1.4f,
                                .near = 0.05f,
                                .far = 1000};
    r.render_into(gpu_.device->create_view(colour), camera, kWidth, kHeight);
    for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
    // Cleared after reporting, so that an error heard in one draw is not reported again by the
    // next.
    heard_.clear();
    return read(*colour);
  }

  // The frame with the pipelines built for its switches and with the general ones; the
  // general image must show more than the clear.
  void expect_same(GpuRenderer& r, const std::string& what) {
    const auto general = draw(r, false);
    const auto fixed = draw(r, true);
    EXPECT_TRUE(general == fixed) << what;
    // Two blank frames would also match. More than a quarter of the pixels, 2304 of 9216, must
    // differ from the top left one.
    std::size_t differing = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x)
        differing += texel(general, kWidth, x, y) != texel(general, kWidth, 0, 0) ? 1 : 0;
    EXPECT_GT(differing, kWidth * kHeight / 4) << what;
  }
};

// Each pass of the outer loop makes four comparisons on one renderer: simple lighting, classic
// lighting, then flickering added, then place fog added. The last two keep the classic mode the
// inner loop ended on. The flat renderer at the end covers the remaining switch.
TEST_F(FixedPipelines, DrawTheImageOfTheGeneralOnesWithEachSwitchOnAndOff) {
  for (const bool on : {false, true}) {
    auto r = renderer(render::kRenderTextured, on, on);
    const std::string which = on ? "tint and sway on" : "tint and sway off";
    for (const std::uint8_t mode : {render::kLightingSimple, render::kLightingClassic}) {
      r->look.lighting_mode = mode;
      expect_same(*r, which + ", lighting mode " + std::to_string(mode));
    }
    r->flickering.count = 1;
    r->flickering.slots[0] = {.position = {4, 4, 4}, .radius = 30, .depth = 0.8f, .rate = 3,
                              .phase = 0.5f};
    expect_same(*r, which + ", flickering");
    r->place_fog().set({0, 0}, orrvik_core::proto::ChunkFog{
                                   .colour = {250, 40, 10}, .visibility = 24, .top = 20,
                                   .bottom = {}});
    expect_same(*r, which + ", flickering and place fog");
  }
  auto flat = renderer(render::kRenderFlat, false, false);
  expect_same(*flat, "flat");
}

}  // namespace fixed_pipelines_test
}  // namespace gpu_test
