// Place fog, spliced into the world pass's shader and the post chain's by
// `#include "place_fog.glsl"`, so a fogged surface and the fogged image agree: the fog between
// the camera's column and a point, from the camera's own fog and the fog cells around it.
//
// The including file declares, before the include line, the cells as
// `fog_cells.cells` (a read-only storage buffer of vec4: two a chunk column, (colour ×
// density, density) then (top, bottom) × density), and passes the camera's record (here,
// frame, grid: Globals' `fog_here`, `fog_frame`, `fog_grid`) to `place_fog_over`.

const float FOG_FALLOFF = 4.0;

vec4 fog_cell(int x, int z, int side, int half_index) {
  int last = fog_cells.cells.length() - 1;
  return fog_cells.cells[clamp(2 * (z * side + x) + half_index, 0, last)];
}

// The mean of the fog's height profile (1 between bottom and top, thinning by e every
// FOG_FALLOFF blocks outside) along the ray's heights, through its antiderivative.
float fog_antiderivative(float y, float top, float bottom) {
  if (y > top) return FOG_FALLOFF * (1.0 - exp(-(y - top) / FOG_FALLOFF));
  if (y >= bottom) return y - top;
  return FOG_FALLOFF * exp((y - bottom) / FOG_FALLOFF) + (bottom - top) - FOG_FALLOFF;
}

// Place fog over `lit` seen at `at` (camera-relative, blocks) `distance` blocks away.
vec3 place_fog_over(vec3 lit, vec3 at, float distance, vec4 here, vec4 frame, vec4 grid) {
  if (grid.y < 0.5) return lit;
  int side = int(grid.x);
  vec2 p = clamp((at.xz - frame.xy) / 16.0 - 0.5, 0.0, float(side - 1));
  ivec2 i0 = ivec2(floor(p));
  ivec2 i1 = min(i0 + 1, ivec2(side - 1));
  vec2 f = p - vec2(i0);
  vec4 first = mix(mix(fog_cell(i0.x, i0.y, side, 0), fog_cell(i1.x, i0.y, side, 0), f.x),
                   mix(fog_cell(i0.x, i1.y, side, 0), fog_cell(i1.x, i1.y, side, 0), f.x), f.y);
  vec4 second = mix(mix(fog_cell(i0.x, i0.y, side, 1), fog_cell(i1.x, i0.y, side, 1), f.x),
                    mix(fog_cell(i0.x, i1.y, side, 1), fog_cell(i1.x, i1.y, side, 1), f.x), f.y);
  float total = here.w + first.w;
  if (total <= 0.000001) return lit;
  vec3 colour = (here.rgb * here.w + first.rgb) / total;
  float top = (frame.z * here.w + second.x) / total;
  float bottom = min((grid.w * here.w + second.y) / total, top);
  float eye = frame.w;
  float point = eye + at.y;
  float profile;
  if (abs(point - eye) < 0.01) {
    profile = exp(-(max(eye - top, 0.0) + max(bottom - eye, 0.0)) / FOG_FALLOFF);
  } else {
    profile = (fog_antiderivative(point, top, bottom) - fog_antiderivative(eye, top, bottom)) /
              (point - eye);
  }
  float depth = 0.5 * total * distance * profile;
  return mix(lit, colour * grid.z, 1.0 - exp(-depth));
}
