#version 450 core
// The post chain of the beautiful mode: one full-screen triangle per step. The fog step fogs
// the float scene from depth and paints the rainbow, the stars and the sun's disc back over
// open sky; the threshold keeps the bright part; the blur spreads it nine taps along one
// axis; the composite adds the bloom back, exposes, tonemaps and looks the grade up.
//
// Bindings (flat slots of the GPU layer, "post-bind-layout"): uniform 0 the step's `Post`
// block; texture units 0 the source, 1 the bloom, 2 the chain's depth, 3 the grading table;
// storage 0 the place-fog cells, 1 the star bins, 2 the star list.

layout(std140, binding = 0) uniform Post {
  mat4 inverse_view_projection;
  vec4 sky;            // sky colour; w fog far
  vec4 sun;            // sun colour; w its tint's strength on the fog
  vec4 sun_direction;  // the way sunlight travels; w fog curve
  vec2 texel;          // one texel of the source
  vec2 params;
  float intensity;  // bloom added back
  float exposure;
  float graded;  // 1 when the table is to be looked up
  float fog_up;
  vec4 fog_here;
  vec4 fog_frame;
  vec4 fog_grid;
  vec4 cave_fog;
  vec4 rainbow;
  vec4 rainbow_bands;
  vec4 rainbow_light;
  vec4 stars;  // visibility, the sky's turn (cos, sin), pixel angle
  vec4 disc;
};

#ifdef vertex_main
layout(location = 0) out vec2 v_uv;
void main() {
  // One triangle (−1, −1), (−1, 3), (3, −1) covering the viewport.
  float x = float(gl_VertexID / 2) * 4.0 - 1.0;
  float y = float(gl_VertexID % 2) * 4.0 - 1.0;
  v_uv = vec2(x * 0.5 + 0.5, 0.5 - y * 0.5);
  gl_Position = vec4(x, y, 0.0, 1.0);
}
#else

layout(binding = 0) uniform sampler2D source;
layout(binding = 1) uniform sampler2D bloom;
layout(binding = 2) uniform sampler2D scene_depth;
layout(binding = 3) uniform sampler3D grade_table;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_colour;

const float SKY_REACH = 512.0;
const float CAVE_FOG_EDGE = 0.85;
const float STAR_GAIN = 2.6;

float luma(vec3 c) {
  return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
}

#ifdef fog_main
layout(std430, binding = 0) readonly buffer FogCells {
  vec4 cells[];
} fog_cells;
#include "place_fog.glsl"
#define STAR_BINS_BINDING 1
#define STAR_LIST_BINDING 2
#include "sky.glsl"

// The camera-relative point of the depth `d` under the pixel at `uv`.
vec3 scene_point(vec2 uv, float d) {
  vec4 v = inverse_view_projection * vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, d, 1.0);
  return v.xyz / v.w;
}

void main() {
  vec4 s = texture(source, v_uv);
  float cloud = 1.0 - clamp(s.a, 0.0, 1.0);
  float sky_light = 1.0 - clamp(s.a - 1.0, 0.0, 1.0);
  float d = texelFetch(scene_depth, ivec2(gl_FragCoord.xy), 0).r;
  vec3 ray = normalize(scene_point(v_uv, 1.0));
  vec3 p = scene_point(v_uv, d);
  // Sky, and a cloud fogged as the sky beside it, sit at the sky's reach.
  if (d >= 1.0 || cloud > 0.5) p = normalize(p) * SKY_REACH;

  vec3 misted = place_fog_over(s.rgb, p, length(p), fog_here, fog_frame, fog_grid);
  float sideways = length(p.xz) / max(sky.w, 0.001);
  float vertical = abs(p.y) / max(fog_up, 0.001);
  float reach = sqrt(sideways * sideways + vertical * vertical);
  float haze = pow(clamp(reach, 0.0, 1.0), sun_direction.w);
  float toward = max(dot(ray, -sun_direction.xyz), 0.0);
  float halo = toward * toward * toward * toward;
  vec3 scattered = mix(sky.rgb, sun.rgb, halo * sun.w);
  float open = max(sky_light, smoothstep(CAVE_FOG_EDGE, 1.0, reach));
  vec3 fog = mix(cave_fog.rgb, scattered, open);
  // Clouds take the place fog alone.
  vec3 colour = mix(mix(misted, fog, haze), misted, cloud);

  float open_sky = d >= 1.0 ? 1.0 - cloud : 0.0;
  colour += rainbow_along(ray) * open_sky;
  colour += stars_along(ray, stars.w) * STAR_GAIN * open_sky;
  float k = smoothstep(0.9994, 0.9997, dot(ray, -normalize(sun_direction.xyz))) * open_sky;
  colour = mix(colour, disc.rgb, k);
  // Unexposed and without bloom; the mark passes through.
  out_colour = vec4(colour, s.a);
}
#endif

#ifdef threshold_main
void main() {
  vec3 c = texture(source, v_uv).rgb;
  float w = clamp((luma(c) - params.x) / max(params.y, 0.0001), 0.0, 1.0);
  out_colour = vec4(c * w, 1.0);
}
#endif

#ifdef blur_main
const float WEIGHTS[5] = float[](0.227027, 0.194594, 0.121621, 0.054054, 0.016216);

void main() {
  vec2 step_uv = texel * params;
  vec3 sum = texture(source, v_uv).rgb * WEIGHTS[0];
  for (int i = 1; i < 5; ++i) {
    sum += (texture(source, v_uv + float(i) * step_uv).rgb +
            texture(source, v_uv - float(i) * step_uv).rgb) * WEIGHTS[i];
  }
  out_colour = vec4(sum, 1.0);
}
#endif

#ifdef finish_main
// x up to 0.8, then easing towards 1 with slope 1 at the knee.
float shoulder(float x) {
  return x <= 0.8 ? x : 0.8 + 0.2 * (1.0 - exp(-(x - 0.8) / 0.2));
}

// Below the knee colours pass unchanged; above, the hue is kept and mixed a sixth of the way
// towards the per-channel shoulder.
vec3 tonemap(vec3 c) {
  vec3 per = vec3(shoulder(c.r), shoulder(c.g), shoulder(c.b));
  float peak = max(c.r, max(c.g, c.b));
  if (peak <= 0.8) return per;
  vec3 hue = c * (shoulder(peak) / peak);
  return mix(hue, per, 1.0 / 6.0);
}

void main() {
  vec3 c = (texture(source, v_uv).rgb + texture(bloom, v_uv).rgb * intensity) * exposure;
  vec3 t = tonemap(c);
  // The table's entry i sits at input i / 15; it is sampled every time and the result chosen.
  vec3 graded_colour = texture(grade_table, clamp(t, 0.0, 1.0) * (15.0 / 16.0) + 0.5 / 16.0).rgb;
  out_colour = vec4(graded > 0.5 ? graded_colour : t, 1.0);
}
#endif

#endif
