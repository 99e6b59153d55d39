// The fit of the sun's shadow cascades to the camera: each slice's sphere inside its cascade,
// the light eye and depth range, the texel, the radius floor, the sun too low to fit to and
// the sun straight overhead; and the map sizes by shadow quality.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "client/math.h"
#include "client/render/shadows.h"
#include "client/render/uniforms.h"

namespace client::render {
namespace shadows_test {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

math::Vec4 to_clip(const math::Mat4& m, const math::Vec3& p) {
  return math::mul(m, math::Vec4{p[0], p[1], p[2], 1});
}

bool finite(const math::Mat4& m) {
  for (const float v : m)
    if (!std::isfinite(v)) return false;
  return true;
}

// A unit vector across the light: any direction of the sphere's rim seen from the sun.
math::Vec3 across(const math::Vec3& n) {
  const math::Vec3 a = math::cross(n, {0.6f, 0.0f, 0.8f});
  return math::normalise(math::length(a) > 0.1f ? a : math::cross(n, {1, 0, 0}));
}

// The slice's centre on the view axis and its radius, from the corners' closed form: a
// corner at distance d lies d·t·√(aspect² + 1) off the axis.
std::pair<math::Vec3, float> sphere_of(const Camera& camera, float aspect, float a, float b) {
  const float t = std::tan(camera.fov_y / 2);
  const float k = std::sqrt(aspect * aspect + 1);
  const float m = (a + b) / 2;
  const float r = std::max(std::hypot(b - m, b * t * k), std::hypot(m - a, a * t * k));
  return {math::scale(forward(camera.yaw, camera.pitch), m), std::max(r, 0.001f)};
}

TEST(ShadowFit, EachSliceSphereFillsItsCascadeFromJustInFrontOfTheLightEye) {
  const struct {
    const char* name;
    Camera camera;
    float aspect;
    math::Vec3 light;
    std::uint32_t size;
  } cases[] = {
      {"level view, slanted sun", {.yaw = 0, .pitch = 0, .fov_y = 1.2f, .near = 0.05f}, 16.0f / 9,
       {0, -1, 1}, 2048},
      {"turned and tilted",
       {.yaw = 0.7f, .pitch = -0.3f, .fov_y = 1.0f, .near = 0.1f},
       1.5f,
       {0.3f, -0.8f, -0.2f},
       1024},
      {"sun just high enough", {.yaw = 2.0f, .pitch = 0.4f, .fov_y = 1.4f, .near = 0.05f}, 1.0f,
       {0, -0.05f, 0.998749f}, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fit = fit_cascades(c.camera, c.light, c.aspect, c.size);
    ASSERT_TRUE(fit);
    const math::Vec3 n = math::normalise(c.light);
    float a = c.camera.near;
    for (std::size_t i = 0; i < kCascades; ++i) {
      SCOPED_TRACE(i);
      const auto [centre, r] = sphere_of(c.camera, c.aspect, a, kCascadeEnds[i]);
      const math::Mat4& m = fit->matrices[i];
      ASSERT_TRUE(finite(m));
      const float far = 2 * r + 64;
      // The centre: middle of the map, r + 64 blocks in front of the eye.
      const auto mid = to_clip(m, centre);
      EXPECT_NEAR(mid[0], 0, 1e-4f);
      EXPECT_NEAR(mid[1], 0, 1e-4f);
      EXPECT_NEAR(mid[2], (r + 64) / far, 1e-4f);
      EXPECT_NEAR(mid[3], 1, 1e-6f);
      // The eye at depth 0, the sphere's far side at depth 1.
      EXPECT_NEAR(to_clip(m, math::sub(centre, math::scale(n, r + 64)))[2], 0, 1e-4f);
      EXPECT_NEAR(to_clip(m, math::add(centre, math::scale(n, r)))[2], 1, 1e-4f);
      // The rim across the light touches the map's edge.
      const auto rim = to_clip(m, math::add(centre, math::scale(across(n), r)));
      EXPECT_NEAR(std::hypot(rim[0], rim[1]), 1, 1e-4f);
      EXPECT_NEAR(fit->texel[i], 2 * r / float(c.size), 1e-6f);
      a = kCascadeEnds[i];
    }
  }
}

TEST(ShadowFit, ADegenerateSliceKeepsTheLeastRadius) {
  // No field of view and a near plane at the first cascade's end: the slice is one point.
  const Camera camera{.yaw = 0, .pitch = 0, .fov_y = 0, .near = kCascadeEnds[0]};
  const auto fit = fit_cascades(camera, {0, -1, 1}, 1.0f, 1024);
  ASSERT_TRUE(fit);
  EXPECT_FLOAT_EQ(fit->texel[0], 0.002f / 1024);
  ASSERT_TRUE(finite(fit->matrices[0]));
  const math::Vec3 n = math::normalise({0, -1, 1});
  const math::Vec3 c{0, 0, kCascadeEnds[0]};
  const auto rim = to_clip(fit->matrices[0], math::add(c, math::scale(across(n), 0.001f)));
  EXPECT_NEAR(std::hypot(rim[0], rim[1]), 1, 1e-2f);
}

TEST(ShadowFit, ASunTooLowOrWithoutDirectionLeavesTheLastFit) {
  const Camera camera{.fov_y = 1.2f};
  const float h = std::sqrt(1 - 0.049f * 0.049f);
  for (const math::Vec3 light : {math::Vec3{h, -0.049f, 0}, math::Vec3{0, 0, 0},
                                 math::Vec3{0, 1, 0}, math::Vec3{1, 0, 0},
                                 math::Vec3{kNan, -1, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(light));
    EXPECT_FALSE(fit_cascades(camera, light, 1.0f, 2048));
  }
  // −0.05 itself is high enough.
  const math::Vec3 edge{0, -0.05f, std::sqrt(1 - 0.05f * 0.05f)};
  ASSERT_LE(math::normalise(edge)[1], kLowestSun);
  EXPECT_TRUE(fit_cascades(camera, edge, 1.0f, 2048));
}

TEST(ShadowFit, ASunStraightOverheadTakesAnotherReferenceAxis) {
  const Camera camera{.yaw = 0.3f, .pitch = -0.5f, .fov_y = 1.2f, .near = 0.05f};
  for (const math::Vec3 light : {math::Vec3{0, -1, 0}, math::Vec3{1e-8f, -3, 0}}) {
    const auto fit = fit_cascades(camera, light, 1.5f, 1024);
    ASSERT_TRUE(fit);
    for (std::size_t i = 0; i < kCascades; ++i) {
      ASSERT_TRUE(finite(fit->matrices[i])) << i;
      // Straight down: a point further down lies deeper, one across it does not.
      const auto [centre, r] = sphere_of(camera, 1.5f, i == 0 ? 0.05f : kCascadeEnds[i - 1],
                                         kCascadeEnds[i]);
      const auto top = to_clip(fit->matrices[i], centre);
      const auto below = to_clip(fit->matrices[i], math::add(centre, {0, -r, 0}));
      const auto beside = to_clip(fit->matrices[i], math::add(centre, {r, 0, 0}));
      EXPECT_NEAR(below[2] - top[2], r / (2 * r + 64), 1e-4f);
      EXPECT_NEAR(beside[2], top[2], 1e-4f);
      EXPECT_NEAR(std::hypot(beside[0], beside[1]), 1, 1e-4f);
    }
  }
}

TEST(ShadowQualityTable, MapSizesAndWhenCascadesMustBeMadeAnew) {
  EXPECT_EQ(shadow_map_size(0), 0u);
  EXPECT_EQ(shadow_map_size(1), 1024u);
  EXPECT_EQ(shadow_map_size(2), 2048u);
  EXPECT_EQ(shadow_map_size(3), 4096u);
  EXPECT_EQ(shadow_map_size(9), 0u);
  // Same quality agrees; low → medium, off → low and low → off do not.
  EXPECT_TRUE(cascades_agree(1024, 1));
  EXPECT_FALSE(cascades_agree(1024, 2));
  EXPECT_FALSE(cascades_agree(0, 1));
  EXPECT_FALSE(cascades_agree(1024, 0));
  EXPECT_TRUE(cascades_agree(0, 0));
  const auto depth = shadow_depth_state();
  EXPECT_EQ(depth.bias, 1);
  EXPECT_FLOAT_EQ(depth.bias_slope_scale, 1.5f);
  EXPECT_TRUE(depth.write);
  EXPECT_EQ(depth.compare, gpu::CompareFunction::Less);
}

}  // namespace shadows_test
}  // namespace client::render
