// The frame's camera transforms and uniform block, and the small math module under them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "client/config/config.h"
#include "client/math.h"
#include "client/render/uniforms.h"

namespace client::render {
namespace uniforms_test {

constexpr float kPi = std::numbers::pi_v<float>;

void expect_near(const math::Mat4& a, const math::Mat4& b, float eps = 1e-5f) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], eps) << "element " << i;
}

TEST(Math, InverseUndoesAndSingularHasNone) {
  // Unequal scales make the matrix more than a rigid motion, so transposing the rotation part
  // would not invert it.
  const math::Mat4 m =
      math::mul(math::mul(math::translation({3, -2, 7}),
                          math::rotation(math::quat_axis_angle(math::normalise({1, 2, 3}), 0.7f))),
                math::scaling({2, 0.5f, 4}));
  auto inv = math::inverse(m);
  ASSERT_TRUE(inv);
  expect_near(math::mul(m, *inv), math::kIdentity);
  const auto p = projection(1.2f, 1.5f, 0.5f, 100);
  // Multiplied in the other order than above, so between them the two checks cover a left and a
  // right inverse.
  expect_near(math::mul(*math::inverse(p), p), math::kIdentity, 1e-4f);
  // A zero scale along y flattens space and makes the determinant 0, so the result is empty and
  // not a matrix of infinities.
  EXPECT_FALSE(math::inverse(math::scaling({1, 0, 1})));
}

TEST(Math, QuaternionsRotateLikeTheirMatrix) {
  const auto q = math::quat_mul(math::quat_axis_angle({0, 1, 0}, kPi / 2),
                                math::quat_axis_angle({1, 0, 0}, 0.3f));
  const math::Vec3 v{1, 2, 3};
  const auto r = math::rotate(q, v);
  const auto m = math::mul(math::rotation(q), math::Vec4{1, 2, 3, 1});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], m[i], 1e-5f);
  const auto y = math::rotate(math::quat_axis_angle({0, 1, 0}, kPi / 2), {1, 0, 0});
  EXPECT_NEAR(y[0], 0, 1e-6f);
  EXPECT_NEAR(y[2], -1, 1e-6f);  // right-handed: +x turns to −z about +y
}

TEST(Camera, AspectProjectionAndHeading) {
  // A zero height counts as 1, which avoids dividing by zero, and a zero width is held at 0.001 so
  // that the projection can still be inverted.
  EXPECT_EQ(aspect_of(800, 0), 800.0f);
  EXPECT_EQ(aspect_of(0, 600), 0.001f);
  Camera cam{.chunk = {0, 0, 0},
             .offset = {},
             .yaw = 0,
             .pitch = 0,
             .fov_y = kPi / 2,
             .near = 0.05f,
             .far = 1000};
  const auto vp = view_projection(cam, 100, 100);
  const auto clip = math::mul(vp, math::Vec4{0, 0, 5, 1});
  // The clip w is the distance along the view direction, here 5, and dividing by it gives the
  // depth.
  EXPECT_NEAR(clip[3], 5, 1e-5f);
  EXPECT_GT(clip[2], 0);  // in front, depth 0..1
  EXPECT_LT(clip[2] / clip[3], 1);
  const auto near_clip = math::mul(vp, math::Vec4{0, 0, 0.05f, 1});
  EXPECT_NEAR(near_clip[2] / near_clip[3], 0, 1e-5f);
  const auto r = camera_right(forward(0, 0));
  EXPECT_NEAR(r[0], 1, 1e-6f);
  EXPECT_NEAR(r[2], 0, 1e-6f);
  const auto left = forward(kPi / 2, 0);  // yaw π/2 looks along −x
  EXPECT_NEAR(left[0], -1, 1e-6f);
  // Pitch has no effect on the right vector: it stays level and depends on the yaw of 0.8 alone.
  const auto tilted = camera_right(forward(0.8f, 0.6f));
  EXPECT_NEAR(tilted[0], std::cos(0.8f), 1e-5f);
  EXPECT_NEAR(tilted[2], std::sin(0.8f), 1e-5f);
  // Looking straight up leaves no horizontal heading to derive a right vector from. The result is
  // zero, where normalising would give NaN.
  EXPECT_EQ(camera_right({0, 1, 0}), (math::Vec3{0, 0, 0}));
  // Chunks are 16 blocks wide, so x is −1 × 16 + 0.5 = −15.5 and y is 2 × 16 + 1 = 33.
  EXPECT_EQ((Camera{.chunk = {-1, 2, 0}, .offset = {0.5f, 1, 2}}.position()),
            (std::array<double, 3>{-15.5, 33, 2}));
}

TEST(Globals, SettingsBytesMatchTheConfigEnums) {
  // Scenes carry these modes as plain bytes, so renumbering an enum without its constant would
  // silently select another mode.
  EXPECT_EQ(static_cast<std::uint8_t>(config::RenderMode::Flat), kRenderFlat);
  EXPECT_EQ(static_cast<std::uint8_t>(config::RenderMode::Wireframe), kRenderWireframe);
  EXPECT_EQ(static_cast<std::uint8_t>(config::LightingMode::Classic), kLightingClassic);
  EXPECT_EQ(static_cast<std::uint8_t>(config::LightingMode::Beautiful), kLightingBeautiful);
}

TEST(Globals, FieldRules) {
  struct Case {
    std::uint8_t mode;
    float floor;
    float ambient;
  };
  // A floor of 0.02 lies below the 0.06 and 0.03 of the first two modes and changes nothing, while
  // the floor of 0.1 comes through as the ambient value.
  for (auto c : {Case{kLightingClassic, 0.02f, 0.06f}, Case{kLightingSimple, 0.02f, 0.03f},
                 Case{kLightingBeautiful, 0.1f, 0.1f}})
    EXPECT_NEAR(ambient_of(c.mode, c.floor), c.ambient, 1e-7f);

  Globals g{};
  // Filling the block with junk first exposes a field that fill_globals forgets to write,
  // including the padding checked below.
  std::memset(&g, 0xAB, sizeof g);
  FrameScene scene;
  scene.render_mode = kRenderWireframe;
  scene.lighting_mode = kLightingClassic;
  scene.light_floor = 0.02f;
  scene.fog_far = 96;
  scene.fog_up = 40;
  scene.flicker_count = 20;  // written as given
  // Slot 31 lies beyond the count of 20, yet it must arrive too: the whole array is copied
  // whatever the count says.
  scene.flickers[31] = {1, 2, 3, 4};
  fill_globals(g, Camera{.fov_y = 1.2f}, 640, 480, scene, GlobalsInputs{});
  // The block's own numbering is 1 for flat and 0 for wireframe.
  EXPECT_EQ(g.render_mode, 0u);
  EXPECT_EQ(g.lighting_mode, 1u);
  EXPECT_NEAR(g.ambient, 0.06f, 1e-7f);
  EXPECT_EQ(g.tile, 16u);
  EXPECT_EQ(g.padding, 8u);
  EXPECT_EQ(g.pad0, 0u);
  // Without cascade values the matrices fall back to the identity and the texel sizes to 1, so no
  // stale junk remains.
  for (const auto& m : g.light_view_projection) EXPECT_EQ(m, math::kIdentity);
  EXPECT_EQ(g.cascade_far, (std::array<float, 4>{12.8f, 44.8f, 160.0f, 1.0f / 2048}));
  EXPECT_EQ(g.shadow_texel, (std::array<float, 4>{1, 1, 1, 0}));
  // The fourth components carry unrelated scalars: the fog distance, the fog height and the light
  // floor.
  EXPECT_EQ(g.sky_colour[3], 96);
  EXPECT_EQ(g.sun_direction[3], 40);
  EXPECT_EQ(g.sun_colour[3], 0.02f);
  EXPECT_EQ(g.flicker_meta, (std::array<std::uint32_t, 4>{20, 0, 0, 0}));
  EXPECT_EQ(g.flickers[31], (std::array<float, 4>{1, 2, 3, 4}));
  scene.render_mode = kRenderFlat;
  GlobalsInputs in;
  in.cascades = CascadeValues{
      {math::translation({1, 0, 0}), math::kIdentity, math::kIdentity}, {0.1f, 0.2f, 0.4f}, 4096};
  // The block is not wiped in between, so the new cascade values must overwrite the fallbacks from
  // the first call.
  fill_globals(g, Camera{.fov_y = 1.2f}, 640, 480, scene, in);
  EXPECT_EQ(g.render_mode, 1u);
  EXPECT_EQ(g.cascade_far[3], 1.0f / 4096);
  // Element 12 is the x translation in column-major order, which shows that the matrix was copied
  // without being transposed.
  EXPECT_EQ(g.light_view_projection[0][12], 1);
  EXPECT_EQ(g.shadow_texel, (std::array<float, 4>{0.1f, 0.2f, 0.4f, 0}));
}

}  // namespace uniforms_test
}  // namespace client::render
