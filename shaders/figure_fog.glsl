// The camera's place fog and the distance haze over a lit figure or prop, spliced in by
// `#include "figure_fog.glsl"` after "globals.glsl": such bodies are small, so the fog of the
// camera's own place stands for the fog along the whole way to them.

// `lit` at `distance` blocks from the camera, fogged and hazed, with alpha 1.
vec4 figure_fog(vec3 lit, float distance) {
  vec3 colour = lit;
  // The beautiful mode leaves place fog to its post chain.
  if (globals.lighting_mode != 2u && globals.fog_grid.y >= 0.5) {
    vec4 here = globals.fog_here;
    vec4 frame = globals.fog_frame;
    float bottom = min(globals.fog_grid.w, frame.z);
    float beyond = max(frame.w - frame.z, 0.0) + max(bottom - frame.w, 0.0);
    float depth = here.w * distance * exp(-beyond / 4.0);
    colour = mix(lit, here.rgb * globals.fog_grid.z, 1.0 - exp(-depth));
  }
  float far = globals.sky_colour.w;
  float haze = clamp(pow(clamp(distance / max(far, 0.001), 0.0, 1.0), globals.fog_curve), 0.0, 1.0);
  return vec4(mix(colour, globals.sky_colour.rgb, haze), 1.0);
}
