// The sun's shadow cascades on llvmpipe: the resources they make, a fit that a low sun leaves
// alone, the frame keeping them in step with the mode and the shadow quality, a wall and an
// overhang shading the floor in the beautiful mode (128 × 72), and the shaded floor's colour
// in the chain's float scene against the shading formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/gpu_renderer.h"
#include "client/render/shadows.h"
#include "client/render/uniforms.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "tests/gpu/support.h"
#include "tests/gpu/world_model.h"

namespace gpu_test {
namespace shadows_test {

namespace render = client::render;
namespace mesher = client::mesher;
namespace math = client::math;
using client::texture::Atlas;
using client::texture::Image;
using render::Camera;
using render::GpuRenderer;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
constexpr float kPi = std::numbers::pi_v<float>;

class ShadowsOnGpu : public Offscreen {
 protected:
  // Nothing is cleared after reporting, so a message heard early in a test is reported again by
  // each later call. One call at the end therefore still covers the whole test.
  void expect_quiet() {
    for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
  }
};

TEST_F(ShadowsOnGpu, MakesTheLayersTheirViewsAndTheCasterPipeline) {
  render::Shadows s(gpu_, 1024);
  expect_quiet();
  const auto& t = *s.texture();
  EXPECT_EQ(t.label(), "shadow-cascades");
  EXPECT_EQ(t.desc().dimension, gpu::TextureDimension::D2Array);
  EXPECT_EQ(t.width(), 1024u);
  EXPECT_EQ(t.height(), 1024u);
  EXPECT_EQ(t.desc().depth_or_layers, 3u);
  EXPECT_EQ(t.desc().mip_levels, 1u);
  EXPECT_EQ(t.format(), gpu::TextureFormat::Depth32Float);
  EXPECT_EQ(t.desc().usage, gpu::kTextureRenderAttachment | gpu::kTextureBinding);
  EXPECT_EQ(s.array()->label(), "shadow-array");
  EXPECT_EQ(s.array()->layer_count(), 3u);
  for (std::size_t i = 0; i < render::kCascades; ++i) {
    EXPECT_EQ(s.layer(i)->label(), "shadow-layer");
    EXPECT_EQ(s.layer(i)->layer_count(), 1u);
    EXPECT_EQ(s.layer(i)->dimension(), gpu::TextureDimension::D2);
    EXPECT_EQ(s.uniform(i)->label(), "shadow-cascade-uniform");
    // 64 bytes hold one 4 × 4 matrix of floats, 16 × 4, so each cascade has its own matrix buffer
    // and its own bind group.
    EXPECT_EQ(s.uniform(i)->size(), 64u);
    EXPECT_EQ(s.cascade_bind(i)->label(), "shadow-cascade-bind");
    // No update has run yet, so each matrix is still the identity. The texel size is already set
    // and is the same for all three cascades: 160 / 1024 = 0.15625.
    EXPECT_EQ(s.matrices()[i], math::kIdentity);
    EXPECT_FLOAT_EQ(s.texel()[i], 160.0f / 1024);
  }
  EXPECT_EQ(s.sampler()->label(), "shadow-sampler");
  EXPECT_EQ(s.sampler()->desc().compare, gpu::CompareFunction::LessEqual);
  EXPECT_EQ(s.sampler()->desc().mag_filter, gpu::FilterMode::Linear);
  EXPECT_EQ(s.sampler()->desc().min_filter, gpu::FilterMode::Linear);
  EXPECT_EQ(s.sample_bind()->label(), "shadow-sample-bind");
  EXPECT_EQ(s.sample_layout()->desc().label, "shadow-sample-layout");
  EXPECT_EQ(s.draw_layout()->desc().label, "shadow-draw-layout");
  ASSERT_NE(s.pipeline(), nullptr);
  const auto& p = s.pipeline()->desc();
  EXPECT_EQ(p.label, "shadow");
  EXPECT_EQ(p.layout->label(), "shadow-pipeline-layout");
  EXPECT_EQ(p.module->label(), "shadow.wgsl");
  // With no fragment entry and no colour targets the pipeline writes depth alone, which is all
  // that a later depth comparison needs.
  EXPECT_TRUE(p.fragment_entry.empty());
  EXPECT_TRUE(p.targets.empty());
  EXPECT_EQ(p.primitive.cull, gpu::CullMode::Back);
  ASSERT_TRUE(p.depth);
  // The constant bias and the slope-scaled one push stored depths away from the light, so that a
  // lit surface does not shadow itself through rounding. The slope part grows as the surface turns
  // edge-on to the sun.
  EXPECT_EQ(p.depth->bias, 1);
  EXPECT_FLOAT_EQ(p.depth->bias_slope_scale, 1.5f);
  ASSERT_EQ(p.buffers.size(), 2u);
  EXPECT_EQ(p.buffers[0].stride, 8u);
  EXPECT_EQ(p.buffers[1].stride, 96u);
  // Three layers of 1024 × 1024 texels at 4 bytes each, the size of a Depth32Float texel, come to
  // 12,582,912 bytes.
  EXPECT_EQ(s.vram(), 1024ull * 1024 * 3 * 4);

  // A sun below −0.05 leaves every matrix as it was; −0.05 refits.
  const Camera camera{.yaw = 0, .pitch = -0.3f, .fov_y = 1.2f, .near = 0.05f};
  // The third component brings the direction to unit length, so the two calls below differ only in
  // how low the sun stands and not in the length of the vector.
  const float h = std::sqrt(1 - 0.049f * 0.049f);
  EXPECT_FALSE(s.update(gpu_, camera, {0, -0.049f, h}, 1.5f));
  EXPECT_EQ(s.matrices()[0], math::kIdentity);
  EXPECT_TRUE(s.update(gpu_, camera, {0, -0.05f, std::sqrt(1 - 0.05f * 0.05f)}, 1.5f));
  EXPECT_NE(s.matrices()[0], math::kIdentity);
  const auto kept = s.matrices();
  // The zero vector has a height of 0, above the −0.05 limit, so it is refused like a low sun. The
  // matrices compared afterwards are those of the last successful fit, not the identity.
  EXPECT_FALSE(s.update(gpu_, camera, {0, 0, 0}, 1.5f));
  EXPECT_EQ(s.matrices(), kept);
  expect_quiet();
}

// A floor over chunk 0 at its lowest cell plane, plus `more`, lit by full sun.
mesher::Mesh scene(std::initializer_list<mesher::Quad> more) {
  // The quad is taken by value and its light and occlusion are overwritten at all four corners, so
  // callers give only the geometry and anything they set in those two fields is lost.
  const auto lit = [](mesher::Quad q) {
    q.light = {0xF000, 0xF000, 0xF000, 0xF000};
    q.occlusion = {3, 3, 3, 3};
    return q;
  };
  mesher::Mesh m;
  // Three cells make a block, so 48 cells span the 16 blocks of the chunk. The quad is the upper
  // face of cell layer 0, which puts the floor at y = 1/3 and not at 0; the probes in the tests
  // use that height.
  m.opaque.push_back(lit({.axis = 1, .u_size = 48, .v_size = 48, .positive = 1}));
  for (const auto& q : more) m.opaque.push_back(lit(q));
  return m;
}

// Only the settings are stored here. The cascades follow from the mode and quality when a frame is
// rendered, so a caller must render once before asking for them.
std::shared_ptr<GpuRenderer> renderer_of(const Gpu& gpu, const mesher::Mesh& mesh,
                                         math::Vec3 light, std::uint8_t quality) {
  auto r = std::make_shared<GpuRenderer>(gpu, 0, kWidth, kHeight);
  const std::array<std::optional<Image>, 1> slots{Image::solid(16, 16, {200, 200, 200, 255})};
  r->set_atlas(Atlas::build(slots));
  r->set_chunk({0, 0, 0}, mesh);
  r->look.lighting_mode = render::kLightingBeautiful;
  r->look.shadow_quality = quality;
  r->look.sky.light_direction = light;
  r->look.sky.sun_direction = light;
  return r;
}

// The pixel where a floor point (blocks, chunk 0) lands, row 0 on top.
std::array<std::uint32_t, 2> pixel_of(const Camera& camera, math::Vec3 at) {
  const auto vp = render::view_projection(camera, kWidth, kHeight);
  // The view projection is relative to the camera's offset, so the offset has to come off the
  // point before it is multiplied.
  const math::Vec3 rel = math::sub(at, camera.offset);
  const auto clip = math::mul(vp, math::Vec4{rel[0], rel[1], rel[2], 1});
  // Clip coordinates are divided by w and mapped from −1..1 to 0..128; y is flipped because row 0
  // is the top. The result is truncated to the pixel holding the point. The point must lie in
  // front of the camera and inside the frame, as a negative value has no defined conversion to
  // unsigned.
  const float x = (clip[0] / clip[3] * 0.5f + 0.5f) * kWidth;
  const float y = (0.5f - clip[1] / clip[3] * 0.5f) * kHeight;
  return {std::uint32_t(x), std::uint32_t(y)};
}

// The weights add up to 1 and are applied to the stored bytes without decoding them, so the result
// runs from 0 to 255 and the thresholds in the tests are in that scale.
float luma(std::array<std::uint8_t, 4> t) {
  return 0.2126f * t[0] + 0.7152f * t[1] + 0.0722f * t[2];
}

TEST_F(ShadowsOnGpu, AWallAndAnOverhangShadeTheFloorInTheBeautifulMode) {
  // The wall is two quads back to back, the low side of cell 24 and the high side of cell 23, both
  // at z = 24 / 3 = 8: one faces the sun, the other the camera. The roof is one upward face at y =
  // 9 / 3 = 3. The sight line from (y 7, z 0.1) to the shaded point at z = 10 crosses y = 3 near z
  // = 6, so it passes in front of the roof's edge at z = 8 and reaches the floor under it.
  constexpr float kFloor = 1.0f / 3;
  const struct {
    const char* name;
    math::Vec3 light;
    mesher::Mesh mesh;
    Camera camera;
    math::Vec3 shaded, lit;
  } cases[] = {
      // A wall across the chunk at z = 8, 3 blocks high, the sun behind it at 45°: its shadow
      // reaches z = 11.3. Seen from the far side.
      {"wall, slanted sun",
       math::normalise({0, -1, 1}),
       scene({{.axis = 2, .slice = 24, .v_start = 1, .u_size = 48, .v_size = 9},
              {.axis = 2, .slice = 23, .v_start = 1, .u_size = 48, .v_size = 9, .positive = 1}}),
       {.offset = {8, 7, 15.9f}, .yaw = kPi, .pitch = -0.7f, .fov_y = 1.2f},
       {8, kFloor, 9.5f},
       {8, kFloor, 13.5f}},
      // A roof at 3 blocks over z 8..12 under a sun straight overhead, seen from below its
      // edge.
      {"overhang, sun overhead",
       math::Vec3{0, -1, 0},
       scene({{.axis = 1, .slice = 8, .v_start = 24, .u_size = 48, .v_size = 12, .positive = 1}}),
       {.offset = {8, 7, 0.1f}, .yaw = 0, .pitch = -0.7f, .fov_y = 1.2f},
       {8, kFloor, 10},
       {8, kFloor, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shaded_at = pixel_of(c.camera, c.shaded);
    const auto lit_at = pixel_of(c.camera, c.lit);
    ASSERT_LT(shaded_at[1], kHeight);
    ASSERT_LT(lit_at[1], kHeight);
    std::optional<float> before;  // the shaded pixel without cascades
    // Low and medium: the medium maps are twice as fine and must shade the same floor.
    for (const std::uint8_t quality : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
      SCOPED_TRACE(int{quality});
      auto r = renderer_of(gpu_, c.mesh, c.light, quality);
      auto frame = target(kWidth, kHeight);
      r->render_into(gpu_.device->create_view(frame), c.camera, kWidth, kHeight);
      expect_quiet();
      const auto texels = read(*frame);
      const float shaded = luma(texel(texels, kWidth, shaded_at[0], shaded_at[1]));
      const float lit = luma(texel(texels, kWidth, lit_at[0], lit_at[1]));
      EXPECT_GT(lit, 60) << "the sunlit floor is lit";
      EXPECT_GT(shaded, 0) << "the skylight is left in the shade";
      if (quality == 0) {
        EXPECT_EQ(r->cascades(), nullptr);
        before = shaded;
        EXPECT_NEAR(shaded, lit, 3) << "without cascades nothing shades the floor";
        continue;
      }
      ASSERT_NE(r->cascades(), nullptr);
      // A degenerate fit would show up as infinities or NaNs, and comparisons on the pixels alone
      // could hide that, so each matrix element is checked.
      for (const auto& m : r->cascades()->matrices()) {
        for (const float v : m) ASSERT_TRUE(std::isfinite(v));
      }
      EXPECT_LT(shaded, 0.7f * lit) << "the floor behind the caster is in its shadow";
      // This compares the same pixel with and without cascades, so a difference in the floor
      // between the two probe points cannot account for the darkening.
      EXPECT_LT(shaded, 0.7f * *before);
      const auto passes = gpu_.queue->last_submitted();
      // Each cascade is drawn in a pass of its own, so a frame with shadows submits three passes
      // of this name.
      EXPECT_EQ(std::count(passes.begin(), passes.end(), "shadow-cascade"), 3);
    }
  }
}

// The sRGB decoding curve, with its straight part near black. The tile's 200 gives 200 / 255 =
// 0.784 and then about 0.578 in linear light.
float linear_of(std::uint8_t srgb) {
  const float c = float(srgb) / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
// The inverse of the curve above, scaled to 0..255 but not rounded. Values outside 0..1 are
// clamped first, and the missing rounding is covered by the tolerance where it is compared with
// bytes.
float srgb_of(float linear) {
  const float c = std::clamp(linear, 0.0f, 1.0f);
  return 255.0f * (c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f);
}

// Where the ray through the centre of pixel (x, y) meets the floor plane, in blocks.
math::Vec3 floor_at(const Camera& camera, std::uint32_t x, std::uint32_t y, float floor) {
  const auto inverse = math::inverse(render::view_projection(camera, kWidth, kHeight));
  const float nx = (float(x) + 0.5f) / kWidth * 2 - 1;
  const float ny = 1 - (float(y) + 0.5f) / kHeight * 2;
  // The eye is the origin of this camera-relative space, so any unprojected point in front of it
  // gives the direction of the ray and the depth chosen does not matter.
  const auto far = math::mul(*inverse, math::Vec4{nx, ny, 1, 1});
  const math::Vec3 ray = math::normalise({far[0] / far[3], far[1] / far[3], far[2] / far[3]});
  // The ray must point down for the hit to lie ahead. From y = 7 to the floor the numerator is
  // about −6.67, and a negative ray height makes the distance positive; a level ray would divide
  // by zero.
  const float t = (floor - camera.offset[1]) / ray[1];
  return math::add(camera.offset, math::scale(ray, t));
}

TEST_F(ShadowsOnGpu, TheShadedFloorKeepsTheSkylightShareThroughTheChain) {
  // The wall of the test above, drawn in the beautiful mode: in the chain's float scene the
  // sunlit floor is lit by the sun (1, 1, 1), the shaded floor by the skylight alone, sky
  // hue × 0.3, both times the tile and the cell's variation; in the frame, both come out
  // tonemapped (no distance fog, nothing bright enough to bloom, the neutral grade).
  constexpr float kFloor = 1.0f / 3;
  constexpr std::uint8_t kTile = 200;
  const auto r = renderer_of(
      gpu_,
      scene({{.axis = 2, .slice = 24, .v_start = 1, .u_size = 48, .v_size = 9},
             {.axis = 2, .slice = 23, .v_start = 1, .u_size = 48, .v_size = 9, .positive = 1}}),
      math::normalise({0, -1, 1}), 1);
  const Camera camera{.offset = {8, 7, 15.9f}, .yaw = kPi, .pitch = -0.7f, .fov_y = 1.2f};
  auto frame = target(kWidth, kHeight);
  r->render_into(gpu_.device->create_view(frame), camera, kWidth, kHeight);
  expect_quiet();
  ASSERT_NE(r->post(), nullptr);
  ASSERT_NE(r->cascades(), nullptr);
  auto stored = gpu_.queue->read_texture(*r->post()->scene().texture);
  ASSERT_TRUE(stored) << stored.error();
  const auto framed = read(*frame);
  const auto scene_at = [&](std::array<std::uint32_t, 2> p) {
    std::array<float, 3> out{};
    // A texel is four half floats, so the index counts components and is doubled for bytes: pixel
    // (2, 1) starts at component (128 + 2) × 4 = 520, byte 1,040. The bytes are copied out because
    // reading them through a 16-bit pointer would break the aliasing rules.
    const std::size_t at = (std::size_t{p[1]} * kWidth + p[0]) * 4;
    for (std::size_t c = 0; c < 3; ++c) {
      std::uint16_t h = 0;
      std::memcpy(&h, stored->data() + (at + c) * 2, 2);
      out[c] = half_to_float(h);
    }
    return out;
  };
  // The small addend keeps the length above zero even for a black sky. The factor 1.732 is about
  // √3, so a grey sky would give 1 per channel before the 0.3; this blue one gives roughly 0.20,
  // 0.28 and 0.39.
  const math::Vec3 sky = math::normalise({0.42f + 1e-4f, 0.6f + 1e-4f, 0.83f + 1e-4f});
  const std::array<float, 3> skylight{sky[0] * 1.732f * 0.3f, sky[1] * 1.732f * 0.3f,
                                      sky[2] * 1.732f * 0.3f};
  const struct {
    const char* name;
    float z;
    std::array<float, 3> light;
  } probes[] = {{"sunlit", 13.5f, {1, 1, 1}}, {"shaded", 9.5f, skylight}};
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.name);
    const auto p = pixel_of(camera, {8, kFloor, probe.z});
    // The pixel's centre is not exactly the probe point, and x = 8 lies right on the border of
    // cells 23 and 24. The variation depends on the cell, so the cell is taken from where the
    // pixel's own ray meets the floor.
    const math::Vec3 at = floor_at(camera, p[0], p[1], kFloor);
    // The height is given as cell 0 outright, because the floor is the top of that cell and 1/3 ×
    // 3 could round to either side of the border.
    const float hash = world_model::lattice_hash(std::int32_t(std::floor(at[0] * 3)), 0,
                                                 std::int32_t(std::floor(at[2] * 3)));
    // A hash of 0 gives 0.95 and a hash of 1 gives 1.05, so the cell moves the tile's brightness
    // by at most 5 percent.
    const float variation = 1 + (2 * hash - 1) * 0.05f;
    const auto got = scene_at(p);
    math::Vec3 want{};
    for (std::size_t c = 0; c < 3; ++c) {
      want[c] = linear_of(kTile) * variation * probe.light[c];
      EXPECT_NEAR(got[c], want[c], 2.0f / 255) << c;
    }
    const auto shown = texel(framed, kWidth, p[0], p[1]);
    // The expected colour, not the one read back, goes through the tonemap, so the check on the
    // final frame does not inherit an error of the float scene.
    const auto mapped = render::graph::tonemap(want);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(shown[c], srgb_of(mapped[c]), 2.0f) << c;
  }
}

TEST_F(ShadowsOnGpu, TheFrameKeepsTheCascadesInStepWithModeSizeAndQuality) {
  auto r = renderer_of(gpu_, scene({}), math::normalise({0, -1, 1}), 1);
  auto frame = target(16, 16);
  const Camera camera{.offset = {8, 7, 8}, .pitch = -0.7f, .fov_y = 1.2f};
  // The size passed here is the size rendered, whatever the renderer was built with. Missing
  // cascades are reported as 0, which lets one number tell both whether they exist and how fine
  // they are.
  const auto draw = [&](std::uint32_t w, std::uint32_t h) {
    r->render_into(gpu_.device->create_view(frame), camera, w, h);
    return r->cascades() ? r->cascades()->size() : 0u;
  };
  EXPECT_EQ(draw(16, 16), 1024u);
  // The address is kept to show that an unchanged frame reuses the object. It is compared before
  // the quality changes, since the old cascades do not outlive that.
  const auto* made = r->cascades();
  EXPECT_EQ(draw(16, 16), 1024u);
  EXPECT_EQ(r->cascades(), made) << "the same quality keeps them";
  r->look.shadow_quality = 2;
  EXPECT_EQ(draw(16, 16), 2048u) << "low to medium makes them anew";
  r->look.shadow_quality = 0;
  EXPECT_EQ(draw(16, 16), 0u) << "off drops them";
  r->look.shadow_quality = 1;
  EXPECT_EQ(draw(16, 16), 1024u) << "off to low makes them";
  EXPECT_EQ(draw(0, 0), 0u) << "a zero-sized frame draws without them";
  EXPECT_EQ(draw(16, 16), 1024u) << "the next frame makes them again";
  r->look.lighting_mode = render::kLightingClassic;
  EXPECT_EQ(draw(16, 16), 0u) << "another mode has none";
  expect_quiet();
}

}  // namespace shadows_test
}  // namespace gpu_test
