#version 450 core
// The sky and the cloud deck: a full-screen pass that paints the sky, marches a deck of
// blocky clouds through a procedural field cell by cell and writes the hit's depth, and the
// helpers drawn before the world pass (the occupancy the march skips empty cells by, the
// shade map the world darkens sunlight by, the lift of the reduced-size deck).
//
// Bindings (flat slots of the GPU layer): uniform 0 the `Clouds` block; storage 0 star bins,
// 1 star list. "cloud-bind-layout": texture units 0 map cells, 1 map storm. The deck adds
// unit 2, the occupancy. The resolve: units 0 the reduced colour, 1 its depth.

layout(std140, binding = 0) uniform Clouds {
  mat4 inverse_view_projection;
  mat4 view_projection;
  vec4 camera;         // world position; w seconds
  vec4 view;           // radians per pixel: x marched target, y frame; z 1: ask every cell
  vec4 sun_direction;  // the way sunlight travels; w deck floor
  vec4 sun;            // w thickness
  vec4 sky;            // w fog-total distance
  vec4 colour;         // w large cube
  vec4 shade;          // w small cube
  vec4 weather;        // cover, darkness, frequency, towers
  vec4 motion;         // drift x, drift z, evolve, seed
  vec4 quality;        // reach, detail reach, octaves, lighting mode code
  vec4 genera;         // stratocumulus, altocumulus, cumulonimbus, highest cover
  vec4 genera_reach;
  vec4 shadow;         // shade map corner x, z, side
  vec4 map;            // origin x, z, cell, side
  vec4 stars;
  vec4 occupancy;      // base cell x, z, side, most cells a side
  vec4 rainbow;
  vec4 rainbow_bands;
  vec4 rainbow_light;
  vec4 disc;
} u;

#if defined(resolve_main)
layout(binding = 0) uniform sampler2D deck_colour;
layout(binding = 1) uniform sampler2D deck_depth;
#else
layout(binding = 0) uniform sampler2D map_cells;
layout(binding = 1) uniform sampler2D map_storm;
#endif
#if defined(fragment_main)
layout(binding = 2) uniform sampler2D occupancy;
#define CLOUD_OCCUPANCY 1
#endif

#if defined(fragment_main) || defined(resolve_main)
// The shared sky functions read the block's star and rainbow vectors by their bare names:
// from here on `stars`, `rainbow`, `rainbow_bands` and `rainbow_light` are the block's.
#define stars u.stars
#define rainbow u.rainbow
#define rainbow_bands u.rainbow_bands
#define rainbow_light u.rainbow_light
#include "sky.glsl"
#define CLOUD_SKY_EXTRAS 1

// The pixel's ray, from the two inverse-projected points at depth 0 and 1.
vec3 ray_of(vec2 ndc) {
  vec4 a = u.inverse_view_projection * vec4(ndc, 0.0, 1.0);
  vec4 b = u.inverse_view_projection * vec4(ndc, 1.0, 1.0);
  return normalize(b.xyz / b.w - a.xyz / a.w);
}

// The stars (at the frame's pixel angle) and the rainbow along `direction`, in the simple
// and classic modes; the beautiful mode's post chain adds its own.
vec3 sky_extras(vec3 direction, float headroom) {
  if (u.quality.w > 1.5) return vec3(0.0);
  return stars_along(direction, u.view.y) * headroom + rainbow_along(direction);
}
#endif

const float NO_DIRECTION = 0.00001;
const float FAR_AWAY = 1e30;
const float HEAP_SPACING = 0.42;
const float CREST = 1.42;
const float STORM_CELL = HEAP_SPACING * 7.0;
const float OCCUPANCY_PAD = 2.0;
const float OCCUPANCY_SLACK = 0.0009765625;
const int MAX_CELLS = 512;

// ---- The full-screen triangle ----

vec2 screen_ndc(int i) {
  vec2 uv = vec2(float((i << 1) & 2), float(i & 2));
  return uv * 2.0 - 1.0;
}

#ifdef vertex_main
layout(location = 0) out vec2 v_ndc;
void main() {
  v_ndc = screen_ndc(gl_VertexID);
  gl_Position = vec4(v_ndc, 1.0, 1.0);
}
#endif

#ifdef occupancy_vertex
layout(location = 0) out vec2 v_ndc;
layout(location = 1) flat out float v_level;
void main() {
  // The level rides on the first vertex (GL passes no first instance): 3k..3k + 2.
  v_ndc = screen_ndc(gl_VertexID % 3);
  v_level = float(gl_VertexID / 3);
  gl_Position = vec4(v_ndc, 1.0, 1.0);
}
#endif

#if !defined(vertex_main) && !defined(occupancy_vertex) && !defined(resolve_main)

// ---- Small helpers ----

// Hermite easing that also accepts falling edges.
float ease(float a, float b, float x) {
  float t = clamp((x - a) / (b - a), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

bool near_line(float value, float line, float slack) {
  return slack > 0.0 && abs(value - line) <= slack;
}

// ---- The field ----

uint hash_bits(vec2 cell, float s) {
  uint h = uint(int(floor(cell.x))) * 374761393u + uint(int(floor(cell.y))) * 668265263u +
           uint(int(floor(s))) * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

float hash2(vec2 cell, float s) {
  return float(hash_bits(cell, s)) / 4294967296.0;
}

vec4 hash4(vec2 cell, float s) {
  uint h = hash_bits(cell, s);
  return vec4(float(h & 255u), float((h >> 8) & 255u), float((h >> 16) & 255u),
              float(h >> 24)) / 255.0;
}

float value2(vec2 p, float s) {
  vec2 i = floor(p);
  vec2 f = p - i;
  vec2 w = f * f * (3.0 - 2.0 * f);
  float a = hash2(i, s);
  float b = hash2(i + vec2(1, 0), s);
  float c = hash2(i + vec2(0, 1), s);
  float d = hash2(i + vec2(1, 1), s);
  return mix(mix(a, b, w.x), mix(c, d, w.x), w.y);
}

// Worley: the nearest and second-nearest feature distances and the nearest cell's tag.
vec3 cells(vec2 p, float s) {
  vec2 i = floor(p);
  float f1 = 9.0;
  float f2 = 9.0;
  float tag = 0.0;
  for (int dz = -1; dz <= 1; ++dz) {
    for (int dx = -1; dx <= 1; ++dx) {
      vec2 c = i + vec2(dx, dz);
      vec4 h = hash4(c, s);
      float d = length(p - (c + 0.1 + 0.8 * h.xy));
      if (d < f1) {
        f2 = f1;
        f1 = d;
        tag = h.z;
      } else if (d < f2) {
        f2 = d;
      }
    }
  }
  return vec3(f1, f2, tag);
}

struct Weather {
  float cover;
  float darkness;
  float stratocumulus;
  float altocumulus;
  float cumulonimbus;
};

Weather weather_at(vec2 xz) {
  Weather plain = Weather(u.weather.x, u.weather.y, u.genera.x, u.genera.y, u.genera.z);
  if (u.map.w <= 0.0) return plain;
  float side = u.map.w;
  vec2 local = (xz - u.map.xy) / max(u.map.z, 1.0);
  float beyond = max(max(-local.x, local.x - side), max(-local.y, local.y - side));
  if (beyond >= 0.5) return plain;
  vec2 uv = clamp(local, vec2(0.5), vec2(side - 0.5)) / 16.0;
  vec4 c = textureLod(map_cells, uv, 0.0);
  float storm = textureLod(map_storm, uv, 0.0).r;
  float k = clamp(beyond / 0.5, 0.0, 1.0);
  return Weather(mix(c.r, plain.cover, k), mix(c.g, plain.darkness, k),
                 mix(c.b, plain.stratocumulus, k), mix(c.a, plain.altocumulus, k),
                 mix(storm, plain.cumulonimbus, k));
}

vec2 evolve_shift() {
  float e = u.motion.z * u.camera.w;
  return vec2(e, -e);
}

vec2 field_at(vec2 xz) {
  return (xz - u.motion.xy * u.camera.w) * u.weather.z + evolve_shift();
}

vec2 field_to_world(vec2 at) {
  return (at - evolve_shift()) / u.weather.z + u.motion.xy * u.camera.w;
}

// ---- One column ----

struct Column {
  vec2 lower;  // (bottom, top) world y; empty when top <= bottom
  vec2 upper;
  vec2 mid;
  float density;
  float darkness;
  bool undecided;
};

const vec2 EMPTY = vec2(0.0, -1.0);
const vec2 GROWING = vec2(FAR_AWAY, -FAR_AWAY);

bool filled(vec2 interval) {
  return interval.y > interval.x;
}

vec2 grow(vec2 interval, float bottom, float top) {
  return vec2(min(interval.x, bottom), max(interval.y, top));
}

bool span_met(float y_lo, float y_hi, float bottom, float top) {
  return y_hi >= bottom && y_lo <= top;
}

float heaps_top_reach(float T, float S, float L) {
  return 0.09 * T + 0.55 * T * (1.22 + 1.2 * u.weather.w) * CREST + 1.2 * S + L;
}

// Whether the lattice anchor a share is read at could round either way within `slack`.
bool anchor_undecided(vec2 grid, float slack) {
  vec2 part = fract(grid);
  return near_line(part.x, 0.5, slack) || near_line(part.y, 0.5, slack);
}

Column column_within(vec2 xz, float detail_mix, float y_lo, float y_hi, float slack) {
  float base = u.sun_direction.w;
  float T = u.sun.w;
  float L = u.colour.w;
  float S = u.shade.w;
  float seed = u.motion.w;
  Column col;
  col.lower = GROWING;
  col.upper = GROWING;
  col.mid = EMPTY;
  col.density = 0.0;
  col.darkness = weather_at(xz).darkness;
  col.undecided = false;
  vec2 at = field_at(xz);
  bool with_map = u.map.w > 0.0;

  // 1. Rind.
  float rind = 0.0;
  if (detail_mix > 0.0) {
    rind = S * detail_mix *
           (1.2 * (value2(at * 7.0, seed + 91.0) - 0.4) +
            0.3 * (value2(at * 29.0, seed + 53.0) - 0.5));
  }

  // 2. Cumulus heaps.
  if (span_met(y_lo, y_hi, base - (0.06 * T + 0.6 * S), base + heaps_top_reach(T, S, 0.0) + L)) {
    float loosest = mix(0.95, -0.10, clamp(u.genera.w, 0.0, 1.0));
    vec2 lattice = at / HEAP_SPACING;
    vec2 home = floor(lattice);
    float crown = 0.0;
    float tall = 0.0;
    float sits = 0.0;
    float swell = 0.0;
    for (int dz = -1; dz <= 1; ++dz) {
      for (int dx = -1; dx <= 1; ++dx) {
        vec2 id = home + vec2(dx, dz);
        vec2 gap = max(max(id - lattice, lattice - (id + 1.0)), vec2(0.0));
        if (max(gap.x, gap.y) > 0.846 + slack) continue;
        vec4 roll = hash4(id, seed);
        float clump = hash2(floor(id * 0.4), seed + 7.0);
        float raw = 0.62 * clump + 0.38 * roll.x;
        float stem = clamp((raw - 0.5) * 2.4 + 0.5, 0.0, 1.0);
        if (stem <= loosest - slack) continue;
        vec2 point = (id + 0.15 + 0.7 * roll.yz) * HEAP_SPACING;
        float threshold = mix(0.95, -0.10, clamp(weather_at(field_to_world(point)).cover, 0.0, 1.0));
        if (near_line(stem, threshold, slack)) col.undecided = true;
        if (stem <= threshold) continue;
        float strength = clamp((stem - threshold) / max(1.0 - threshold, 0.0001), 0.0, 1.0);
        float radius = HEAP_SPACING * (0.30 + 0.53 * sqrt(strength));
        vec2 offset = at - point;
        if (length(offset) > radius * 1.2 * (1.0 + slack)) continue;
        vec4 shape = hash4(id, seed + 67.0);
        vec2 stretch = vec2(1.0 + 0.4 * (shape.x - 0.5), 1.0 - 0.4 * (shape.x - 0.5));
        float d = length(offset / stretch) / radius;
        if (near_line(d, 1.0, slack)) col.undecided = true;
        if (d < 1.0) {
          float dome = 1.0 - d * d;
          float r = sqrt(dome);
          float q = sqrt(r);
          float h = mix(q, r * q, 0.18 + 0.6 * shape.y);
          if (near_line(h, crown, slack)) col.undecided = true;
          if (h > crown) {
            crown = h;
            tall = (0.45 + 0.55 * strength) * (0.78 + 0.44 * shape.z) +
                   u.weather.w * (roll.w > 0.7 ? 1.2 : 0.0);
            sits = (shape.w - 0.4) * 0.15;
            swell = strength;
          }
        }
      }
    }
    if (crown > 0.0) {
      float lobe = 0.0;
      float buds = 0.0;
      if (near_line(crown, 0.08, slack)) col.undecided = true;
      if (crown > 0.08) {
        vec3 florets = cells(at / (HEAP_SPACING * 0.3), seed + 41.0);
        lobe = sqrt(clamp((florets.y - florets.x) * 2.2, 0.0, 1.0));
        if (detail_mix > 0.0) {
          vec3 fine = cells(at / (HEAP_SPACING * 0.12), seed + 47.0);
          buds = (sqrt(clamp((fine.y - fine.x) * 2.2, 0.0, 1.0)) - 0.5) * detail_mix;
        }
      }
      float shoulders = ease(0.0, 0.5, crown);
      float floor_y = base + T * sits;
      float relief = (0.5 * (lobe - 0.3) + 0.14 * buds) * shoulders;
      float top = floor_y + 0.55 * T * tall * (crown + relief) + rind * shoulders;
      float rim = 1.0 - crown;
      float under = floor_y + T * (0.10 * rim * rim + 0.03 * swell) - max(rind, 0.0) * 0.6;
      col.lower = grow(col.lower, min(under, top - S), max(top, floor_y + L));
      col.density = max(col.density, crown);
    }
  }

  // 3. Stratocumulus.
  if (u.genera_reach.x > 0.0 && span_met(y_lo, y_hi, base, base + 0.32 * T + 1.2 * S + L)) {
    vec2 grid = at * 0.9;
    vec2 anchor = floor(grid + 0.5) / 0.9;
    if (with_map && anchor_undecided(grid, slack)) col.undecided = true;
    float share = weather_at(field_to_world(anchor)).stratocumulus;
    float area = value2(grid, seed + 13.0);
    if (share > 0.0 && near_line(area, 1.15 * share, slack)) col.undecided = true;
    if (share > 0.0 && area < 1.15 * share) {
      vec3 v = cells(at / vec2(0.46, 0.27), seed + 17.0);
      float groove = mix(0.22, 0.06, share);
      float edge = v.y - v.x;
      float limit = 0.55 + 0.5 * share;
      if (near_line(edge, groove, slack) || near_line(v.z, limit, slack)) col.undecided = true;
      if (edge > groove && v.z < limit) {
        float t = ease(groove, groove + 0.45, edge);
        float fade = ease(1.15 * share, 1.15 * share - 0.15, area);
        float top = base + 0.32 * T * (0.3 + 0.7 * sqrt(t)) * (0.5 + 0.5 * fade) + rind;
        col.lower = grow(col.lower, base, max(top, base + L));
        col.density = max(col.density, 0.7 * t);
      }
    }
  }

  // 4. Cumulonimbus.
  if (u.genera_reach.z > 0.0) {
    float most = u.genera_reach.z;
    float tallest = 5.5 * T * mix(0.55, 1.0, most);
    if (span_met(y_lo, y_hi, base, base + 1.04 * tallest + 0.8 * T + 1.2 * S)) {
      vec2 home = floor(at / STORM_CELL);
      float lobe = -1.0;
      for (int dz = -1; dz <= 1; ++dz) {
        for (int dx = -1; dx <= 1; ++dx) {
          vec2 id = home + vec2(dx, dz);
          vec4 r = hash4(id, seed + 31.0);
          if (r.x > 0.15 + 0.3 * most + slack) continue;
          vec2 centre = (id + 0.3 + 0.4 * r.yz) * STORM_CELL;
          float dist = length(at - centre);
          if (dist > STORM_CELL * 0.9 * mix(0.55, 1.0, most)) continue;
          float cb = weather_at(field_to_world(centre)).cumulonimbus;
          if (cb > 0.0 && near_line(r.x, 0.15 + 0.3 * cb, slack)) col.undecided = true;
          if (cb <= 0.0 || r.x > 0.15 + 0.3 * cb) continue;
          float scale = mix(0.55, 1.0, cb);
          if (dist > STORM_CELL * 0.9 * scale) continue;
          if (lobe < 0.0) {
            vec3 v = cells(at / (STORM_CELL * 0.05), seed + 43.0);
            lobe = sqrt(clamp((v.y - v.x) * 2.2, 0.0, 1.0));
          }
          float height = 5.5 * T * (0.8 + 0.2 * r.w) * scale;
          // The tower.
          float d_t = dist / (STORM_CELL * 0.24 * scale);
          if (near_line(d_t, 1.0, slack)) col.undecided = true;
          if (d_t < 1.0) {
            float root = sqrt(1.0 - d_t * d_t);
            float body = mix(sqrt(root), root, 0.28);
            float top = base + 0.88 * height * body + 0.8 * T * lobe * body * (1.0 - 0.6 * body) +
                        rind;
            if (top > col.lower.y) {
              col.lower.y = top;
              col.density = max(col.density, body);
            }
            col.lower.x = min(col.lower.x, base);
          }
          // The anvil.
          vec2 shear = vec2(0.16 * STORM_CELL, 0.04 * STORM_CELL) * scale;
          float d_a = length((at - centre - shear) * vec2(0.75, 1.1)) / (0.5 * STORM_CELL * scale);
          if (near_line(d_a, 1.0, slack)) col.undecided = true;
          if (d_a < 1.0) {
            float edge = sqrt(1.0 - d_a * d_a);
            float ceiling = base + 0.9 * height;
            float crest = 0.1 * height * sqrt(clamp(1.0 - 2.2 * d_t * d_t, 0.0, 1.0));
            float top = ceiling + 0.04 * height * edge + crest - 0.03 * height * (1.0 - edge);
            float from_tower = clamp(dist / (0.5 * STORM_CELL * scale), 0.0, 1.0);
            float flare = 0.42 * height * (1.0 - from_tower) * (1.0 - from_tower);
            float mammatus = 0.4 * T * cb * cb * lobe * edge * ease(0.35, 0.8, d_a);
            float bottom = ceiling - 0.08 * height * edge - flare - mammatus;
            if (near_line(top - bottom, 0.5 * L, slack * T)) col.undecided = true;
            if (top - bottom > 0.5 * L) {
              col.upper = grow(col.upper, bottom, top);
              col.density = max(col.density, 0.8 * edge);
            }
          }
        }
      }
    }
  }

  // 5. Altocumulus.
  if (u.genera_reach.y > 0.0) {
    float level = base + 2.4 * T;
    float deepest = 0.2 * T;
    if (span_met(y_lo, y_hi, level - 0.35 * deepest - S, level + deepest + S)) {
      vec2 grid = at * 0.6 + vec2(5.0, 9.0);
      vec2 anchor = (floor(grid + 0.5) - vec2(5.0, 9.0)) / 0.6;
      if (with_map && anchor_undecided(grid, slack)) col.undecided = true;
      float share = weather_at(field_to_world(anchor)).altocumulus;
      float area = value2(grid, seed + 57.0);
      if (share > 0.0 && near_line(area, 1.1 * share, slack)) col.undecided = true;
      if (share > 0.0 && area < 1.1 * share) {
        float band = 0.5 + 0.5 * sin(dot(at, vec2(0.82, 0.57)) * 16.0 +
                                     4.0 * value2(at * 2.0, seed + 3.0));
        if (near_line(band, 0.55 - 0.3 * share, slack)) col.undecided = true;
        if (band > 0.55 - 0.3 * share) {
          vec3 v = cells(at / 0.14, seed + 61.0);
          float edge = v.y - v.x;
          if (near_line(edge, 0.22, slack)) col.undecided = true;
          if (edge > 0.22) {
            float t = ease(0.22, 0.5, edge);
            float fade = ease(1.1 * share, 1.1 * share - 0.12, area);
            float depth = max(deepest * t * (0.4 + 0.6 * fade), L);
            col.mid = vec2(level - 0.35 * depth, level + depth);
            col.density = max(col.density, 0.5 * t);
          }
        }
      }
    }
  }

  // 6. Keep what holds cloud.
  if (!filled(col.lower)) col.lower = EMPTY;
  if (!filled(col.upper)) col.upper = EMPTY;
  return col;
}

Column column_at(vec2 xz, float detail_mix, float y_lo, float y_hi) {
  return column_within(xz, detail_mix, y_lo, y_hi, 0.0);
}

bool inside(Column col, float y) {
  return (filled(col.lower) && y >= col.lower.x && y <= col.lower.y) ||
         (filled(col.upper) && y >= col.upper.x && y <= col.upper.y) ||
         (filled(col.mid) && y >= col.mid.x && y <= col.mid.y);
}

// The earliest overlap of [t0, t1] with the column's intervals: x its start (−1 for none),
// y 1 when the heights are reached after t0 (through a horizontal face), z the interval's
// face the ray meets first (its bottom going up, its top going down).
vec3 enter_column(Column col, float origin_y, float direction_y, float t0, float t1) {
  vec3 best = vec3(-1.0, 0.0, 0.0);
  vec2 intervals[3] = vec2[3](col.lower, col.upper, col.mid);
  for (int i = 0; i < 3; ++i) {
    vec2 span = intervals[i];
    if (!filled(span)) continue;
    float start;
    if (abs(direction_y) < NO_DIRECTION) {
      if (origin_y < span.x || origin_y > span.y) continue;
      start = t0;
    } else {
      float ta = (span.x - origin_y) / direction_y;
      float tb = (span.y - origin_y) / direction_y;
      start = max(min(ta, tb), t0);
      if (start > min(max(ta, tb), t1)) continue;
    }
    if (best.x < 0.0 || start < best.x) {
      best = vec3(start, start > t0 ? 1.0 : 0.0, direction_y > 0.0 ? span.x : span.y);
    }
  }
  return best;
}

// The face of `col` the ray, crossing out of it at height `y`, would have met next had it
// walked on inside it: the lowest bottom above `y` going up, the highest top below going
// down; ±FAR_AWAY when there is none.
float face_beyond(Column col, float y, float direction_y) {
  float face = direction_y > 0.0 ? FAR_AWAY : -FAR_AWAY;
  vec2 intervals[3] = vec2[3](col.lower, col.upper, col.mid);
  for (int i = 0; i < 3; ++i) {
    vec2 span = intervals[i];
    if (!filled(span)) continue;
    if (direction_y > 0.0 && span.x >= y) face = min(face, span.x);
    if (direction_y < 0.0 && span.y <= y) face = max(face, span.y);
  }
  return face;
}

// ---- The slab and the grids ----

vec2 deck_slab() {
  float base = u.sun_direction.w;
  float T = u.sun.w;
  float L = u.colour.w;
  float S = u.shade.w;
  float above = heaps_top_reach(T, S, 0.0);
  if (u.genera_reach.x > 0.0) above = max(above, 0.32 * T + 1.2 * S);
  if (u.genera_reach.y > 0.0) above = max(above, 2.6 * T + S);
  if (u.genera_reach.z > 0.0) {
    above = max(above, 5.5 * T * mix(0.55, 1.0, u.genera_reach.z) * 1.04 + 0.8 * T + 1.2 * S);
  }
  return vec2(base - (0.06 * T + 0.6 * S), base + L + above);
}

int grid_level(float t) {
  float pixels = max(u.colour.w / max(t * u.view.x, 1e-6), 0.0001);
  return int(ceil(log2(clamp(9.0 / pixels, 1.0, 32.0))));
}

float level_cell(float L, int k) {
  return L * exp2(float(k));
}

vec2 cell_centre(vec2 index, float cell) {
  return index * cell + cell * 0.5;
}

int occupancy_side(int k) {
  int side = int(u.occupancy.z);
  int most = int(u.occupancy.w);
  return k < 5 ? min(most, side >> k) : side >> 5;
}

int occupancy_x(int k) {
  int x = 1;
  for (int j = 0; j < k; ++j) x += occupancy_side(j);
  return x;
}

// The level-k cell that texel (0, 0) of the level's square stands for.
ivec2 occupancy_level(int k) {
  ivec2 base = ivec2(u.occupancy.xy);
  return (base >> k) - ivec2(occupancy_side(k) / 2);
}

// Whether the occupancy calls the cell clear. The march skips such cells unless it is told
// to ask every cell (`view`.z); either way it uses the answer, so both walks agree.
#ifdef CLOUD_OCCUPANCY
bool occupancy_clear(int k, vec2 index, float detail_mix, float y_lo, float y_hi) {
  if (u.occupancy.z < 0.5) return false;
  int side = occupancy_side(k);
  ivec2 texel = ivec2(index) - occupancy_level(k);
  if (any(lessThan(texel, ivec2(0))) || any(greaterThanEqual(texel, ivec2(side)))) return false;
  vec4 o = texelFetch(occupancy, ivec2(occupancy_x(k) + texel.x, texel.y), 0);
  bool low = o.y > o.x;
  bool high = o.w > o.z;
  if (!low && !high) return true;
  if (detail_mix > 0.0) return false;
  bool meets = (low && span_met(y_lo, y_hi, o.x, o.y)) || (high && span_met(y_lo, y_hi, o.z, o.w));
  return !meets;
}
#else
bool occupancy_clear(int k, vec2 index, float detail_mix, float y_lo, float y_hi) {
  return false;
}
#endif

float coarsen_from(int level) {
  if (level >= 5) return FAR_AWAY;
  return level_cell(u.colour.w, level) / (9.0 * max(u.view.x, 1e-6)) * 0.999;
}

struct Hit {
  bool hit;
  float t;
  vec3 position;
  bool horizontal;
  float cell;
  float darkness;
  float density;
  vec3 normal;
};

// The walk's boundaries on one axis from `index` of a grid of `cell`.
float first_boundary(float index, float cell, float origin, float direction) {
  if (direction > NO_DIRECTION) return ((index + 1.0) * cell - origin) / direction;
  if (direction < -NO_DIRECTION) return (index * cell - origin) / direction;
  return FAR_AWAY;
}

// The walk over a grid of `cell` seated at distance t: the cell there, the distance between
// boundaries and the next boundary on each axis.
struct Walk {
  vec2 index;
  vec2 delta;
  vec2 next;
};

Walk seat(vec3 origin, vec3 direction, float t, float cell) {
  Walk w;
  w.index = floor((origin.xz + direction.xz * t) / cell);
  w.delta = vec2(abs(direction.x) > NO_DIRECTION ? cell / abs(direction.x) : FAR_AWAY,
                 abs(direction.z) > NO_DIRECTION ? cell / abs(direction.z) : FAR_AWAY);
  w.next = vec2(first_boundary(w.index.x, cell, origin.x, direction.x),
                first_boundary(w.index.y, cell, origin.z, direction.z));
  return w;
}

Hit march(vec3 origin, vec3 direction, float far) {
  Hit none = Hit(false, 0.0, vec3(0.0), false, 0.0, 0.0, 0.0, vec3(0.0));
  float L = u.colour.w;
  vec2 slab = deck_slab();
  float t0, t1;
  if (abs(direction.y) < NO_DIRECTION) {
    if (origin.y < slab.x || origin.y > slab.y) return none;
    t0 = 0.0;
    t1 = far;
  } else {
    float ta = (slab.x - origin.y) / direction.y;
    float tb = (slab.y - origin.y) / direction.y;
    t0 = max(min(ta, tb), 0.0);
    t1 = min(max(ta, tb), far);
  }
  if (t1 <= t0) return none;

  float detail_reach = max(u.quality.y, 1.0);
  float t = t0;
  int level = grid_level(t);
  float cell = level_cell(L, level);
  vec2 stepping = vec2(abs(direction.x) > NO_DIRECTION ? sign(direction.x) : 0.0,
                       abs(direction.z) > NO_DIRECTION ? sign(direction.z) : 0.0);
  Walk walk = seat(origin, direction, t, cell);
  vec2 index = walk.index;
  vec2 delta = walk.delta;
  vec2 next = walk.next;
  float coarsen = coarsen_from(level);
  bool first = true;
  int crossed = -1;
  // The narrowest angle between the ray and a face it passed on its way (the face it would
  // have met next in each cell walked, measured where it left the cell): how far the ray
  // can be tilted towards the faces before one of them hides what it hits.
  float clearance = FAR_AWAY;
  for (int i = 0; i < MAX_CELLS; ++i) {
    if (t >= t1) break;
    float leave = min(min(next.x, next.y), t1);
    float detail_mix = clamp(1.0 - t / detail_reach, 0.0, 1.0);
    float ya = origin.y + direction.y * t;
    float yb = origin.y + direction.y * leave;
    float y_lo = min(ya, yb);
    float y_hi = max(ya, yb);
    bool clear = occupancy_clear(level, index, detail_mix, y_lo, y_hi);
    if (!clear || u.view.z > 0.5) {
      Column col = column_at(cell_centre(index, cell), detail_mix, y_lo, y_hi);
      vec3 entry = enter_column(col, origin.y, direction.y, t, leave);
      if (entry.x >= 0.0) {
        Hit h;
        h.hit = true;
        h.t = entry.x;
        h.position = origin + direction * entry.x;
        h.horizontal = entry.y > 0.5;
        h.cell = cell;
        h.darkness = col.darkness;
        h.density = col.density;
        if (!h.horizontal && !first && crossed >= 0 && abs(direction.y) >= NO_DIRECTION) {
          // Entered through a wall. Around this ray the wall shows from its own edge (the
          // face of the interval entered) to where a face the ray passed hides it. Narrower
          // than a pixel, it is caught only by single rays here and there along the cell
          // edge, a dotted bright seam across the face: such a sliver is shaded as the face
          // it interrupts.
          float to_edge = abs(h.position.y - entry.z) / max(entry.x, 1e-6);
          float across = sqrt(max(1.0 - direction.y * direction.y, 0.0));
          if ((clearance + to_edge) * across < u.view.x) h.horizontal = true;
        }
        if (h.horizontal || first || crossed < 0) {
          h.normal = vec3(0.0, direction.y < 0.0 ? 1.0 : -1.0, 0.0);
        } else if (crossed == 0) {
          h.normal = vec3(-stepping.x, 0.0, 0.0);
        } else {
          h.normal = vec3(0.0, 0.0, -stepping.y);
        }
        return h;
      }
      // A cell the occupancy calls clear has no face within its pad of the ray; its own
      // faces are not used, so skipping it changes nothing.
      if (!clear) {
        float room = abs(face_beyond(col, yb, direction.y) - yb);
        clearance = min(clearance, room / max(leave, 1e-6));
      }
    }
    if (clear) clearance = min(clearance, OCCUPANCY_PAD / max(leave, 1e-6));
    if (next.x < next.y) {
      t = next.x;
      index.x += stepping.x;
      next.x += delta.x;
      crossed = 0;
    } else {
      t = next.y;
      index.y += stepping.y;
      next.y += delta.y;
      crossed = 1;
    }
    first = false;
    if (t >= coarsen) {
      int grown = grid_level(t);
      if (grown > level) {
        level = grown;
        cell = level_cell(L, level);
        walk = seat(origin, direction, t, cell);
        index = walk.index;
        delta = walk.delta;
        next = walk.next;
        first = true;
        crossed = -1;
      }
      coarsen = coarsen_from(level);
    }
  }
  return none;
}

bool camera_in_cloud() {
  float L = u.colour.w;
  if (L <= 0.0) return false;
  vec2 centre = cell_centre(floor(u.camera.xz / L), L);
  return inside(column_at(centre, 1.0, u.camera.y, u.camera.y), u.camera.y);
}

// ---- The sky along a ray ----

vec3 sky_along(vec3 direction) {
  vec3 horizon = u.sky.xyz;
  vec3 zenith = horizon * vec3(0.52, 0.66, 0.96);
  vec3 c = mix(horizon, zenith, pow(clamp(direction.y, 0.0, 1.0), 0.55));
  float headroom = u.quality.w > 1.5 ? 2.6 : 1.0;
  vec3 toward_sun = -u.sun_direction.xyz;
  float alignment = clamp(dot(direction, toward_sun), 0.0, 1.0);
  float a2 = alignment * alignment;
  float a4 = a2 * a2;
  float a8 = a4 * a4;
  float a16 = a8 * a8;
  float a32 = a16 * a16;
  float a64 = a32 * a32;
  float a128 = a64 * a64;
  c += u.sun.xyz * a8 * 0.17 * headroom + u.sun.xyz * a128 * 0.42 * headroom;
  c = mix(c, u.disc.xyz, ease(0.9994, 0.9997, alignment));
#ifdef CLOUD_SKY_EXTRAS
  // Without a reduced target the stars are drawn here; with one, by the resolve.
  if (stars.w > 0.5) c += sky_extras(direction, headroom);
#endif
  return c;
}

#endif  // the fragment stages

#ifdef fragment_main
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_colour;

void main() {
  vec3 direction = ray_of(v_ndc);
  vec3 origin = u.camera.xyz;
  float L = u.colour.w;
  float T = u.sun.w;
  vec3 sun = u.sun.xyz;
  vec3 sky = u.sky.xyz;
  vec3 colour = u.colour.xyz;
  vec3 shade = u.shade.xyz;
  float mode = u.quality.w;

  // 1. Inside a cloud everything is one fog.
  bool in_cloud = false;
  if (u.occupancy.z > 0.5) {
    in_cloud = texelFetch(occupancy, ivec2(0), 0).x > 0.5;
  } else if (L > 0.0) {
    in_cloud = camera_in_cloud();
  }
  if (in_cloud) {
    out_colour = vec4(mix(mix(colour * sun, shade, 0.5), sky, 0.4), 0.0);
    gl_FragDepth = 1.0;
    return;
  }
  // 2. The march; the sky where it finds nothing.
  Hit hit = Hit(false, 0.0, vec3(0.0), false, 0.0, 0.0, 0.0, vec3(0.0));
  if (L > 0.0) hit = march(origin, direction, u.quality.x);
  if (!hit.hit) {
    out_colour = vec4(sky_along(direction), 1.0);
    gl_FragDepth = 1.0;
    return;
  }
  // 3. Light.
  vec3 toward_sun = -u.sun_direction.xyz;
  vec3 n = hit.normal;
  float facing = dot(n, toward_sun);
  float horizon = ease(-0.15, 0.0, toward_sun.y);
  vec3 sun_lit = sun * horizon;
  vec3 lit = colour * (0.72 + 0.28 * max(n.y, 0.0)) * sun_lit;
  if (mode >= 0.5) {
    float sunward = clamp((facing + 0.6) / 1.6, 0.0, 1.0);
    float peak = max(max(sun.r, sun.g), sun.b);
    vec3 hue = sun / max(peak, 0.001);
    vec3 tint = mix(vec3(1.0), hue, 0.35 * horizon);
    lit = mix(shade * sky * tint, colour * tint * peak * horizon, sunward * sunward * horizon);
  }
  if (mode >= 1.5) {
    float shadow_reach = max(2.0 * u.quality.y, 1.0);
    if (hit.t < shadow_reach) {
      float shaded = 0.0;
      for (int i = 1; i <= 6; ++i) {
        vec3 q = hit.position + toward_sun * L * 2.0 * float(i);
        vec2 centre = cell_centre(floor(q.xz / L), L);
        if (inside(column_at(centre, 0.0, q.y, q.y), q.y)) shaded += 1.0;
      }
      lit *= 1.0 - 0.55 * (shaded / 6.0) * (1.0 - hit.t / shadow_reach);
    }
    float rim = clamp(0.5 * facing + 0.5, 0.0, 1.0);
    float rim2 = rim * rim;
    lit += sun_lit * (rim2 * rim2 * rim2) * (1.0 - abs(dot(n, direction))) * 0.9;
  }
  if (mode >= 0.5) {
    float forward = clamp(dot(direction, toward_sun), 0.0, 1.0);
    lit += colour * sun_lit *
           ((1.0 - hit.density) * (0.25 + 0.75 * forward * forward * forward) + 0.12) * 0.55;
  }
  // 4. Storm grey.
  float rel = clamp((hit.position.y - u.sun_direction.w) / max(1.6 * T, 1.0), 0.0, 1.0);
  lit = mix(lit, lit * vec3(0.30, 0.31, 0.38), hit.darkness * (1.0 - 0.6 * rel));
  // 5. Haze.
  float haze_far = max(u.quality.x, max(u.sky.w, 1.0) * 4.0);
  float haze = clamp(hit.t / haze_far, 0.0, 1.0);
  lit = mix(lit, sky, 0.7 * haze * haze);
  lit = mix(lit, sky, ease(0.85, 1.0, hit.t / max(u.quality.x, 1.0)));
  // 6. Depth of the hit, camera-relative.
  vec4 clip = u.view_projection * vec4(direction * hit.t, 1.0);
  gl_FragDepth = clamp(clip.z / max(clip.w, 0.0001), 0.0, 1.0);
  out_colour = vec4(lit, 0.0);
}
#endif

#ifdef shadow_main
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_shade;

void main() {
  vec2 uv = vec2(v_ndc.x * 0.5 + 0.5, 0.5 - v_ndc.y * 0.5);
  vec2 xz = u.shadow.xy + uv * u.shadow.z;
  float L = u.colour.w;
  float value = 0.0;
  if (L > 0.0) {
    vec2 slab = deck_slab();
    Column col = column_at(cell_centre(floor(xz / L), L), 0.0, slab.x, slab.y);
    if (filled(col.lower) || filled(col.upper) || filled(col.mid)) value = 0.45 + 0.55 * col.density;
  }
  out_shade = vec4(value, 0.0, 0.0, 1.0);
}
#endif

#ifdef occupancy_main
layout(location = 0) in vec2 v_ndc;
layout(location = 1) flat in float v_level;
layout(location = 0) out vec4 out_occupancy;

vec2 widened(vec2 interval) {
  return filled(interval) ? interval + vec2(-OCCUPANCY_PAD, OCCUPANCY_PAD) : EMPTY;
}

void main() {
  int k = int(v_level + 0.5);
  if (k >= 6) {
    out_occupancy = vec4(camera_in_cloud() ? 1.0 : 0.0, 0.0, 0.0, 0.0);
    return;
  }
  int side = occupancy_side(k);
  vec2 uv = vec2(v_ndc.x * 0.5 + 0.5, 0.5 - v_ndc.y * 0.5);
  ivec2 texel = clamp(ivec2(floor(uv * float(side))), ivec2(0), ivec2(side - 1));
  float cell = level_cell(u.colour.w, k);
  vec2 index = vec2(occupancy_level(k) + texel);
  vec2 slab = deck_slab();
  Column col = column_within(cell_centre(index, cell), 0.0, slab.x, slab.y, OCCUPANCY_SLACK);
  bool any_interval = filled(col.lower) || filled(col.upper) || filled(col.mid);
  if (col.undecided || (col.density > 0.0 && !any_interval)) {
    out_occupancy = vec4(-FAR_AWAY, FAR_AWAY, 0.0, -1.0);
    return;
  }
  vec2 high = EMPTY;
  if (filled(col.upper) && filled(col.mid)) {
    high = vec2(min(col.upper.x, col.mid.x), max(col.upper.y, col.mid.y));
  } else if (filled(col.upper)) {
    high = col.upper;
  } else if (filled(col.mid)) {
    high = col.mid;
  }
  out_occupancy = vec4(widened(col.lower), widened(high));
}
#endif

#ifdef resolve_main
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_colour;

void main() {
  ivec2 size = textureSize(deck_colour, 0);
  vec2 uv = vec2(v_ndc.x * 0.5 + 0.5, 0.5 - v_ndc.y * 0.5);
  ivec2 texel = clamp(ivec2(floor(uv * vec2(size))), ivec2(0), size - 1);
  vec4 deck = texelFetch(deck_colour, texel, 0);
  // Sky texels get their stars and rainbow at the frame's own resolution, so they stay sharp.
  if (stars.w < 0.5 && deck.a > 0.5) deck.rgb += sky_extras(ray_of(v_ndc), 1.0);
  out_colour = deck;
  gl_FragDepth = texelFetch(deck_depth, texel, 0).r;
}
#endif
