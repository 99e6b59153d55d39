#include "client/sky/sky.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "client/sky/ease.h"
#include "core/base/float_order.h"

namespace client::sky {
namespace {

using orrvik_core::proto::SkyFrame;

/// One turn of the day in radians, as an f32.
constexpr float kTurn = 6.2831855f;

/// `v` clamped, or `neutral` when it is not a number.
float clamp_or(float v, float lo, float hi, float neutral) {
  return std::isnan(v) ? neutral : std::clamp(v, lo, hi);
}

/// A grade value whose keyframes must both be finite: `neutral` when either is not,
/// else the blend clamped.
float graded(float a, float b, float s, float lo, float hi, float neutral) {
  if (!std::isfinite(a) || !std::isfinite(b)) return neutral;
  return clamp_or(lerp(a, b, s), lo, hi, neutral);
}

/// A blended value that falls back to `neutral` when the blend is not finite.
float settled(float a, float b, float s, float lo, float hi, float neutral) {
  const float v = lerp(a, b, s);
  return std::isfinite(v) ? std::clamp(v, lo, hi) : neutral;
}

std::array<float, 3> lerp3(const std::array<float, 3>& a, const std::array<float, 3>& b, float s) {
  return {lerp(a[0], b[0], s), lerp(a[1], b[1], s), lerp(a[2], b[2], s)};
}

}  // namespace

std::array<float, 3> sun_direction(float t) {
  // Once round the sky a day in the x–y plane, tilted by a constant z so that the sun
  // never stands straight overhead.
  const float theta = (t - 0.25f) * kTurn;
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  const float length = std::sqrt(s * s + c * c + 0.0625f);
  if (!(length >= Sky::kMinSpan)) return Moment::kDefaultDirection;
  return {c / length, -s / length, 0.25f / length};
}

float wrap_time(float t) {
  if (!std::isfinite(t)) return 0.0f;
  float f = t - std::trunc(t);
  if (f < 0.0f) f = f + 1.0f;
  // A tiny negative part plus 1 rounds to a whole day.
  if (f >= 1.0f) f = 0.0f;
  return f;
}

Sky Sky::new_(std::uint32_t day_length_ticks, std::vector<SkyFrame> frames,
              orrvik_core::sky::UniversalPos world_position) {
  // Keyframes of equal time keep the server's order.
  orrvik_core::sort_by_total_order(frames, [](const SkyFrame& f) { return f.time; });
  Sky sky;
  sky.day_length_ticks_ = day_length_ticks;
  sky.frames_ = std::move(frames);
  sky.world_position_ = world_position;
  return sky;
}

Sky Sky::with_cave_fog(std::array<float, 3> colour) && {
  for (std::size_t i = 0; i < colour.size(); ++i) {
    cave_fog_[i] =
        std::isfinite(colour[i]) ? std::clamp(colour[i], 0.0f, 1.0f) : kDefaultCaveFog[i];
  }
  return std::move(*this);
}

void Sky::advance(float dt) {
  if (day_length_ticks_ == 0 || frames_.empty()) return;
  const float day_seconds = static_cast<float>(day_length_ticks_) / 20.0f;
  time_ = wrap_time(time_ + dt / day_seconds);
}

Moment Sky::moment() const {
  if (frames_.empty()) return Moment{};
  const float t = time_;

  // The pair of keyframes around t; before the first or after the last it wraps through
  // midnight, from the last to the first.
  const SkyFrame* a = &frames_.back();
  const SkyFrame* b = &frames_.front();
  float span = b->time + 1.0f - a->time;
  if (!(t < frames_.front().time) && frames_.size() > 1) {
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      if (frames_[i].time <= t && t < frames_[i + 1].time) {
        a = &frames_[i];
        b = &frames_[i + 1];
        span = b->time - a->time;
        break;
      }
    }
  }
  float s = 0.0f;
  if (span > kMinSpan) {
    s = (t - a->time + (a->time > t ? 1.0f : 0.0f)) / span;
    s = clamp_or(s, 0.0f, 1.0f, 0.0f);
  }

  Moment m;
  m.exposure = graded(a->exposure, b->exposure, s, 0.0f, 4.0f, 1.0f);
  for (std::size_t i = 0; i < 3; ++i) {
    m.tint[i] = settled(a->tint[i], b->tint[i], s, 0.0f, 4.0f, 1.0f);
    m.offset[i] = settled(a->offset[i], b->offset[i], s, -1.0f, 4.0f, 0.0f);
  }
  m.contrast = graded(a->contrast, b->contrast, s, 0.0f, 4.0f, 1.0f);
  m.saturation = graded(a->saturation, b->saturation, s, 0.0f, 4.0f, 1.0f);
  m.gamma = graded(a->gamma, b->gamma, s, 0.1f, 4.0f, 1.0f);
  m.sky = lerp3(a->sky, b->sky, s);
  m.sun = lerp3(a->sun, b->sun, s);
  m.intensity = lerp(a->intensity, b->intensity, s);
  m.stars = settled(a->stars, b->stars, s, 0.0f, 1.0f, 0.0f);

  if (day_length_ticks_ != 0) {
    m.sun_direction = sun_direction(t);
    // By night the key light is the moon's, opposite the sun's.
    const auto& d = m.sun_direction;
    m.light_direction = d[1] <= 0.0f ? d : std::array<float, 3>{-d[0], -d[1], -d[2]};
  }
  return m;
}

}  // namespace client::sky
