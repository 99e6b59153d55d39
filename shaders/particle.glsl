#version 450 core
// Particles: camera-facing squares built from the vertex index, one 36-byte instance each,
// drawn as a soft round disc of the sprite's colour or as a mod's picture tinted by it.
// Blended over the scene without writing depth, and fogged by each particle's own distance.
//
// Bindings: group 0 "particle-bind-layout": uniform 0, the view block. Group 1
// "particle-picture-layout" (the textured entry only): texture unit 0, the picture.

layout(std140, binding = 0) uniform View {
  mat4 view_projection;  // camera-relative
  vec4 right;            // the camera's right; w: blocks at which fog is total sideways
  vec4 up;               // the camera's up; w: the fog curve's exponent
  vec4 sky;              // sky colour; w: blocks at which fog is total up or down, -1 no fog
  vec4 cave_fog;         // what fog fades to where no sky reaches
} view;

#ifdef vertex_main
layout(location = 0) in vec4 centre;  // xyz camera-relative; w: size in blocks
layout(location = 1) in vec4 colour;  // lit and faded; a: opacity
layout(location = 2) in float sky;    // how much sky light reached it, 0..1

layout(location = 0) out vec2 local;
layout(location = 1) flat out vec4 tint;
layout(location = 2) flat out vec3 fog_colour;
layout(location = 3) flat out float reach;

const vec2 CORNERS[6] =
    vec2[6](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(1, -1), vec2(1, 1), vec2(-1, 1));
const float CAVE_FOG_EDGE = 0.85;

void main() {
  vec2 c = CORNERS[gl_VertexID % 6];
  vec3 at = centre.xyz + (view.right.xyz * c.x + view.up.xyz * c.y) * (centre.w * 0.5);
  gl_Position = view.view_projection * vec4(at, 1.0);
  local = c;
  tint = colour;
  // Where the centre lies on the fog's ellipsoid: 0 at the eye, 1 where fog is total.
  float sideways = length(centre.xz) / max(view.right.w, 0.001);
  float upright = abs(centre.y) / max(abs(view.sky.w), 0.001);
  reach = sqrt(sideways * sideways + upright * upright);
  // Spawned out of the sky's reach: fogs towards the cave colour, except near the fog's end.
  float open = max(clamp(sky, 0.0, 1.0), smoothstep(CAVE_FOG_EDGE, 1.0, reach));
  fog_colour = mix(view.cave_fog.rgb, view.sky.rgb, open);
}
#endif

#if defined(fragment_main) || defined(fragment_textured)
layout(location = 0) in vec2 local;
layout(location = 1) flat in vec4 tint;
layout(location = 2) flat in vec3 fog_colour;
layout(location = 3) flat in float reach;
layout(location = 0) out vec4 colour;

const float INVISIBLE = 0.002;

vec3 fogged(vec3 c) {
  if (view.sky.w > 0.0) c = mix(c, fog_colour, pow(clamp(reach, 0.0, 1.0), view.up.w));
  return c;
}
#endif

#ifdef fragment_main
void main() {
  float falloff = 1.0 - smoothstep(0.4, 1.0, length(local));
  float alpha = tint.a * falloff;
  if (alpha <= INVISIBLE) discard;
  colour = vec4(fogged(tint.rgb), alpha);
}
#endif

#ifdef fragment_textured
layout(binding = 0) uniform sampler2D picture;

void main() {
  // The picture's first row at the top; its own shape, no round falloff.
  vec4 texel = texture(picture, vec2(local.x * 0.5 + 0.5, 0.5 - local.y * 0.5));
  float alpha = tint.a * texel.a;
  if (alpha <= INVISIBLE) discard;
  colour = vec4(fogged(texel.rgb * tint.rgb), alpha);
}
#endif
