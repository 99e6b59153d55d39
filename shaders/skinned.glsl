#version 450 core
// Skinned figures: each vertex moved by up to four of its figure's joint matrices, then
// tipped about the figure's pivot, turned to its heading and set at its camera-relative feet.
// The colour entries light the skin by the sun, the sky and the block light where the figure
// stands, then fog it; the shadow entry writes the cascade's depth alone.
//
// Bindings (flat slots of the GPU layer). Colour: group 0 "world-bind-layout" (uniform 0
// globals; storage 0 and 1 taken), group 2 the palette at storage 2, group 3 the skin at
// texture unit 2 (units 0 and 1 are the world's). Shadow: group 1 the cascade's matrix at
// uniform 0, group 2 the palette at storage 0.

#ifdef vertex_shadow
#define PALETTE_BINDING 0
#else
#define PALETTE_BINDING 2
#endif

#if defined(vertex_main) || defined(fragment_main)
#include "globals.glsl"
#include "figure_fog.glsl"
#endif

#if defined(vertex_main) || defined(vertex_shadow)
layout(std430, binding = PALETTE_BINDING) readonly buffer Palette {
  mat4 matrices[];
} palette;

layout(location = 0) in vec3 position;  // cells, model space
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 uv;
layout(location = 3) in uvec4 joints;
layout(location = 4) in vec4 weights;
layout(location = 5) in vec4 offset;     // feet, camera-relative blocks
layout(location = 6) in vec4 placement;  // yaw, first matrix (bits), pitch, pivot (cells)
layout(location = 7) in vec4 light;
layout(location = 8) in vec4 tint;

const float CELLS_PER_BLOCK = 3.0;

// A palette matrix; storage reads are unchecked, so the index is kept inside the buffer.
mat4 joint_matrix(uint base, uint joint) {
  uint last = uint(palette.matrices.length()) - 1u;
  return palette.matrices[min(base + joint, last)];
}

// The weighted blend of the four joints' moves of (v, w); a zero weight adds nothing.
vec3 skin(vec3 v, float w) {
  uint base = floatBitsToUint(placement.y);
  vec4 p = vec4(v, w);
  vec4 sum = weights.x * (joint_matrix(base, joints.x) * p) +
             weights.y * (joint_matrix(base, joints.y) * p) +
             weights.z * (joint_matrix(base, joints.z) * p) +
             weights.w * (joint_matrix(base, joints.w) * p);
  return sum.xyz;
}

vec3 tip(vec3 p) {
  float c = cos(placement.z);
  float s = sin(placement.z);
  return vec3(p.x, p.y * c + p.z * s, -p.y * s + p.z * c);
}

vec3 turn(vec3 p) {
  float c = cos(placement.x);
  float s = sin(placement.x);
  return vec3(p.x * c + p.z * s, p.y, -p.x * s + p.z * c);
}

// A model-space point (cells) to camera-relative blocks.
vec3 place(vec3 p) {
  vec3 pivot = vec3(0.0, placement.w, 0.0);
  return turn((tip(p - pivot) + pivot) / CELLS_PER_BLOCK) + offset.xyz;
}
#endif

#ifdef vertex_main
layout(location = 0) out vec3 v_normal;
layout(location = 1) out float v_distance;
layout(location = 2) out vec2 v_uv;
layout(location = 3) flat out vec4 v_light;
layout(location = 4) flat out vec4 v_tint;

void main() {
  vec3 world = place(skin(position, 1.0));
  gl_Position = globals.view_projection * vec4(world, 1.0);
  vec3 n = turn(tip(skin(normal, 0.0)));
  v_normal = dot(n, n) > 0.0 ? normalize(n) : vec3(0.0, 1.0, 0.0);
  v_distance = length(world);
  v_uv = uv;
  v_light = light;
  v_tint = tint;
}
#endif

#ifdef vertex_shadow
layout(std140, binding = 0) uniform Cascade {
  mat4 light_view_projection;
} cascade;

void main() {
  gl_Position = cascade.light_view_projection * vec4(place(skin(position, 1.0)), 1.0);
}
#endif

#ifdef fragment_main
layout(location = 0) in vec3 v_normal;
layout(location = 1) in float v_distance;
layout(location = 2) in vec2 v_uv;
layout(location = 3) flat in vec4 v_light;
layout(location = 4) flat in vec4 v_tint;

layout(binding = 2) uniform sampler2D skin_texture;

layout(location = 0) out vec4 out_colour;

const float FALLOFF = 1.35;
const float EMISSIVE_GAIN = 1.2;
const float EMISSIVE_SATURATION = 2.9;
const float SIMPLE_FLOOR = 1.0 / 12.0;
const float SKY_TINT_SCALE = 1.732;
const float CLASSIC_AMBIENT = 1.0 / 3.0;
const vec3 SKIN_TONE = vec3(0.92, 0.92, 0.94);

float luma(vec3 c) {
  return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
}

vec3 lamp(vec3 block) {
  block = clamp(block, 0.0, 1.0);
  float peak = max(block.r, max(block.g, block.b));
  float steep = peak * peak * FALLOFF;
  vec3 colour = peak > 0.0 ? block * (steep / peak) : vec3(0.0);
  colour = mix(vec3(steep), colour, sqrt(peak));
  if (globals.lighting_mode == 2u) {
    colour *= EMISSIVE_GAIN;
    colour = max(mix(vec3(luma(colour)), colour, EMISSIVE_SATURATION), 0.0);
  }
  return colour;
}

vec3 light_floor(float reach) {
  vec3 level;
  if (globals.lighting_mode == 0u) {
    level = vec3(max(SIMPLE_FLOOR, globals.ambient));
  } else {
    float ambient = globals.lighting_mode == 1u ? globals.ambient * CLASSIC_AMBIENT
                                                : globals.ambient;
    level = normalize(globals.sky_colour.rgb + 0.0001) * SKY_TINT_SCALE * ambient;
  }
  return level * (1.0 - reach);
}

void main() {
  vec3 n = dot(v_normal, v_normal) > 0.0 ? normalize(v_normal) : vec3(0.0, 1.0, 0.0);
  float facing = dot(n, -globals.sun_direction.xyz);
  float wrapped = clamp(facing * 0.5 + 0.5, 0.0, 1.0);
  float reach = clamp(v_light.x, 0.0, 1.0);
  vec3 sun = globals.sun_colour.rgb * globals.sun_intensity * wrapped * reach;
  vec3 sky = globals.sky_colour.rgb * globals.ambient * reach;
  vec3 albedo = texture(skin_texture, v_uv).rgb * SKIN_TONE * v_tint.rgb;
  vec3 lit = albedo * max(max(sun + sky, lamp(v_light.yzw)), light_floor(reach));
  out_colour = figure_fog(lit, v_distance);
}
#endif
