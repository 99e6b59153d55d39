#version 450 core
// Blob shadows: soft dark discs under bodies, made of small flat tiles that each lie at the
// ground height of their own column. The disc's round rim is worked out across the whole
// disc from each tile's place in it, so the tiles join without seams.
//
// Bindings: group 0 "world-bind-layout", of which only the view-projection at the start of
// uniform 0, the frame uniforms, is read.

#include "globals.glsl"

#ifdef vertex_main
layout(location = 0) in vec4 centre;  // camera-relative blocks; w: half width in disc radii
layout(location = 1) in vec4 shape;   // x: half width (blocks); y: opacity; zw: disc offset

layout(location = 0) out vec2 local;
layout(location = 1) flat out float opacity;

const vec2 CORNERS[6] =
    vec2[6](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(1, -1), vec2(1, 1), vec2(-1, 1));

void main() {
  vec2 c = CORNERS[gl_VertexID % 6];
  vec3 world = centre.xyz + vec3(c.x * shape.x, 0.0, c.y * shape.x);
  gl_Position = globals.view_projection * vec4(world, 1.0);
  local = shape.zw + c * centre.w;
  opacity = shape.y;
}
#endif

#ifdef fragment_main
layout(location = 0) in vec2 local;
layout(location = 1) flat in float opacity;
layout(location = 0) out vec4 colour;

void main() {
  float falloff = 1.0 - smoothstep(0.35, 1.0, length(local));
  // Squared, so the rim fades without a visible ring.
  float alpha = opacity * falloff * falloff;
  if (alpha <= 0.001) discard;
  colour = vec4(0.0, 0.0, 0.0, alpha);
}
#endif
