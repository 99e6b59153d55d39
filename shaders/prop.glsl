#version 450 core
// Props: textured boxes held in a hand or lying in the world, one instance a box, each with
// its whole model matrix (a held item hangs off an animated joint). Lit by the sun and sky
// only (a prop carries no block light), then the same camera place fog and haze as figures.
//
// Bindings (flat slots of the GPU layer), group 0 the world pass's "world-bind-layout":
// uniform 0 the frame block, texture unit 0 the atlas.

#include "globals.glsl"
#include "cube.glsl"
#include "figure_fog.glsl"

#ifdef vertex_main
layout(location = 0) in vec4 column0;
layout(location = 1) in vec4 column1;
layout(location = 2) in vec4 column2;
layout(location = 3) in vec4 column3;
layout(location = 4) in vec4 uv_rect;
layout(location = 5) in vec4 flags;  // x: 1 for an item box (alpha-tested)

layout(location = 0) out vec3 v_normal;
layout(location = 1) out float v_distance;
layout(location = 2) out vec2 v_uv;
layout(location = 3) flat out float v_item;

void main() {
  mat4 model = mat4(column0, column1, column2, column3);
  int face = cube_face(gl_VertexID);
  vec3 corner = cube_corner(gl_VertexID);
  vec3 world = (model * vec4(corner, 1.0)).xyz;
  gl_Position = globals.view_projection * vec4(world, 1.0);
  v_normal = normalize((model * vec4(CUBE_NORMAL[face], 0.0)).xyz);
  v_distance = length(world);
  v_uv = mix(uv_rect.xy, uv_rect.zw, cube_face_place(corner, face));
  v_item = flags.x;
}
#endif

#ifdef fragment_main
layout(location = 0) in vec3 v_normal;
layout(location = 1) in float v_distance;
layout(location = 2) in vec2 v_uv;
layout(location = 3) flat in float v_item;

layout(binding = 0) uniform sampler2D atlas;

layout(location = 0) out vec4 out_colour;

void main() {
  vec4 albedo = texture(atlas, v_uv);
  // Only an item's picture has holes; a block box stays solid whatever its texture's alpha.
  if (v_item > 0.5 && albedo.a < 0.5) discard;
  float facing = dot(normalize(v_normal), -globals.sun_direction.xyz);
  float wrapped = clamp(facing * 0.5 + 0.5, 0.0, 1.0);
  vec3 sun = globals.sun_colour.rgb * globals.sun_intensity * wrapped;
  vec3 sky = globals.sky_colour.rgb * globals.ambient;
  out_colour = figure_fog(albedo.rgb * (sun + sky), v_distance);
}
#endif
