#version 450 core
// The interface painter: the toolkit's triangles, positions in points, colours sRGB-encoded
// bytes with straight alpha, one texture per draw.

// group 0: the screen; group 1: the draw's texture and sampler.
layout(std140, binding = 0) uniform Screen {
  vec2 size_in_points;  // the target's size divided by the pixels per point
  vec2 origin;          // the toolkit's display origin, points
} screen;

#ifdef vertex_main
layout(location = 0) in vec2 position;  // points
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;    // sRGB-encoded, 0..1

layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_colour;

void main() {
  // Row 0 on top: y grows downward in points and upward in clip space.
  vec2 clip = (position - screen.origin) / screen.size_in_points * 2.0 - 1.0;
  gl_Position = vec4(clip.x, -clip.y, 0.0, 1.0);
  v_uv = uv;
  v_colour = colour;
}
#endif

#ifdef fragment_main
layout(binding = 0) uniform sampler2D image;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

vec3 linear_of(vec3 srgb) {
  bvec3 low = lessThanEqual(srgb, vec3(0.04045));
  return mix(pow((srgb + 0.055) / 1.055, vec3(2.4)), srgb / 12.92, low);
}

void main() {
  // The target encodes to sRGB itself, so the colour is handed over linear. Decoding here
  // rather than per vertex keeps the work on the rasteriser's threads (the vertices are
  // shaded on the caller's).
  out_colour = vec4(linear_of(v_colour.rgb), v_colour.a) * texture(image, v_uv);
}
#endif
