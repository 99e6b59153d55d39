// The client's sky of the player's domain, as the server's sky table describes it: the
// keyframes over the day, the local day clock, and the sampled sky of one instant.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/proto/records.h"
#include "core/world/sky.h"

namespace client::sky {

/// The sky at one instant, as the renderer takes it. A default-built moment is the sky
/// of a domain without keyframes: neutral grade, a light blue sky, white sun at full
/// strength, light falling steeply from the south, no stars.
struct Moment {
  /// Both directions of the default moment: (0, −1, 0.25) normalised.
  static constexpr std::array<float, 3> kDefaultDirection{0.0f, -0.9701425f, 0.24253562f};

  float exposure = 1;                                        // the colour grade, 0..4
  std::array<float, 3> tint{1, 1, 1};                        // each 0..4
  std::array<float, 3> offset{0, 0, 0};                      // each −1..4
  float contrast = 1;                                        // 0..4
  float saturation = 1;                                      // 0..4
  float gamma = 1;                                           // 0.1..4
  std::array<float, 3> sky{0.42f, 0.6f, 0.83f};              // sky colour
  std::array<float, 3> sun{1, 1, 1};                         // sunlight colour
  float intensity = 1;                                       // sunlight strength
  std::array<float, 3> sun_direction = kDefaultDirection;    // where sunlight travels; unit
  std::array<float, 3> light_direction = kDefaultDirection;  // the key light's; y ≤ 0
  float stars = 0;                                           // star visibility, 0..1

  bool operator==(const Moment&) const = default;
};

/// `t` wrapped into the day: its fractional part (truncated toward zero), raised by 1 when
/// negative; 0 for a non-finite value and for a part that rounds up to a whole day.
float wrap_time(float t);

/// Which way sunlight travels at time of day `t` (unit length): level at 0.25 and 0.75,
/// most steeply down at 0.5, upward (the sun below the horizon) around 0. The default
/// direction should the length vanish.
std::array<float, 3> sun_direction(float t);

/// The sky: its day, its keyframes, where the world lies among the stars, the fog colour
/// underground and the local time of day.
class Sky {
 public:
  /// Cave fog of a sky whose table gives none that is usable.
  static constexpr std::array<float, 3> kDefaultCaveFog{0.05f, 0.05f, 0.06f};
  /// Spans between keyframes at most this long count as none (fraction 0): 2^−23.
  static constexpr float kMinSpan = 1.1920929e-7f;

  /// The sky of a table: the day's length in ticks (0: the sun stands still), the
  /// keyframes and the world's universal position. The keyframes are sorted by time
  /// (IEEE total order; equal times keep their order); nothing is dropped or clamped.
  /// Time of day 0, default cave fog.
  static Sky new_(std::uint32_t day_length_ticks, std::vector<orrvik_core::proto::SkyFrame> frames,
                  orrvik_core::sky::UniversalPos world_position);
  /// The same sky with `colour` as its cave fog: each channel clamped to 0..1, a
  /// non-finite one taking the default's.
  Sky with_cave_fog(std::array<float, 3> colour) &&;

  std::uint32_t day_length_ticks() const { return day_length_ticks_; }
  const std::vector<orrvik_core::proto::SkyFrame>& frames() const { return frames_; }
  const orrvik_core::sky::UniversalPos& world_position() const { return world_position_; }
  const std::array<float, 3>& cave_fog() const { return cave_fog_; }
  /// Time of day: 0 is midnight, 0.5 midday; always within [0, 1).
  float time() const { return time_; }

  /// Sets the time of day to `wrap_time(t)`.
  void set_time(float t) { time_ = wrap_time(t); }
  /// Runs the local clock for `dt` seconds; a sky without keyframes or day length keeps
  /// its time.
  void advance(float dt);
  /// The sky now: the keyframes around the time of day blended linearly (through
  /// midnight where needed) and made safe, and the sun's directions; the default moment
  /// without keyframes. Allocates nothing.
  Moment moment() const;

  bool operator==(const Sky&) const = default;

 private:
  std::uint32_t day_length_ticks_ = 0;
  std::vector<orrvik_core::proto::SkyFrame> frames_;  // sorted by time
  orrvik_core::sky::UniversalPos world_position_;
  std::array<float, 3> cave_fog_ = kDefaultCaveFog;
  float time_ = 0;
};

}  // namespace client::sky
