/*
 * Forces sky and weather records into range, one function per record. Each takes its record by
 * value, corrects it field by field and returns it, so the caller's own copy stays as it was.
 * Numbers out of range are pulled to the nearest bound and non-finite ones give way to a per-field
 * substitute. Two functions judge instead of correcting: the cloud layer's check answers yes or
 * no, and the cloud map's returns nothing for a malformed map.
 */
#include "core/world/atmosphere.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/sanitise.h"

namespace orrvik_core::atmosphere {

using sanitise::clamp;
using sanitise::clamp_each;
using sanitise::within;

namespace {

// A cloud layer's detail and octaves: 0 becomes 1, above the maximum becomes the maximum.
std::uint8_t clamp_level(std::uint8_t v, std::uint8_t max) {
  // Needs `max` to be at least 1, since std::clamp is undefined when the bounds cross; the callers
  // pass 4 and 6.
  return std::clamp<std::uint8_t>(v, 1, max);
}

}  // namespace

SkyModifier sanitise(SkyModifier m) {
  using S = SkyModifier;
  // The last argument stands in for a non-finite value: an intensity of 3 becomes 2, while NaN
  // becomes 1.
  m.intensity = clamp(m.intensity, 0.0f, S::kMaxIntensity, 1.0f);
  clamp_each(m.sky, 0.0f, S::kMaxSky, 0.0f);
  m.sky_mix = clamp(m.sky_mix, 0.0f, S::kMaxSkyMix, 0.0f);
  m.fog_distance = clamp(m.fog_distance, S::kMinFogDistance, S::kMaxFogDistance, 1.0f);
  m.saturation = clamp(m.saturation, 0.0f, S::kMaxSaturation, 1.0f);
  m.stars = sanitise::clamp_optional(m.stars, 0.0f, S::kMaxStars);
  m.light_floor = sanitise::clamp_optional(m.light_floor, 0.0f, S::kMaxStars);
  m.ease_ticks = std::min(m.ease_ticks, kMaxEaseTicks);
  return m;
}

Precipitation sanitise_precipitation(Precipitation p) {
  // The burst goes through the particle sanitiser itself, wrapped in an emission whose
  // other fields are thrown away again; an empty domain name does not allocate.
  particle::Emission wrapped{.domain = {}, .burst = p.burst, .radius = 0, .player = {}};
  p.burst = particle::sanitise(std::move(wrapped)).burst;
  p.rate = clamp(p.rate, 0.0f, Precipitation::kMaxRate, 0.0f);
  // An infinite height becomes 16, the substitute, not the upper bound of 64.
  p.above = clamp(p.above, 0.0f, Precipitation::kMaxAbove, 16.0f);
  p.ease_ticks = std::min(p.ease_ticks, kMaxEaseTicks);
  return p;
}

CloudLayer sanitise_clouds(CloudLayer c) {
  using L = CloudLayer;
  c.base = clamp(c.base, -L::kMaxBase, L::kMaxBase, 256.0f);
  c.thickness = clamp(c.thickness, 0.0f, L::kMaxThickness, 64.0f);
  c.cell = clamp(c.cell, L::kMinCell, L::kMaxCell, 8.0f);
  c.detail = clamp_level(c.detail, L::kMaxDetail);
  // Strictly positive: zero and negative values take the substitute too, while a positive
  // subnormal is kept.
  c.frequency = std::isfinite(c.frequency) && c.frequency > 0.0f
                    ? std::min(c.frequency, L::kMaxFrequency)
                    : kFrequencySubstitute;
  c.octaves = clamp_level(c.octaves, L::kMaxOctaves);
  c.towers = clamp(c.towers, 0.0f, L::kMaxTowers, 0.0f);
  c.drift_x = clamp(c.drift_x, -L::kMaxDrift, L::kMaxDrift, 0.0f);
  c.drift_z = clamp(c.drift_z, -L::kMaxDrift, L::kMaxDrift, 0.0f);
  c.evolve = clamp(c.evolve, -L::kMaxEvolve, L::kMaxEvolve, 0.0f);
  clamp_each(c.colour, 0.0f, L::kMaxColour, 1.0f);
  clamp_each(c.shade, 0.0f, L::kMaxColour, 0.5f);
  return c;
}

bool CloudLayer::is_valid() const {
  const auto colour_ok = [](const std::array<float, 3>& rgb) {
    return std::all_of(rgb.begin(), rgb.end(), [](float v) { return within(v, 0.0f, kMaxColour); });
  };
  // NaN fails every comparison, so the ranged fields need no separate test; `base` and `frequency`
  // lack a full range here and need isfinite to keep infinities out.
  return std::isfinite(base) && within(thickness, 0.0f, kMaxThickness) &&
         within(cell, kMinCell, kMaxCell) && detail >= 1 && detail <= kMaxDetail &&
         std::isfinite(frequency) && frequency > 0.0f && octaves >= 1 && octaves <= kMaxOctaves &&
         within(towers, 0.0f, kMaxTowers) && std::fabs(drift_x) <= kMaxDrift &&
         std::fabs(drift_z) <= kMaxDrift && std::fabs(evolve) <= kMaxEvolve && colour_ok(colour) &&
         colour_ok(shade);
}

Clouds sanitise_cloud_state(Clouds c) {
  constexpr float kMax = Clouds::kMaxAmount;
  c.cover = clamp(c.cover, 0.0f, kMax, 0.0f);
  c.darkness = clamp(c.darkness, 0.0f, kMax, 0.0f);
  // Only finiteness matters for the override: 50000 stays, though a layer's own `base` would be
  // cut to 30000.
  if (c.base && !std::isfinite(*c.base)) c.base.reset();
  c.ease_ticks = std::min(c.ease_ticks, kMaxEaseTicks);
  c.stratocumulus = clamp(c.stratocumulus, 0.0f, kMax, 0.0f);
  c.altocumulus = clamp(c.altocumulus, 0.0f, kMax, 0.0f);
  c.cumulonimbus = clamp(c.cumulonimbus, 0.0f, kMax, 0.0f);
  return c;
}

std::optional<CloudMap> sanitise_cloud_map(CloudMap map) {
  const std::uint8_t given = map.size;
  // The lists are measured against the lowered size: a map of size 20 passes with 256 bytes per
  // list and is refused with 400.
  map.size = std::min(map.size, kMaxCloudMapSize);
  const std::size_t cells = std::size_t{map.size} * map.size;
  const auto kind_ok = [&](const std::vector<std::uint8_t>& v) {
    return v.empty() || v.size() == cells;
  };
  // Size 0 needs its own test, because `cells` would be 0 and empty lists would match it.
  const bool kept = std::isfinite(map.cell) && map.cell > 0.0f && std::isfinite(map.origin_x) &&
                    std::isfinite(map.origin_z) && given != 0 && map.cover.size() == cells &&
                    map.darkness.size() == cells && kind_ok(map.stratocumulus) &&
                    kind_ok(map.altocumulus) && kind_ok(map.cumulonimbus);
  if (!kept) return std::nullopt;  // `map` goes out of scope here, releasing its lists
  // Returning the by-value parameter moves it into the optional, so the lists are not copied.
  return map;
}

}  // namespace orrvik_core::atmosphere
