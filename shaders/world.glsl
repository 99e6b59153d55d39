#version 450 core
// The voxel world: opaque terrain, glass, cutout foliage, fluid surfaces and sprite cards.
// Vertex stages unpack the 8-byte packed chunk vertex (12 bytes for fluid) and place it
// relative to the camera; fragment stages sample the atlas, tint, light, shadow and fog.
//
// Bindings (flat slots of the GPU layer): group 0 "world-bind-layout": uniform 0 globals;
// storage 0 material tints, 1 place-fog cells; texture units 0 atlas, 1 cloud shade map.
// Group 1 (the `_shadowed` entries only): texture unit 2, the cascades' depth array.

#if defined(vertex_main) || defined(fluid_vertex) || defined(sprite_vertex)
#define WORLD_VERTEX 1
#endif
#if defined(fragment_main) || defined(fragment_shadowed) || defined(fragment_glass) || \
    defined(fragment_glass_shadowed) || defined(fragment_cutout) || \
    defined(fragment_cutout_shadowed) || defined(fluid_fragment)
#define WORLD_FRAGMENT 1
#endif
#if defined(fluid_vertex) || defined(fluid_fragment)
#define WORLD_FLUID 1
#endif
#if defined(fragment_shadowed) || defined(fragment_glass_shadowed) || \
    defined(fragment_cutout_shadowed)
#define WORLD_CASCADES 1
#endif

#include "globals.glsl"

// The frame's switches. A pipeline built for one frame's values gets those that are off (and
// the lighting mode) defined after the version line, and leaves out what they switch off:
// llvmpipe runs both sides of every branch, so a feature switched off by a uniform still
// costs its full price in every vertex and fragment.
#ifdef WORLD_FIXED_LIGHTING
#define LIGHTING_MODE WORLD_FIXED_LIGHTING
#else
#define LIGHTING_MODE globals.lighting_mode
#endif
#ifdef WORLD_NO_SWAY
#define SWAY_ANY false
#else
#define SWAY_ANY (globals.sway_any != 0u)
#endif
#ifdef WORLD_NO_TINT
#define TINT_ANY false
#else
#define TINT_ANY (globals.tint_any != 0u)
#endif
#ifdef WORLD_NO_FLAT
#define FLAT_MODE false
#else
#define FLAT_MODE (globals.render_mode == 1u)
#endif
#ifdef WORLD_NO_FLICKER
#define FLICKERING false
#else
#define FLICKERING (globals.flicker_meta.x > 0u)
#endif

struct MaterialTint {
  vec4 params;  // tone strength, blocks per noise period, sway amplitude, 1 + opacity or 0
  vec4 low;
  vec4 high;
};
layout(std430, binding = 0) readonly buffer Tints {
  MaterialTint rows[];
} tints;

const float WIND_SPEED = 0.08;
const float WIND_SCALE = 0.05;
const float CELL_VARIATION = 0.05;
const float AO_FLOOR = 0.35;
const int OPEN_ALL = 64;
const uint CHUNK_CELLS = 48u;
const float CAVE_FOG_EDGE = 0.85;
const float SKY_MARK = 1.0;
const float CAVE_MARK = 2.0;
const float EMISSIVE_GAIN = 1.2;
const float EMISSIVE_SATURATION = 2.9;
const float FALLOFF = 1.35;
const float AO_NEUTRAL = 0.5;
const float SKY_TINT_SCALE = 1.732;
const float SKY_FLOOR = 0.3;
const float SOFT_TERMINATOR = 0.35;
const float CAVE_FLOOR = 0.03;
const float CLASSIC_AMBIENT = 1.0 / 3.0;
const float SIMPLE_FLOOR = 1.0 / 12.0;
const float HORIZON_FADE = 0.1;
const float TERMINATOR = 0.12;
const float CASCADE_FADE = 0.2;
const float NORMAL_BIAS_TEXELS = 1.5;
const float FLUID_FINE = 16.0;
const float CELLS_PER_BLOCK = 3.0;
const float FLUID_ALPHA = 0.72;
const float FLOW_SPEED = 0.35;
const float RIPPLE_SIZE = 0.02;
const float RIPPLE_SPEED = 0.6;

// A material's tint row; ids past the table read its last row (storage reads are unchecked).
MaterialTint tint_row(uint id) {
  return tints.rows[min(id, uint(tints.rows.length()) - 1u)];
}

// 0..1 from an integer lattice point; wrapping 32-bit arithmetic, the same on every device.
float lattice_hash(ivec3 c) {
  uint h = uint(c.x) * 0x9E3779B9u;
  h = (h ^ (uint(c.y) * 0x85EBCA6Bu)) * 0xC2B2AE35u;
  h = (h ^ (uint(c.z) * 0x27D4EB2Fu)) * 0x165667B1u;
  h = h ^ (h >> 15u);
  h = h * 0x2545F491u;
  h = h ^ (h >> 13u);
  return float(h & 0xFFFFFFu) / 16777215.0;
}

// Blends are written out (not mix) and kept unfused, so the noise is the same bits on every
// driver and on the processor.
float blend(float a, float b, float t) {
  precise float r = a + (b - a) * t;
  return r;
}

// Trilinear value noise over the hash lattice with the quintic fade.
float value_noise(vec3 v) {
  precise vec3 base = floor(v);
  precise vec3 f = v - base;
  precise vec3 w = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
  ivec3 b = ivec3(base);
  float x00 = blend(lattice_hash(b), lattice_hash(b + ivec3(1, 0, 0)), w.x);
  float x10 = blend(lattice_hash(b + ivec3(0, 1, 0)), lattice_hash(b + ivec3(1, 1, 0)), w.x);
  float x01 = blend(lattice_hash(b + ivec3(0, 0, 1)), lattice_hash(b + ivec3(1, 0, 1)), w.x);
  float x11 = blend(lattice_hash(b + ivec3(0, 1, 1)), lattice_hash(b + ivec3(1, 1, 1)), w.x);
  return blend(blend(x00, x10, w.y), blend(x01, x11, w.y), w.z);
}

// The wind's sideways push at an absolute position, in units of the sway amplitude.
vec3 wind_at(vec3 at) {
  float t = globals.fluid.x;
  vec3 field = at * WIND_SCALE + vec3(t * WIND_SPEED, 0.0, t * WIND_SPEED * 0.6);
  float dx = 2.0 * value_noise(field) - 1.0;
  float dz = 2.0 * value_noise(field + vec3(31.7, 0.0, 11.3)) - 1.0;
  return vec3(dx, 0.0, dz);
}

// ---------------------------------------------------------------------------------------
// Vertex stages

#ifdef WORLD_VERTEX
layout(location = 0) out vec2 v_tile_uv;
layout(location = 1) flat out uint v_slot;
layout(location = 2) out float v_shade;
layout(location = 3) out float v_sun;
layout(location = 4) out vec3 v_block_light;
layout(location = 6) out float v_occlusion;
layout(location = 7) out vec3 v_world;
layout(location = 8) flat out vec3 v_normal;
layout(location = 9) out vec3 v_anchored;
layout(location = 10) out vec3 v_biome;
layout(location = 11) out float v_sky;

// The biome colour at (x, z) blocks inside the chunk, from the column corners' tints.
vec3 biome_at(vec2 local_xz, vec4 c00, vec4 c10, vec4 c01, vec4 c11) {
  vec2 t = clamp(local_xz / 16.0, 0.0, 1.0);
  return mix(mix(c00.rgb, c10.rgb, t.x), mix(c01.rgb, c11.rgb, t.x), t.y);
}

// Places the camera-relative point `p` and writes what depends on it. The distance from the
// camera is taken per fragment from `v_world`: interpolated from the corners of a merged
// quad it would put the floor under the eye as far away as the quad's corners.
void place(vec3 p) {
  gl_Position = globals.view_projection * vec4(p, 1.0);
  v_world = p;
}

// The light of a light word's four nibbles (sun, red, green, blue) plus quarter levels.
vec4 light_of(uint word, uint fine) {
  vec4 coarse = vec4(float((word >> 12u) & 15u), float((word >> 8u) & 15u),
                     float((word >> 4u) & 15u), float(word & 15u));
  vec4 quarters = vec4(float((fine >> 6u) & 3u), float((fine >> 4u) & 3u),
                       float((fine >> 2u) & 3u), float(fine & 3u));
  return (coarse + quarters * 0.25) / 15.0;
}

// Everything a packed chunk vertex gives, with the chunk's offset (open-sky flags in w),
// absolute origin and corner tints. Returns the unswayed block-space position in the chunk.
vec3 chunk_vertex(uint word, uint material, vec4 offset, vec3 origin, vec4 c00, vec4 c10,
                  vec4 c01, vec4 c11) {
  uvec3 cell = uvec3(word & 63u, (word >> 6u) & 63u, (word >> 12u) & 63u);
  uint axis = min((word >> 18u) & 3u, 2u);
  bool positive = ((word >> 20u) & 1u) != 0u;
  vec3 local = vec3(cell) / 3.0;
  uint id = material & 0xFFFFu;

  vec3 swayed = local;
  if (SWAY_ANY && (word >> 31u) != 0u) {
    float amplitude = tint_row(id).params.z;
    if (amplitude > 0.0) swayed = local + wind_at(local + origin) * amplitude;
  }
  place(swayed + offset.xyz);
  v_anchored = local + origin;
  v_biome = biome_at(local.xz, c00, c10, c01, c11);
  // Side faces run u along the horizontal and v down the block, so a texture's first row is
  // its top on every side and the same picture stands upright whichever way a face looks.
  v_tile_uv = axis == 0u ? vec2(local.z, -local.y)
                        : (axis == 1u ? local.xz : vec2(local.x, -local.y));
  v_slot = id;

  vec4 level = light_of(material >> 16u, (word >> 23u) & 0xFFu);
  v_sun = level.x;
  v_block_light = level.yzw;

  v_shade = axis == 1u ? (positive ? 1.0 : 0.5) : (axis == 2u ? 0.85 : 0.75);
  vec3 normal = vec3(0.0);
  normal[axis] = positive ? 1.0 : -1.0;
  v_normal = normal;
  v_occlusion = AO_FLOOR + (1.0 - AO_FLOOR) * (float((word >> 21u) & 3u) / 3.0);

  // A boundary vertex of a side open to the sky takes the sky's fog, whatever its own light.
  int flags = int(offset.w);
  bool open = false;
  if (flags != 0) {
    open = (flags & OPEN_ALL) != 0;
    for (uint a = 0u; a < 3u; ++a) {
      if ((flags & (1 << (2u * a))) != 0 && cell[a] == 0u) open = true;
      if ((flags & (1 << (2u * a + 1u))) != 0 && cell[a] == CHUNK_CELLS) open = true;
    }
  }
  v_sky = open ? 1.0 : v_sun;
  return local;
}
#endif

#ifdef vertex_main
layout(location = 0) in uint position_word;
layout(location = 1) in uint material_word;
layout(location = 2) in vec4 chunk_offset;  // camera-relative; w the open-sky flags
layout(location = 4) in vec4 chunk_origin;
layout(location = 5) in vec4 tint00;
layout(location = 6) in vec4 tint10;
layout(location = 7) in vec4 tint01;
layout(location = 8) in vec4 tint11;

void main() {
  chunk_vertex(position_word, material_word, chunk_offset, chunk_origin.xyz, tint00, tint10,
               tint01, tint11);
}
#endif

#ifdef fluid_vertex
layout(location = 0) in uint position_word;
layout(location = 1) in uint material_word;
layout(location = 3) in uint surface_word;  // drop in sixteenths of a cell, flow x, flow z
layout(location = 2) in vec4 chunk_offset;
layout(location = 5) in vec4 tint00;
layout(location = 6) in vec4 tint10;
layout(location = 7) in vec4 tint01;
layout(location = 8) in vec4 tint11;
layout(location = 12) flat out vec2 v_flow;

float signed_byte(uint b) {
  return b > 127u ? float(int(b) - 256) : float(b);
}

void main() {
  // No absolute origin: the tint field is read at the world origin.
  chunk_vertex(position_word, material_word, chunk_offset, vec3(0.0), tint00, tint10, tint01,
               tint11);
  v_anchored = vec3(0.0);
  float drop = float(surface_word & 0xFFFFu) / FLUID_FINE / CELLS_PER_BLOCK;
  place(v_world - vec3(0.0, drop, 0.0));
  v_flow = vec2(signed_byte((surface_word >> 16u) & 0xFFu),
                signed_byte((surface_word >> 24u) & 0xFFu)) / 127.0;
}
#endif

#ifdef sprite_vertex
layout(location = 0) in vec4 anchor;  // base centre from the chunk origin; w the height
layout(location = 1) in vec4 card_world;  // absolute base centre; w the fixed heading
layout(location = 2) in uint material_light;
layout(location = 4) in uint card_flags;  // bit 0: keeps its fixed heading
layout(location = 3) in vec4 chunk_offset;  // the chunk's record, the same for every card
layout(location = 5) in vec4 tint00;
layout(location = 6) in vec4 tint10;
layout(location = 7) in vec4 tint01;
layout(location = 8) in vec4 tint11;

void main() {
  int i = gl_VertexID;
  vec2 corner = vec2((i & 1) != 0 ? 1.0 : -1.0, (i & 2) != 0 ? 1.0 : 0.0);
  float size = anchor.w;
  vec3 right;
  if ((card_flags & 1u) != 0u) {
    right = vec3(cos(card_world.w), 0.0, sin(card_world.w));
  } else {
    vec3 heading = vec3(globals.camera_right.x, 0.0, globals.camera_right.z);
    // Looking straight up or down there is no heading: keep the cards square to x.
    right = dot(heading, heading) > 0.0 ? normalize(heading) : vec3(1.0, 0.0, 0.0);
  }
  uint id = material_light & 0xFFFFu;
  vec3 lean = vec3(0.0);
  if (SWAY_ANY && corner.y > 0.5) {
    float amplitude = tint_row(id).params.z;
    if (amplitude > 0.0) lean = wind_at(card_world.xyz) * amplitude;
  }
  vec3 p = anchor.xyz + chunk_offset.xyz + right * (corner.x * size * 0.5) +
           vec3(0.0, corner.y * size, 0.0) + lean;
  place(p);
  v_anchored = card_world.xyz;
  v_slot = id;
  v_tile_uv = vec2(corner.x * 0.5 + 0.5, 1.0 - corner.y);
  v_normal = vec3(0.0, 1.0, 0.0);
  v_shade = 1.0;
  v_occlusion = 1.0;
  uint word = material_light >> 16u;
  v_sun = float((word >> 12u) & 15u) / 15.0;
  v_block_light = vec3(float((word >> 8u) & 15u), float((word >> 4u) & 15u),
                       float(word & 15u)) / 15.0;
  v_sky = (int(chunk_offset.w) & OPEN_ALL) != 0 ? 1.0 : v_sun;
  // The card takes its chunk's biome colour where it stands.
  v_biome = biome_at(anchor.xz, tint00, tint10, tint01, tint11);
}
#endif

// ---------------------------------------------------------------------------------------
// Fragment stages

#ifdef WORLD_FRAGMENT
layout(location = 0) in vec2 v_tile_uv;
layout(location = 1) flat in uint v_slot;
layout(location = 2) in float v_shade;
layout(location = 3) in float v_sun;
layout(location = 4) in vec3 v_block_light;
layout(location = 6) in float v_occlusion;
layout(location = 7) in vec3 v_world;
layout(location = 8) flat in vec3 v_normal;
layout(location = 9) in vec3 v_anchored;
layout(location = 10) in vec3 v_biome;
layout(location = 11) in float v_sky;
#ifdef WORLD_FLUID
layout(location = 12) flat in vec2 v_flow;
#endif

layout(std430, binding = 1) readonly buffer FogCells {
  vec4 cells[];  // two a chunk column: (colour × density, density), (top, bottom) × density
} fog_cells;
layout(binding = 0) uniform sampler2D atlas;
layout(binding = 1) uniform sampler2D cloud_shadow_map;
#ifdef WORLD_CASCADES
layout(binding = 2) uniform sampler2DArrayShadow shadow_map;
#endif

layout(location = 0) out vec4 out_colour;

// How far the fragment lies from the camera, in blocks.
float eye_distance() {
  return length(v_world);
}

float luma(vec3 c) {
  return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
}

// How much of the direct sun the cloud deck lets through here.
float cloud_shade() {
#ifdef WORLD_NO_CLOUD_SHADE
  return 1.0;
#endif
  float strength = globals.cloud_shadow_light.x;
  if (strength <= 0.0) return 1.0;
  vec3 s = -globals.sun_direction.xyz;
  if (s.y < 0.05) return 1.0;
  float climb = (globals.cloud_shadow.w - v_world.y) / s.y;
  if (climb < 0.0) return 1.0;
  vec2 at = v_world.xz + s.xz * climb;
  vec2 uv = (at - globals.cloud_shadow.xy) * globals.cloud_shadow.z;
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return 1.0;
  return 1.0 - strength * textureLod(cloud_shadow_map, uv, 0.0).r;
}

float flicker_hash(int n) {
  uint u = uint(n) * 0x9E3779B1u;
  u = u ^ (u >> 15u);
  u = u * 0x85EBCA6Bu;
  u = u ^ (u >> 13u);
  return float(u & 0xFFFFu) / 65535.0;
}

float flicker_noise(float t) {
  float step_floor = floor(t);
  int s = int(step_floor);
  float f = t - step_floor;
  float e = f * f * (3.0 - 2.0 * f);
  return clamp(mix(flicker_hash(s), flicker_hash(s + 1), e), 0.0, 1.0);
}

// The share of block light left by the deepest dip of the flickering sources in reach.
float flicker_factor() {
  uint count = min(globals.flicker_meta.x, 16u);
  float t = globals.fluid.x;
  float dip = 0.0;
  for (uint i = 0u; i < count; ++i) {
    vec4 source = globals.flickers[2u * i];
    vec4 shape = globals.flickers[2u * i + 1u];
    float reach = clamp(1.0 - distance(v_world, source.xyz) / max(source.w, 0.001), 0.0, 1.0);
    dip = max(dip, reach * shape.x * flicker_noise(t * shape.y + shape.z));
  }
  return 1.0 - dip;
}

vec3 lighting(float shadow) {
  if (LIGHTING_MODE == 0u) {
    float day = v_sun * globals.sun_intensity;
    float lamp = max(v_block_light.r, max(v_block_light.g, v_block_light.b));
    float level = max(max(day, lamp), max(SIMPLE_FLOOR, globals.ambient));
    return vec3(v_shade * v_occlusion * level);
  }
  bool beautiful = LIGHTING_MODE == 2u;
  vec3 sky_hue = normalize(globals.sky_colour.rgb + 0.0001) * SKY_TINT_SCALE;
  float reach = v_sun * globals.sun_intensity;
  float risen = smoothstep(0.0, HORIZON_FADE, -globals.sun_direction.y);
  vec3 direct = reach * globals.sun_colour.rgb * shadow * cloud_shade() * risen;
  vec3 skylight = reach * sky_hue * SKY_FLOOR;
  vec3 daylight = max(direct, skylight);

  vec3 block = v_block_light;
  if (FLICKERING) block *= flicker_factor();
  float peak = max(block.r, max(block.g, block.b));
  float steep = peak * peak * FALLOFF;
  block = peak > 0.0 ? block * (steep / peak) : vec3(0.0);
  block = mix(vec3(steep), block, sqrt(peak));
  if (beautiful) {
    block *= EMISSIVE_GAIN;
    float grey = luma(block);
    block = max(mix(vec3(grey), block, EMISSIVE_SATURATION), 0.0);
  }
  vec3 lit = max(daylight, block);

  float cave = beautiful ? CAVE_FLOOR : CAVE_FLOOR * CLASSIC_AMBIENT;
  float floor_level = max(cave * (1.0 - clamp(v_sun, 0.0, 1.0)), globals.sun_colour.w);
  vec3 shaded = max(lit, sky_hue * floor_level) * v_shade;
  vec3 neutral = sky_hue * luma(shaded) * AO_NEUTRAL;
  return mix(neutral, shaded, v_occlusion);
}

// Classic's soft facing term: how squarely the face meets the sun.
float generic_shadow() {
  return smoothstep(0.0, SOFT_TERMINATOR, dot(v_normal, -globals.sun_direction.xyz));
}

#ifdef WORLD_CASCADES
float cascaded_shadow() {
  float facing = dot(v_normal, -globals.sun_direction.xyz);
  if (facing <= 0.0) return 0.0;
  float band = smoothstep(0.0, TERMINATOR, facing);
  vec4 far = globals.cascade_far;
  float distance_here = eye_distance();
  if (distance_here > far.z) return band;
  int cascade = distance_here > far.y ? 2 : (distance_here > far.x ? 1 : 0);
  float slope = min(1.0 / max(facing, 0.05), 4.0);
  vec3 at = v_world + v_normal * globals.shadow_texel[cascade] * NORMAL_BIAS_TEXELS * slope;
  vec4 clip = globals.light_view_projection[cascade] * vec4(at, 1.0);
  vec3 ndc = clip.xyz / clip.w;
  vec2 uv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))) || ndc.z > 1.0) {
    return band;
  }
  float lit = 0.0;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      vec2 tap = uv + vec2(float(i), float(j)) * far.w;
      lit += texture(shadow_map, vec4(tap, float(cascade), ndc.z));
    }
  }
  float shadowed = lit / 9.0 * band;
  float fade = 1.0 - smoothstep((1.0 - CASCADE_FADE) * far.z, far.z, distance_here);
  return mix(band, shadowed, fade);
}
#endif

// How far through the distance fog's ellipsoid the fragment lies (1 at its edge).
float fog_reach() {
  float across = length(v_world.xz) / max(globals.sky_colour.w, 0.001);
  float up = abs(v_world.y) / max(globals.sun_direction.w, 0.001);
  return sqrt(across * across + up * up);
}

vec3 fog_colour(float reach) {
  float open = max(clamp(v_sky, 0.0, 1.0), smoothstep(CAVE_FOG_EDGE, 1.0, reach));
  return mix(globals.cave_fog.rgb, globals.sky_colour.rgb, open);
}

#include "place_fog.glsl"

// Place fog between the camera's column and the fragment's, over `lit`.
vec3 place_fog(vec3 lit) {
#ifdef WORLD_NO_PLACE_FOG
  return lit;
#endif
  return place_fog_over(lit, v_world, eye_distance(), globals.fog_here, globals.fog_frame,
                        globals.fog_grid);
}

// Per-cell brightness: every face of a cell shares its cell's value, frame after frame.
float cell_variation() {
  vec3 inside = v_anchored - v_normal / 6.0;
  ivec3 cell = ivec3(floor(inside * 3.0));
  return 1.0 + (2.0 * lattice_hash(cell) - 1.0) * CELL_VARIATION;
}

// The fragment's colour from the atlas, tint, variation, light and fog.
vec4 surface(vec2 tile_uv, float shadow, float variation) {
  if (FLAT_MODE) return vec4(vec3(v_shade * v_occlusion), 1.0);
  uint grid = max(globals.atlas_grid, 1u);
  float side = float(max(globals.atlas_side, 1u));
  float pitch = float(globals.tile + 2u * globals.padding);
  vec2 origin = (vec2(float(v_slot % grid), float(v_slot / grid)) * pitch +
                 float(globals.padding)) / side;
  float extent = float(globals.tile) / side;
  // Gradients from the unwrapped coordinate: fract's jump at block edges would otherwise
  // pick the smallest mip level along every edge.
  vec4 texel = textureGrad(atlas, origin + fract(tile_uv) * extent, dFdx(tile_uv) * extent,
                           dFdy(tile_uv) * extent);
  vec3 tint = vec3(1.0);
  if (TINT_ANY) {
    MaterialTint row = tint_row(v_slot);
    float period = row.params.y;
    if (period > 0.0) {
      float n = value_noise(v_anchored / period);
      float tone = 1.0 + (n - 0.5) * row.params.x;
      tint = mix(row.low.rgb, row.high.rgb, n) * tone * v_biome;
    }
  }
  vec3 lit = texel.rgb * tint * variation * lighting(shadow);
  if (LIGHTING_MODE == 2u) return vec4(lit, texel.a);
  float reach = fog_reach();
  float haze = pow(clamp(reach, 0.0, 1.0), globals.fog_curve);
  return vec4(mix(place_fog(lit), fog_colour(reach), haze), texel.a);
}

// Beautiful's alpha tells the post chain how much sky reaches the fragment.
vec4 marked(vec4 colour) {
  if (LIGHTING_MODE != 2u) return colour;
  return vec4(colour.rgb, mix(CAVE_MARK, SKY_MARK, clamp(v_sky, 0.0, 1.0)));
}

// Simple lights without a facing term; the other modes soften faces turned from the sun.
float plain_shadow() {
  return LIGHTING_MODE == 0u ? 1.0 : generic_shadow();
}

vec4 cutout(float shadow) {
  vec4 colour = surface(v_tile_uv, shadow, cell_variation());
  if (colour.a < 0.5) discard;
  return marked(vec4(colour.rgb, 1.0));
}

#ifdef fragment_main
void main() {
  out_colour = marked(surface(v_tile_uv, plain_shadow(), cell_variation()));
}
#endif

#ifdef fragment_glass
void main() {
  out_colour = surface(v_tile_uv, plain_shadow(), cell_variation());
}
#endif

#ifdef fragment_cutout
void main() {
  out_colour = cutout(generic_shadow());
}
#endif

#ifdef fragment_shadowed
void main() {
  out_colour = marked(surface(v_tile_uv, cascaded_shadow(), cell_variation()));
}
#endif

#ifdef fragment_glass_shadowed
void main() {
  out_colour = surface(v_tile_uv, cascaded_shadow(), cell_variation());
}
#endif

#ifdef fragment_cutout_shadowed
void main() {
  out_colour = cutout(cascaded_shadow());
}
#endif

#ifdef fluid_fragment
void main() {
  float t = globals.fluid.x;
  float speed = length(v_flow);
  vec2 drift = v_flow * t * FLOW_SPEED;
  float still = clamp(1.0 - 4.0 * speed, 0.0, 1.0);
  vec2 wobble = vec2(sin(t * RIPPLE_SPEED), cos(t * RIPPLE_SPEED * 0.7)) * RIPPLE_SIZE * still;
  float shadow = LIGHTING_MODE == 1u ? generic_shadow() : 1.0;
  vec4 colour = surface(v_tile_uv + drift + wobble, shadow, 1.0);
  float declared = tint_row(v_slot).params.w;
  float opacity = declared <= 0.0 ? FLUID_ALPHA : clamp(declared - 1.0, 0.0, 1.0);
  out_colour = vec4(colour.rgb, colour.a * opacity);
}
#endif
#endif
