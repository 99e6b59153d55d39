#version 450 core
// Thin near-black lines: the outline of the selected cells and the chunk borders. Vertices
// are camera-relative cell positions, three cells to a block.
//
// Bindings: group 0 "world-bind-layout", of which only uniform 0, the start of the frame
// uniforms, is read.

#include "globals.glsl"

#ifdef vertex_main
layout(location = 0) in vec3 position;  // cells, relative to the camera

void main() {
  gl_Position = globals.view_projection * vec4(position / 3.0, 1.0);
}
#endif

#ifdef fragment_main
layout(location = 0) out vec4 colour;

void main() {
  colour = vec4(0.05, 0.05, 0.05, 1.0);
}
#endif
