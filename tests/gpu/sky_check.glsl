#version 450 core
// Probes of the sky's shared functions for the GPU tests (and the offline validator): a
// full-screen triangle whose pixels each look along a direction of a small fan, and entries
// that write that direction, the octahedral map of it, the stars or the rainbow along it into
// a float target.

layout(std140, binding = 0) uniform Probe {
  vec4 stars;
  vec4 rainbow;
  vec4 rainbow_bands;
  vec4 rainbow_light;
  vec4 centre;  // xyz the direction at pixel (0, 0) before normalising; w the pixel angle
  vec4 right;   // xyz added per pixel along x
  vec4 up;      // xyz added per pixel along y
};

#include "sky.glsl"

#ifdef vertex_main
void main() {
  vec2 uv = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
  gl_Position = vec4(uv * 2.0 - 1.0, 1.0, 1.0);
}
#endif

#if defined(fragment_direction) || defined(fragment_octahedral) || defined(fragment_stars) || \
    defined(fragment_rainbow)
layout(location = 0) out vec4 colour;

vec3 probe_direction() {
  vec2 at = floor(gl_FragCoord.xy);
  return normalize(centre.xyz + right.xyz * at.x + up.xyz * at.y);
}
#endif

#ifdef fragment_direction
void main() {
  colour = vec4(probe_direction(), 0.0);
}
#endif

#ifdef fragment_octahedral
void main() {
  vec3 d = probe_direction();
  vec2 uv = octahedral_map(d);
  colour = vec4(uv, dot(octahedral_direction(uv), d), 0.0);
}
#endif

#ifdef fragment_stars
void main() {
  colour = vec4(stars_along(probe_direction(), centre.w), 0.0);
}
#endif

#ifdef fragment_rainbow
void main() {
  colour = vec4(rainbow_along(probe_direction()), 0.0);
}
#endif
