/*
 * Works out a rainbow in two stages. The first boils the light's direction and strength down to a
 * twelve-float block, and the second reads nothing but that block to colour one view direction. A
 * primary strength of 0 in the block switches off both bows, so the second stage returns black
 * before it divides by the half-widths, which are then 0 too.
 */
#include "client/render/rainbow.h"

#include <algorithm>
#include <cmath>

namespace client::render::rainbow {

namespace {

// The smallest length a light direction may have: the float epsilon.
constexpr float kLeastLength = 1.1920929e-7f;

float smooth(float t) {
  return t * t * (3.0f - 2.0f * t);
}

float smoothstep(float edge0, float edge1, float x) {
  return smooth(std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f));
}

// A parabola that is 1 at x = 0 and reaches 0 at x = ±1, so each divisor in `band` is a
// half-width: green, centred on 0.5, spans 0.2 to 0.8.
float bump(float x) {
  return std::max(0.0f, 1.0f - x * x);
}

// The colour across a bow, s from 0 at its inner edge to 1 at its outer.
math::Vec3 band(float s) {
  // Written as a negation so that a NaN gives black as well.
  if (!(s > 0.0f && s < 1.0f)) return {0, 0, 0};
  const float red = bump((s - 0.82f) / 0.32f) + 0.3f * bump(s / 0.18f);
  const float green = bump((s - 0.5f) / 0.3f);
  const float blue = bump((s - 0.18f) / 0.3f);
  const float rims = smoothstep(0.0f, 0.2f, s) * (1.0f - smoothstep(0.8f, 1.0f, s));
  return math::scale({red, green, blue}, rims);
}

}  // namespace

Uniform Uniform::new_(const math::Vec3& light_direction, float strength) {
  strength = std::isfinite(strength) ? std::clamp(strength, 0.0f, 1.0f) : 0.0f;
  const float n = math::length(light_direction);
  const bool usable = std::isfinite(n) && n >= kLeastLength;
  // The light travels away from the sun, so a downward y means a positive elevation. At 37° `high`
  // is 0.5 and `low` 1, which leaves half the peak: 0.125 at full strength.
  const float elevation =
      usable ? std::asin(std::clamp(-light_direction[1] / n, -1.0f, 1.0f)) * 57.29578f : -90.0f;
  const float high = std::min(1.0f, std::max(0.0f, (elevation - 32.0f) / 10.0f));
  const float low = std::min(1.0f, std::max(0.0f, elevation / 3.0f));
  const float primary = (1.0f - smooth(high)) * smooth(low) * strength * 0.25f;
  if (!usable || !(primary > 0.0f)) return {};
  const math::Vec3 antisolar = math::scale(light_direction, 1.0f / n);
  return {.rainbow = {antisolar[0], antisolar[1], antisolar[2], primary},
          .rainbow_bands = kBands,
          .rainbow_light = {0.4f * primary, kHorizonFade, 0, 0}};
}

math::Vec3 rainbow_along(const Uniform& bow, const math::Vec3& direction) {
  const float strength = bow.rainbow[3];
  if (!(strength > 0.0f)) return {0, 0, 0};
  const math::Vec3 antisolar{bow.rainbow[0], bow.rainbow[1], bow.rainbow[2]};
  // Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN.
  const float angle = std::acos(std::clamp(math::dot(direction, antisolar), -1.0f, 1.0f));
  const auto& [radius1, half1, radius2, half2] = bow.rainbow_bands;
  const math::Vec3 primary = band((angle - (radius1 - half1)) / (2.0f * half1));
  // Mirroring s puts the red end of `band` on the inner edge.
  const math::Vec3 secondary = band(1.0f - (angle - (radius2 - half2)) / (2.0f * half2));
  const math::Vec3 light =
      math::add(math::scale(primary, strength), math::scale(secondary, bow.rainbow_light[0]));
  return math::scale(light, smoothstep(0.0f, bow.rainbow_light[1], direction[1]));
}

}  // namespace client::render::rainbow
