/*
 * Turns the viewer's angles, the frame size and the scene values into the uniform block the
 * shaders read. `fill_globals` writes the whole block, using the small helpers above it for the
 * matrices and the ambient level. The view matrix only rotates, so positions multiplied by it must
 * already be relative to the camera.
 */
#include "client/render/uniforms.h"

#include <algorithm>
#include <cmath>

namespace client::render {

std::array<double, 3> Camera::position() const {
  // Widening to double before multiplying avoids 32-bit overflow for far chunks.
  return {double(chunk[0]) * 16 + offset[0], double(chunk[1]) * 16 + offset[1],
          double(chunk[2]) * 16 + offset[2]};
}

float aspect_of(std::uint32_t width, std::uint32_t height) {
  const float a = float(width) / float(std::max<std::uint32_t>(height, 1));
  // A zero width would otherwise give aspect 0 and a division by zero in `projection`.
  return std::max(a, 0.001f);
}

// Stored by column. A point at z = −near gets depth 0 and one at z = −far gets depth 1, after
// division by w = −z. `near` and `far` must differ, and `aspect` must not be zero.
Mat4 projection(float fov_y, float aspect, float near, float far) {
  const float f = 1.0f / std::tan(fov_y / 2);
  const float nf = near - far;
  return {f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, far / nf, -1, 0, 0, near * far / nf, 0};
}

math::Vec3 forward(float yaw, float pitch) {
  return math::normalise(
      {-std::sin(yaw) * std::cos(pitch), std::sin(pitch), std::cos(yaw) * std::cos(pitch)});
}

Mat4 look_to(const math::Vec3& f) {
  const math::Vec3 s = math::normalise(math::cross(f, {0, 1, 0}));
  const math::Vec3 u = math::cross(s, f);
  // Rows (s, 0), (u, 0), (−f, 0), (0, 0, 0, 1), stored by column.
  return {s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0, 0, 0, 0, 1};
}

math::Vec3 camera_right(const math::Vec3& f) {
  return math::normalise({f[2], 0, -f[0]});
}

Mat4 view_projection(const Camera& camera, std::uint32_t width, std::uint32_t height) {
  return math::mul(projection(camera.fov_y, aspect_of(width, height), camera.near, camera.far),
                   look_to(forward(camera.yaw, camera.pitch)));
}

float ambient_of(std::uint8_t lighting_mode, float light_floor) {
  const float k = lighting_mode == kLightingClassic ? 3.0f : 1.0f;
  // In classic mode a floor of 0.1 gives 0.3, while 0.005 gives 0.015 and is raised to 0.03.
  return std::max(k * light_floor, 0.03f);
}

void fill_globals(Globals& g, const Camera& camera, std::uint32_t width, std::uint32_t height,
                  const FrameScene& scene, const GlobalsInputs& in) {
  const math::Vec3 f = forward(camera.yaw, camera.pitch);
  // The same product as `view_projection`, with `f` kept because `camera_right` needs it below.
  g.view_projection = math::mul(
      projection(camera.fov_y, aspect_of(width, height), camera.near, camera.far), look_to(f));
  g.atlas_grid = in.atlas_grid;
  g.atlas_side = in.atlas_side;
  g.tile = 16;
  g.padding = 8;
  // Wireframe gives 0 here, the same as textured.
  g.render_mode = scene.render_mode == kRenderFlat ? 1 : 0;
  g.lighting_mode = scene.lighting_mode;
  g.sun_intensity = scene.sun_intensity;
  g.ambient = ambient_of(scene.lighting_mode, scene.light_floor);
  g.fog_curve = scene.fog_curve;
  g.tint_any = in.tint_any ? 1 : 0;
  g.sway_any = in.sway_any ? 1 : 0;
  // `Globals` has no default initialisers, so even the padding is set, leaving no indeterminate
  // bytes in the block.
  g.pad0 = 0;
  // The fourth component of several vectors carries an unrelated scalar: the light floor here,
  // `fog_far` and `fog_up` below.
  g.sun_colour = {scene.sun_colour[0], scene.sun_colour[1], scene.sun_colour[2], scene.light_floor};
  g.sky_colour = {scene.sky_colour[0], scene.sky_colour[1], scene.sky_colour[2], scene.fog_far};
  if (in.cascades) {
    g.light_view_projection = in.cascades->matrices;
    // The last component is one shadow map texel as a fraction of the map's side, 1/2048 for a
    // 2048 map; the maximum guards against a zero size.
    g.cascade_far = {12.8f, 44.8f, 160.0f, 1.0f / float(std::max(in.cascades->map_size, 1u))};
    g.shadow_texel = {in.cascades->texel[0], in.cascades->texel[1], in.cascades->texel[2], 0};
  } else {
    // Without cascades the fields still get defined values, with the same cascade distances.
    g.light_view_projection = {math::kIdentity, math::kIdentity, math::kIdentity};
    g.cascade_far = {12.8f, 44.8f, 160.0f, 1.0f / 2048.0f};
    g.shadow_texel = {1, 1, 1, 0};
  }
  g.sun_direction = {scene.sun_direction[0], scene.sun_direction[1], scene.sun_direction[2],
                     scene.fog_up};
  g.fluid = {scene.animation_seconds, 0, 0, 0};
  const math::Vec3 r = camera_right(f);
  g.camera_right = {r[0], r[1], r[2], 0};
  g.fog_here = in.place_fog[0];
  g.fog_frame = in.place_fog[1];
  g.fog_grid = in.place_fog[2];
  g.cloud_shadow = in.cloud_shadow;
  g.cloud_shadow_light = {in.cloud_shadow_light, 0, 0, 0};
  g.cave_fog = {scene.cave_fog[0], scene.cave_fog[1], scene.cave_fog[2], 0};
  g.flicker_meta = {scene.flicker_count, 0, 0, 0};
  // All 32 slots are copied, whatever the count says.
  g.flickers = scene.flickers;
}

}  // namespace client::render
