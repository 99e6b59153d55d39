#version 450 core
// Depth only: chunk meshes drawn from the sun into one shadow cascade. The vertex and
// instance layouts are the world pass's, so one uploaded mesh serves both passes.
//
// Bindings (flat slots of the GPU layer): group 0 "shadow-draw-layout": uniform 0, the
// cascade's world-to-light clip matrix.

#ifdef vertex_main
layout(std140, binding = 0) uniform Cascade {
  mat4 light_view_projection;
} cascade;

layout(location = 0) in uint position_word;  // x, y, z in cells: bits 0-5, 6-11, 12-17
layout(location = 1) in uint material_word;  // not read: depth needs no material
layout(location = 2) in vec4 chunk_offset;   // camera-relative lowest corner, blocks

void main() {
  uvec3 cell = uvec3(position_word & 63u, (position_word >> 6u) & 63u,
                     (position_word >> 12u) & 63u);
  vec3 position = vec3(cell) / 3.0 + chunk_offset.xyz;
  gl_Position = cascade.light_view_projection * vec4(position, 1.0);
}
#endif
