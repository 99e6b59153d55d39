#include "client/sky/weather.h"

#include <algorithm>
#include <cmath>

#include "core/world/sky.h"

namespace client::sky {
namespace {

/// `v` clamped to 0..1, or 0 when it is not finite.
float unit_or_zero(float v) {
  return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
}

/// How long a flash lasts: its attack and decay, the tick sum taken without wrapping.
float lifetime(const atmosphere::Flash& flash) {
  return static_cast<float>(std::uint64_t{flash.attack_ticks} + flash.decay_ticks) * kTickSeconds;
}

/// A flash's brightness at its age: rising over its attack, falling over its decay.
float brightness(const LiveFlash& f) {
  const float attack = ticks_to_seconds(f.flash.attack_ticks);
  const float decay = ticks_to_seconds(f.flash.decay_ticks);
  float envelope = 0.0f;
  if (attack > f.age) {
    envelope = f.age / attack;
  } else if (decay > 0.0f) {
    envelope = std::fmax(0.0f, 1.0f - (f.age - attack) / decay);
  }
  return envelope * f.flash.intensity;
}

/// The keyframed moment with the sky modifier worked in: `modifier` is the eased record
/// now, `f` how far its change has come (1 once settled).
Moment composed(const Moment& moment, const Eased& eased, const atmosphere::SkyModifier& modifier,
                float f) {
  Moment out = moment;
  if (modifier.saturation != 1.0f) {
    const float saturation = moment.saturation * modifier.saturation;
    out.saturation =
        std::isnan(saturation) ? moment.saturation : std::clamp(saturation, 0.0f, 4.0f);
  }
  for (std::size_t i = 0; i < out.sky.size(); ++i) {
    out.sky[i] = lerp(moment.sky[i], modifier.sky[i], modifier.sky_mix);
  }
  out.intensity = moment.intensity * modifier.intensity;
  // Stars the modifier leaves open follow the keyframes, also while easing.
  const float stars_to = eased.to.stars.value_or(moment.stars);
  out.stars =
      eased.easing() ? lerp(eased.from.stars.value_or(moment.stars), stars_to, f) : stars_to;
  return out;
}

}  // namespace

void Eased::set(const std::optional<atmosphere::SkyModifier>& modifier) {
  // The blended fields continue from the screen; the options and ticks are the old
  // target's, unblended.
  from = current();
  duration = ticks_to_seconds(modifier ? modifier->ease_ticks : to.ease_ticks);
  to = modifier.value_or(atmosphere::SkyModifier{});
  elapsed = 0;
}

atmosphere::SkyModifier Eased::current() const {
  atmosphere::SkyModifier now = to;
  if (!easing()) return now;
  const float f = elapsed / duration;
  now.intensity = lerp(from.intensity, to.intensity, f);
  for (std::size_t i = 0; i < now.sky.size(); ++i) now.sky[i] = lerp(from.sky[i], to.sky[i], f);
  now.sky_mix = lerp(from.sky_mix, to.sky_mix, f);
  now.fog_distance = lerp(from.fog_distance, to.fog_distance, f);
  now.saturation = lerp(from.saturation, to.saturation, f);
  return now;
}

bool Flashes::add(const atmosphere::Flash& flash) {
  if (live.size() >= kMaxFlashes) return false;
  live.push_back({flash, 0.0f});
  return true;
}

void Flashes::advance(float dt) {
  const float step = frame_step(dt);
  for (auto& f : live) f.age += step;
  std::erase_if(live, [](const LiveFlash& f) { return lifetime(f.flash) < f.age; });
}

Moment flashed(const Moment& moment, std::span<const LiveFlash> flashes) {
  if (flashes.empty()) return moment;
  float total = 0.0f;
  float brightest = 0.0f;
  std::array<float, 3> colour{1.0f, 1.0f, 1.0f};
  for (const auto& f : flashes) {
    const float e = brightness(f);
    total += e;
    // Ties keep the earlier flash's colour.
    if (e > brightest) {
      brightest = e;
      colour = f.flash.colour;
    }
  }
  const float s = std::fmin(total, 1.0f);
  Moment out = moment;
  for (std::size_t i = 0; i < colour.size(); ++i) {
    out.sky[i] = moment.sky[i] + (colour[i] - moment.sky[i]) * 0.5f * s;
    out.sun[i] = moment.sun[i] + (colour[i] - moment.sun[i]) * s;
  }
  out.intensity = moment.intensity + total;
  return out;
}

bool Bolts::add(const lightning::Lightning& record) {
  if (live.size() >= kMaxBolts) return false;
  live.push_back({lightning::build_path(record), record, 0.0f});
  return true;
}

void Bolts::advance(float dt) {
  const float step = frame_step(dt);
  for (auto& b : live) b.age += step;
  std::erase_if(live, [](const Bolt& b) { return !(ticks_to_seconds(b.record.ticks) > b.age); });
}

void EasedRainbow::set(std::optional<atmosphere::Rainbow> rainbow) {
  if (rainbow) {
    rainbow->intensity = unit_or_zero(rainbow->intensity);
    rainbow->ease_ticks = std::min(rainbow->ease_ticks, atmosphere::kMaxEaseTicks);
    ease_ticks = rainbow->ease_ticks;
    strength.restart(rainbow->intensity, ticks_to_seconds(rainbow->ease_ticks));
  } else {
    // Fades out over the ticks the last rainbow came with.
    strength.restart(0.0f, ticks_to_seconds(ease_ticks));
  }
  last = rainbow;
}

float EasedRainbow::value() const {
  return unit_or_zero(strength.value());
}

void EasedPrecipitation::set(const std::optional<atmosphere::Precipitation>& precipitation) {
  if (precipitation) {
    record = precipitation;
    rate.restart(precipitation->rate, ticks_to_seconds(precipitation->ease_ticks));
  } else {
    rate.restart(0.0f, record ? ticks_to_seconds(record->ease_ticks) : 0.0f);
  }
}

std::uint32_t EasedPrecipitation::advance(float dt) {
  if (!record) return 0;
  const float step = frame_step(dt);
  rate.advance(step);
  carry += step * rate.value();
  // A rate that is not a number owes nothing.
  if (!(carry >= 0.0f)) carry = 0.0f;
  const float due = std::floor(carry);
  carry -= due;
  if (!is_easing(rate.elapsed, rate.duration) && rate.to <= 0.0f) {
    record.reset();
    carry = 0.0f;
  }
  return static_cast<std::uint32_t>(std::fmin(due, 65535.0f));
}

void Weather::set_cloud_map(SharedMap map) {
  cloud_map.set(std::move(map), clouds.to.ease_ticks, clouds.current_or_empty());
}

SkySample sample(Sky& sky, Weather& weather, float dt) {
  sky.advance(dt);

  Eased& eased = weather.modifier;
  eased.advance(dt);
  const bool easing = eased.easing();
  const float f = easing ? eased.elapsed / eased.duration : 1.0f;
  const atmosphere::SkyModifier modifier = eased.current();
  const Moment moment = sky.moment();

  SkySample out;
  // Daylight for sky-lit things: the keyframes' own light, never below dusk's, scaled by
  // the modifier; flashes do not count.
  const float sky_light = std::fmax(moment.intensity, 0.85f) * modifier.intensity;
  out.sky_light = std::isfinite(sky_light) ? std::clamp(sky_light, 0.0f, 1.0f) : 1.0f;

  weather.flashes.advance(dt);
  weather.bolts.advance(dt);
  weather.clouds.advance(dt);
  weather.cloud_map.advance(dt);
  weather.rainbow.advance(dt);

  out.moment = flashed(composed(moment, eased, modifier, f), weather.flashes.live);

  const float floor_from = eased.from.light_floor.value_or(0.0f);
  const float floor_to = eased.to.light_floor.value_or(0.0f);
  out.light_floor = unit_or_zero(easing ? lerp(floor_from, floor_to, f) : floor_to);

  out.sun_level = std::clamp(std::fmax(out.moment.intensity, out.light_floor), 0.0f, 1.0f);
  out.stars = unit_or_zero(out.moment.stars);
  out.star_turn = orrvik_core::sky::turn(sky.time());
  out.rainbow = weather.rainbow.value();
  out.fog_distance = modifier.fog_distance;
  out.cave_fog = sky.cave_fog();
  out.clouds = weather.clouds.current();
  out.cloud_map = weather.cloud_map.current(out.clouds.value_or(Clouds{}));
  return out;
}

}  // namespace client::sky
