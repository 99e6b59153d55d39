// The per-frame uniform block every world-space shader reads, the camera transforms it
// carries, and the scene values the session leaves on the renderer each frame. Everything is
// camera-relative: the camera is the origin.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "client/math.h"
#include "client/render/renderer.h"

namespace client::render {

inline constexpr std::uint8_t kRenderTextured = 0;
inline constexpr std::uint8_t kRenderFlat = 1;
inline constexpr std::uint8_t kRenderWireframe = 2;
inline constexpr std::uint8_t kLightingSimple = 0;
inline constexpr std::uint8_t kLightingClassic = 1;
inline constexpr std::uint8_t kLightingBeautiful = 2;

/// What the session hands the frame about the viewer.
struct Camera {
  std::array<std::int32_t, 3> chunk{};
  std::array<float, 3> offset{};  // blocks inside the chunk
  float yaw = 0;                  // radians
  float pitch = 0;                // radians, positive looks up
  float fov_y = 0;                // radians
  float near = 0.05f;
  float far = 1000.0f;

  /// chunk × 16 + offset, in 64-bit.
  std::array<double, 3> position() const;
};

/// Written by the session before each frame; read by the frame.
struct FrameScene {
  float animation_seconds = 0;
  std::array<float, 4> sun_colour{1, 1, 1, 1};
  float sun_intensity = 0;
  float light_floor = 0;
  float sun_disc_strength = 0;
  Vec3 sun_direction{0, -1, 0};
  Vec3 sun_travel{0, -1, 0};  // the rainbow's inputs
  float rainbow = 0;
  float star_visibility = 0;
  std::array<float, 2> day_turn{1, 0};
  Vec3 sky_colour{};
  Vec3 cave_fog{};
  float fog_curve = 2.0f;
  float fog_far = 1;
  float fog_up = 1;
  Grade grade{};
  std::array<std::array<float, 4>, 32> flickers{};
  std::uint32_t flicker_count = 0;
  // The settings' values (config::RenderMode, LightingMode, ShadowQuality as bytes).
  std::uint8_t render_mode = kRenderTextured;
  std::uint8_t lighting_mode = kLightingClassic;
  std::uint8_t shadow_quality = 2;  // medium
};

/// The uniform block "globals", byte for byte as the shaders declare it.
struct alignas(16) Globals {
  Mat4 view_projection;
  std::uint32_t atlas_grid;
  std::uint32_t atlas_side;
  std::uint32_t tile;
  std::uint32_t padding;
  std::uint32_t render_mode;
  std::uint32_t lighting_mode;
  float sun_intensity;
  float ambient;
  float fog_curve;
  std::uint32_t tint_any;
  std::uint32_t sway_any;
  std::uint32_t pad0;
  std::array<float, 4> sun_colour;
  std::array<float, 4> sky_colour;
  std::array<Mat4, 3> light_view_projection;
  std::array<float, 4> cascade_far;
  std::array<float, 4> sun_direction;
  std::array<float, 4> shadow_texel;
  std::array<float, 4> fluid;
  std::array<float, 4> camera_right;
  std::array<float, 4> fog_here;
  std::array<float, 4> fog_frame;
  std::array<float, 4> fog_grid;
  std::array<float, 4> cloud_shadow;
  std::array<float, 4> cloud_shadow_light;
  std::array<float, 4> cave_fog;
  std::array<std::uint32_t, 4> flicker_meta;
  std::array<std::array<float, 4>, 32> flickers;
};

static_assert(sizeof(Globals) == 1040);
static_assert(offsetof(Globals, view_projection) == 0);
static_assert(offsetof(Globals, atlas_grid) == 64);
static_assert(offsetof(Globals, atlas_side) == 68);
static_assert(offsetof(Globals, tile) == 72);
static_assert(offsetof(Globals, padding) == 76);
static_assert(offsetof(Globals, render_mode) == 80);
static_assert(offsetof(Globals, lighting_mode) == 84);
static_assert(offsetof(Globals, sun_intensity) == 88);
static_assert(offsetof(Globals, ambient) == 92);
static_assert(offsetof(Globals, fog_curve) == 96);
static_assert(offsetof(Globals, tint_any) == 100);
static_assert(offsetof(Globals, sway_any) == 104);
static_assert(offsetof(Globals, pad0) == 108);
static_assert(offsetof(Globals, sun_colour) == 112);
static_assert(offsetof(Globals, sky_colour) == 128);
static_assert(offsetof(Globals, light_view_projection) == 144);
static_assert(offsetof(Globals, cascade_far) == 336);
static_assert(offsetof(Globals, sun_direction) == 352);
static_assert(offsetof(Globals, shadow_texel) == 368);
static_assert(offsetof(Globals, fluid) == 384);
static_assert(offsetof(Globals, camera_right) == 400);
static_assert(offsetof(Globals, fog_here) == 416);
static_assert(offsetof(Globals, fog_frame) == 432);
static_assert(offsetof(Globals, fog_grid) == 448);
static_assert(offsetof(Globals, cloud_shadow) == 464);
static_assert(offsetof(Globals, cloud_shadow_light) == 480);
static_assert(offsetof(Globals, cave_fog) == 496);
static_assert(offsetof(Globals, flicker_meta) == 512);
static_assert(offsetof(Globals, flickers) == 528);

/// What the shorter declarations of the block cover.
inline constexpr std::size_t kGlobalsThroughFogGrid = 464;  // props, skinned figures
inline constexpr std::size_t kGlobalsLines = 96;            // selection and chunk borders
inline constexpr std::size_t kGlobalsBlobs = 64;            // blob shadows

/// The shadow cascades' share of the block, when they exist.
struct CascadeValues {
  std::array<Mat4, 3> matrices{};
  std::array<float, 3> texel{};  // blocks
  std::uint32_t map_size = 2048;
};

/// The other passes' inputs to the block.
struct GlobalsInputs {
  std::uint32_t atlas_grid = 1;
  std::uint32_t atlas_side = 32;
  bool tint_any = false;
  bool sway_any = false;
  std::optional<CascadeValues> cascades;
  std::array<std::array<float, 4>, 3> place_fog{};  // fog_here, fog_frame, fog_grid
  std::array<float, 4> cloud_shadow{};
  float cloud_shadow_light = 0;
};

/// width / max(height, 1), at least 0.001.
float aspect_of(std::uint32_t width, std::uint32_t height);
/// Right-handed perspective with depth 0..1.
Mat4 projection(float fov_y, float aspect, float near, float far);
/// Yaw 0 looks along +z, yaw π/2 along −x; positive pitch looks up.
math::Vec3 forward(float yaw, float pitch);
/// The look-to view from the origin along `f` with up +y.
Mat4 look_to(const math::Vec3& f);
/// The horizontal heading's right vector; (0, 0, 0) for a vertical forward.
math::Vec3 camera_right(const math::Vec3& f);
/// projection × view of `camera` for a frame of `width` × `height` pixels.
Mat4 view_projection(const Camera& camera, std::uint32_t width, std::uint32_t height);
/// max(k × floor, 0.03), k = 3 in the classic mode.
float ambient_of(std::uint8_t lighting_mode, float light_floor);

/// Every field of the block for this frame.
void fill_globals(Globals& out, const Camera& camera, std::uint32_t width, std::uint32_t height,
                  const FrameScene& scene, const GlobalsInputs& inputs);

}  // namespace client::render
