// The per-frame uniform block every world-space shader reads, at uniform slot 0 (group 0,
// binding 0), spliced in by `#include "globals.glsl"`. Its layout is `Globals` in
// client/render/uniforms.h.

layout(std140, binding = 0) uniform Globals {
  mat4 view_projection;
  uint atlas_grid;
  uint atlas_side;
  uint tile;
  uint padding;
  uint render_mode;  // 1 flat, else textured
  uint lighting_mode;  // 0 simple, 1 classic, 2 beautiful
  float sun_intensity;
  float ambient;
  float fog_curve;
  uint tint_any;
  uint sway_any;
  uint pad0;
  vec4 sun_colour;  // w: the mods' light floor
  vec4 sky_colour;  // w: fog far
  mat4 light_view_projection[3];
  vec4 cascade_far;  // x, y, z: cascade ends; w: one texel of the cascade map
  vec4 sun_direction;  // towards the ground; w: fog up
  vec4 shadow_texel;
  vec4 fluid;  // x: animation seconds
  vec4 camera_right;
  vec4 fog_here;
  vec4 fog_frame;
  vec4 fog_grid;
  vec4 cloud_shadow;
  vec4 cloud_shadow_light;
  vec4 cave_fog;
  uvec4 flicker_meta;
  vec4 flickers[32];
} globals;
