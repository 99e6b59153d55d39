// The sky's shared functions, spliced into the cloud deck's shader and the post chain's by
// `#include "sky.glsl"`, so both paint the same stars and rainbow: the octahedral map of
// directions, `stars_along` and `rainbow_along`.
//
// The including file provides, before the include line:
// - a uniform block without an instance name whose members include the vec4s `stars`
//   (x visibility 0..1, y and z the cosine and sine of the sky's turn), `rainbow` (xyz the
//   antisolar direction, w the primary bow's strength), `rainbow_bands` (primary radius and
//   half-width, secondary radius and half-width, radians) and `rainbow_light` (x the secondary
//   bow's strength, y the horizon fade as a sine);
// - optionally STAR_BINS_BINDING and STAR_LIST_BINDING, the storage slots of the star bins and
//   star list (0 and 1 when not defined).
//
// The star buffers, as the client's binning writes them: bin u + 32 v (32 × 32 bins over the
// octahedral map) is (first entry, count); an entry is the star's unit direction as three
// float bit patterns and a word with its brightness (low 16 bits) and warmth (high 16 bits),
// each unsigned normalised. Bins hold at most 64 entries; the list at most 24,576.

#ifndef STAR_BINS_BINDING
#define STAR_BINS_BINDING 0
#endif
#ifndef STAR_LIST_BINDING
#define STAR_LIST_BINDING 1
#endif

layout(std430, binding = STAR_BINS_BINDING) readonly buffer StarBins {
  uvec2 star_bins[1024];
};
layout(std430, binding = STAR_LIST_BINDING) readonly buffer StarList {
  uvec4 star_list[24576];
};

// 1 for zero and above, −1 below (the map's folds put zero on the positive side).
vec2 sky_sign_not_zero(vec2 v) {
  return vec2(v.x >= 0.0 ? 1.0 : -1.0, v.y >= 0.0 ? 1.0 : -1.0);
}

// A direction (any length above 0) to its place on the octahedral square, 0..1 each way.
vec2 octahedral_map(vec3 d) {
  vec2 p = d.xy / (abs(d.x) + abs(d.y) + abs(d.z));
  if (d.z < 0.0) p = (1.0 - abs(p.yx)) * sky_sign_not_zero(p);
  return p * 0.5 + 0.5;
}

// A place on the octahedral square back to its unit direction.
vec3 octahedral_direction(vec2 uv) {
  vec2 q = uv * 2.0 - 1.0;
  float z = 1.0 - abs(q.x) - abs(q.y);
  if (z < 0.0) q = (1.0 - abs(q.yx)) * sky_sign_not_zero(q);
  vec3 d = vec3(q, z);
  return d / max(length(d), 1e-6);
}

// The light the stars add along unit view direction `direction`; `pixel` is the frame's pixel
// angle in radians, so a star stays about a pixel wide at any resolution.
vec3 stars_along(vec3 direction, float pixel) {
  float visibility = stars.x;
  if (visibility <= 0.0) return vec3(0.0);
  // The gaze turned into the catalogue's frame.
  float c = stars.y;
  float s = stars.z;
  vec3 d = vec3(direction.x * c - direction.y * s, direction.y * c + direction.x * s,
                direction.z);
  vec2 uv = clamp(octahedral_map(d), 0.0, 0.99999);
  // min() keeps a NaN gaze inside the table: storage reads are not bounds-checked.
  uvec2 cell = min(uvec2(floor(uv * 32.0)), uvec2(31u));
  uvec2 bin = star_bins[cell.y * 32u + cell.x];
  uint count = min(bin.y, 64u);
  float core = max(0.0016, 0.9 * pixel);
  vec3 light = vec3(0.0);
  for (uint i = 0u; i < count; ++i) {
    uvec4 entry = star_list[min(bin.x + i, 24575u)];
    vec3 a = uintBitsToFloat(entry.xyz);
    if (dot(d, a) <= 0.0) continue;
    float brightness = float(entry.w & 0xFFFFu) / 65535.0;
    float warmth = float(entry.w >> 16u) / 65535.0;
    float off = length(cross(d, a));  // the sine of the angle between gaze and star
    float radius = core * (1.0 + 1.5 * brightness);
    float point = 1.0 - smoothstep(0.0, radius, off);
    float halo = 1.0 - smoothstep(0.0, 4.0 * radius, off);
    vec3 colour = mix(vec3(0.70, 0.80, 1.0), vec3(1.0, 0.86, 0.66), warmth);
    light += colour * brightness * (point + 0.12 * halo * halo);
  }
  return light * visibility;
}

float rainbow_bump(float x) {
  return max(0.0, 1.0 - x * x);
}

// The colour across a bow, s from 0 at its inner edge to 1 at its outer; soft at both rims.
vec3 rainbow_band(float s) {
  if (!(s > 0.0 && s < 1.0)) return vec3(0.0);
  float red = rainbow_bump((s - 0.82) / 0.32) + 0.3 * rainbow_bump(s / 0.18);
  float green = rainbow_bump((s - 0.5) / 0.3);
  float blue = rainbow_bump((s - 0.18) / 0.3);
  return vec3(red, green, blue) * smoothstep(0.0, 0.2, s) * (1.0 - smoothstep(0.8, 1.0, s));
}

// The light the rainbow adds along unit view direction `direction`: the primary bow with red
// outside, the secondary with red inside, nothing below the horizon.
vec3 rainbow_along(vec3 direction) {
  if (rainbow.w <= 0.0) return vec3(0.0);
  float angle = acos(clamp(dot(direction, rainbow.xyz), -1.0, 1.0));
  vec3 primary = rainbow_band((angle - (rainbow_bands.x - rainbow_bands.y)) /
                              (2.0 * rainbow_bands.y));
  vec3 secondary = rainbow_band(1.0 - (angle - (rainbow_bands.z - rainbow_bands.w)) /
                                          (2.0 * rainbow_bands.w));
  return (primary * rainbow.w + secondary * rainbow_light.x) *
         smoothstep(0.0, rainbow_light.y, direction.y);
}
