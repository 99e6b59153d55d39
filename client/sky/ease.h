// The one easing rule every sky, weather and cloud quantity follows: linear in time from
// the value on screen at the last set towards the target, over the target's ticks.
#pragma once

#include <cmath>
#include <cstdint>

namespace client::sky {

/// Seconds of one server tick.
inline constexpr float kTickSeconds = 0.05f;

/// How long `ticks` server ticks last on the client.
inline float ticks_to_seconds(std::uint32_t ticks) {
  return static_cast<float>(ticks) * kTickSeconds;
}

/// What a frame of `dt` seconds adds to an elapsed counter: never negative, 0 for NaN.
inline float frame_step(float dt) {
  return std::fmax(dt, 0.0f);
}

/// True while a change started `elapsed` seconds ago and lasting `duration` seconds is
/// still under way; a zero or negative duration applies its target at once.
inline bool is_easing(float elapsed, float duration) {
  return duration > 0.0f && elapsed < duration;
}

/// a + (b − a) × t.
inline float lerp(float a, float b, float t) {
  return a + (b - a) * t;
}

/// One eased float: from the value shown at the last restart towards `to`.
struct Ramp {
  float from = 0;      // value on screen at the last restart
  float to = 0;        // target
  float elapsed = 0;   // seconds since the last restart
  float duration = 0;  // seconds the change takes

  /// The value now: `to` once settled, else the linear blend.
  float value() const {
    if (!is_easing(elapsed, duration)) return to;
    return lerp(from, to, elapsed / duration);
  }
  /// Starts a change from the value now towards `target` over `seconds`.
  void restart(float target, float seconds) {
    from = value();
    to = target;
    elapsed = 0;
    duration = seconds;
  }
  /// Lets a frame of `dt` seconds pass.
  void advance(float dt) { elapsed += frame_step(dt); }
};

}  // namespace client::sky
