#version 450 core
// The first-person hands: boxes built in view space (x right, y up, z towards the viewer),
// each rolled about the view's forward axis, projected by the frame's projection alone so
// they never lag behind a turning camera. Flat face shades, no light, sun or fog.
//
// Bindings (flat slots of the GPU layer), group 0 "viewmodel-bind-layout": uniform 0 the
// projection, texture unit 0 the atlas.

#include "cube.glsl"

#ifdef vertex_main
layout(std140, binding = 0) uniform Projection {
  mat4 projection;
} frame;

layout(location = 0) in vec4 placement;  // centre in view space; w the roll, radians
layout(location = 1) in vec4 size;       // half extents
layout(location = 2) in vec4 uv_rect;    // all zero: untextured
layout(location = 3) in vec4 tint;

layout(location = 0) out vec2 v_uv;
layout(location = 1) flat out float v_shade;
layout(location = 2) flat out float v_textured;
layout(location = 3) flat out vec4 v_tint;

// Top, bottom, the ±z faces and the ±x faces, in the cube's face order.
const float FACE_SHADE[6] = float[6](0.85, 0.85, 0.7, 0.7, 1.0, 0.55);

void main() {
  int face = cube_face(gl_VertexID);
  vec3 corner = cube_corner(gl_VertexID);
  vec3 p = corner * size.xyz;
  float c = cos(placement.w);
  float s = sin(placement.w);
  p.xy = vec2(p.x * c - p.y * s, p.x * s + p.y * c);
  gl_Position = frame.projection * vec4(p + placement.xyz, 1.0);
  v_uv = mix(uv_rect.xy, uv_rect.zw, cube_face_place(corner, face));
  v_shade = FACE_SHADE[face];
  v_textured = uv_rect.z - uv_rect.x > 0.0 ? 1.0 : 0.0;
  v_tint = tint;
}
#endif

#ifdef fragment_main
layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in float v_shade;
layout(location = 2) flat in float v_textured;
layout(location = 3) flat in vec4 v_tint;

layout(binding = 0) uniform sampler2D atlas;

layout(location = 0) out vec4 out_colour;

void main() {
  vec4 colour = v_tint;
  // An untextured piece (the arm) never reads the atlas.
  if (v_textured > 0.5) colour *= texture(atlas, v_uv);
  out_colour = vec4(colour.rgb * v_shade, colour.a);
}
#endif
