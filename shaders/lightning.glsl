#version 450 core
// Lightning: each segment of a bolt as a camera-facing ribbon of light, a wide faint glow
// and a narrow bright core in one instance of 12 vertices, added to the frame. Unlit and
// unfogged; depth-tested against the terrain, and drawn at the far plane when it lies
// beyond it.
//
// Bindings: group 0 "lightning-bind-layout": uniform 0, the view block.

layout(std140, binding = 0) uniform View {
  mat4 view_projection;  // camera-relative
  vec4 right;            // the view's right vector; w: blocks a pixel spans one block away
} view;

#ifdef vertex_main
layout(location = 0) in vec4 start;   // xyz camera-relative; w: core width in blocks
layout(location = 1) in vec4 finish;  // xyz camera-relative
layout(location = 2) in vec4 light;   // rgb: linear colour, already scaled by the flash

layout(location = 0) out float across;
layout(location = 1) flat out vec3 tint;

// (along, across) of the six corners of one layer's quad.
const vec2 QUAD[6] =
    vec2[6](vec2(0, -1), vec2(1, -1), vec2(0, 1), vec2(1, -1), vec2(1, 1), vec2(0, 1));
const float GLOW_GAIN = 0.18;
const float PINNED_DEPTH = 0.999999;

void main() {
  bool core = gl_VertexID >= 6;
  vec2 q = QUAD[gl_VertexID % 6];
  // Square to the segment and to the line of sight to its middle (the eye is the origin);
  // a segment pointing at the eye spreads along the view's right instead.
  vec3 side = cross(finish.xyz - start.xyz, (start.xyz + finish.xyz) * 0.5);
  side = length(side) < 1e-6 ? view.right.xyz : normalize(side);
  vec3 at = mix(start.xyz, finish.xyz, q.x);
  float pixel = max((view.view_projection * vec4(at, 1.0)).w, 0.0) * view.right.w;
  // Never thinner than a few pixels, however far.
  float width = core ? max(start.w, 1.5 * pixel) : max(4.0 * start.w, 6.0 * pixel);
  vec4 clip = view.view_projection * vec4(at + side * (q.y * width * 0.5), 1.0);
  if (clip.w > 0.0) clip.z = min(clip.z, clip.w * PINNED_DEPTH);
  gl_Position = clip;
  across = q.y;
  tint = light.rgb * (core ? 1.0 : GLOW_GAIN);
}
#endif

#ifdef fragment_main
layout(location = 0) in float across;
layout(location = 1) flat in vec3 tint;
layout(location = 0) out vec4 colour;

void main() {
  float falloff = 1.0 - across * across;
  colour = vec4(tint * falloff, falloff);
}
#endif
