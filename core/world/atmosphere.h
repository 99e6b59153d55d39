// What players see of the sky and the weather, as scripts change it at run time: sky
// modifier, flash, precipitation, rainbow, cloud layer, cloud amounts and cloud map.
// Sanitisers force a script's record into range (clamp finite values, substitute
// non-finite ones); only a malformed cloud map is refused.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "core/base/fields.h"
#include "core/world/particle.h"

namespace orrvik_core::atmosphere {

/// Longest easing time of a sky modifier, precipitation, cloud amounts or rainbow, in ticks.
inline constexpr std::uint32_t kMaxEaseTicks = 2400;

/// A change of the sky's light, colour grade, fog and stars.
struct SkyModifier {
  /// Ranges the sanitiser clamps to (each from 0 unless a minimum is named).
  static constexpr float kMaxIntensity = 2;
  static constexpr float kMaxSky = 2;  // each component of `sky`
  static constexpr float kMaxSkyMix = 1;
  static constexpr float kMinFogDistance = 0.05f;
  static constexpr float kMaxFogDistance = 4;
  static constexpr float kMaxSaturation = 4;
  static constexpr float kMaxStars = 1;  // also of `light_floor`

  float intensity = 1;               // light intensity, 0..2 (substitute 1)
  std::array<float, 3> sky{};        // colour mixed into the sky, each 0..2 (substitute 0)
  float sky_mix = 0;                 // how much of `sky` is mixed in, 0..1 (substitute 0)
  float fog_distance = 1;            // 0.05..4 (substitute 1)
  float saturation = 1;              // the colour grade's saturation, 0..4 (substitute 1)
  std::optional<float> stars;        // star brightness, 0..1; non-finite becomes absent
  std::optional<float> light_floor;  // least the frame is lit at, 0..1; likewise
  std::uint32_t ease_ticks = 0;      // easing time, at most kMaxEaseTicks

  static constexpr Fields<&SkyModifier::intensity, &SkyModifier::sky, &SkyModifier::sky_mix,
                          &SkyModifier::fog_distance, &SkyModifier::saturation, &SkyModifier::stars,
                          &SkyModifier::light_floor, &SkyModifier::ease_ticks>
      fields{};

  bool operator==(const SkyModifier&) const = default;
};

/// A flash of light. No sanitiser: the script API builds it within these ranges.
struct Flash {
  /// Ranges the script API keeps to (each from 0).
  static constexpr float kMaxIntensity = 4;
  static constexpr float kMaxColour = 2;  // each component of `colour`
  static constexpr std::uint32_t kMaxAttackTicks = 100;
  static constexpr std::uint32_t kMaxDecayTicks = 400;

  float intensity = 0;             // brightness, 0..4
  std::array<float, 3> colour{};   // red, green, blue, each 0..2
  std::uint32_t attack_ticks = 0;  // ticks to reach full brightness, at most 100
  std::uint32_t decay_ticks = 0;   // ticks to fade out, at most 400

  static constexpr Fields<&Flash::intensity, &Flash::colour, &Flash::attack_ticks,
                          &Flash::decay_ticks>
      fields{};

  bool operator==(const Flash&) const = default;
};

/// Falling particles.
struct Precipitation {
  /// Ranges the sanitiser clamps to (each from 0).
  static constexpr float kMaxRate = 4000;
  static constexpr float kMaxAbove = 64;

  particle::Burst burst;         // the particles that fall, sanitised as a particle burst
  float rate = 0;                // emission rate, 0..4000 (substitute 0)
  float above = 16;              // a height in blocks, 0..64 (substitute 16)
  std::uint32_t ease_ticks = 0;  // easing time, at most kMaxEaseTicks

  static constexpr Fields<&Precipitation::burst, &Precipitation::rate, &Precipitation::above,
                          &Precipitation::ease_ticks>
      fields{};

  bool operator==(const Precipitation&) const = default;
};

/// A rainbow. No sanitiser: the script API builds it within these ranges.
struct Rainbow {
  /// Range the script API keeps `intensity` to (from 0).
  static constexpr float kMaxIntensity = 1;

  float intensity = 0;           // strength, 0..1
  std::uint32_t ease_ticks = 0;  // easing time, at most kMaxEaseTicks

  static constexpr Fields<&Rainbow::intensity, &Rainbow::ease_ticks> fields{};

  bool operator==(const Rainbow&) const = default;
};

/// The substitute of a cloud layer's `frequency`: the f32 nearest to 1/600.
inline constexpr float kFrequencySubstitute = std::bit_cast<float>(0x3ADA740Eu);

/// The look of the cloud layer, as a mod registers it. 58 bytes on the wire.
struct CloudLayer {
  /// Ranges the sanitiser clamps to; `is_valid` takes the same except for `base` (any
  /// finite value) and `frequency` (no upper bound).
  static constexpr float kMaxBase = 30000;  // `base` within -kMaxBase..kMaxBase
  static constexpr float kMaxThickness = 1024;
  static constexpr float kMinCell = 1;
  static constexpr float kMaxCell = 64;
  static constexpr std::uint8_t kMaxDetail = 4;   // from 1
  static constexpr float kMaxFrequency = 1;       // above 0
  static constexpr std::uint8_t kMaxOctaves = 6;  // from 1
  static constexpr float kMaxTowers = 1;
  static constexpr float kMaxDrift = 64;  // both drifts within -kMaxDrift..kMaxDrift
  static constexpr float kMaxEvolve = 1;  // within -kMaxEvolve..kMaxEvolve
  static constexpr float kMaxColour = 2;  // each component of `colour` and `shade`

  float base = 256;                              // height of the layer in blocks, -30000..30000
  float thickness = 64;                          // in blocks, 0..1024
  float cell = 8;                                // size of one cloud cell in blocks, 1..64
  std::uint8_t detail = 1;                       // 1..4
  float frequency = kFrequencySubstitute;        // noise frequency, greater than 0, at most 1
  std::uint8_t octaves = 1;                      // noise octaves, 1..6
  float towers = 0;                              // 0..1
  float drift_x = 0;                             // -64..64
  float drift_z = 0;                             // -64..64
  float evolve = 0;                              // -1..1
  std::array<float, 3> colour{1, 1, 1};          // cloud colour, each 0..2 (substitute 1)
  std::array<float, 3> shade{0.5f, 0.5f, 0.5f};  // shadow colour, each 0..2 (substitute 0.5)

  static constexpr Fields<&CloudLayer::base, &CloudLayer::thickness, &CloudLayer::cell,
                          &CloudLayer::detail, &CloudLayer::frequency, &CloudLayer::octaves,
                          &CloudLayer::towers, &CloudLayer::drift_x, &CloudLayer::drift_z,
                          &CloudLayer::evolve, &CloudLayer::colour, &CloudLayer::shade>
      fields{};

  /// The receiving side's check. Looser than the sanitiser: `base` need only be finite
  /// and `frequency` has no upper bound. Any NaN in a checked field fails.
  bool is_valid() const;

  bool operator==(const CloudLayer&) const = default;
};

/// The amounts of cloud.
struct Clouds {
  /// The range of every amount (from 0).
  static constexpr float kMaxAmount = 1;

  float cover = 0;               // 0..1 (substitute 0)
  float darkness = 0;            // 0..1 (substitute 0)
  std::optional<float> base;     // height override; any finite value, non-finite becomes absent
  std::uint32_t ease_ticks = 0;  // easing time, at most kMaxEaseTicks
  float stratocumulus = 0;       // 0..1 (substitute 0)
  float altocumulus = 0;         // 0..1 (substitute 0)
  float cumulonimbus = 0;        // 0..1 (substitute 0)

  static constexpr Fields<&Clouds::cover, &Clouds::darkness, &Clouds::base, &Clouds::ease_ticks,
                          &Clouds::stratocumulus, &Clouds::altocumulus, &Clouds::cumulonimbus>
      fields{};

  bool operator==(const Clouds&) const = default;
};

/// Most cells per side of a cloud map.
inline constexpr std::uint8_t kMaxCloudMapSize = 16;

/// Cloud amounts per map cell over a square area. Each list holds one byte per map cell
/// (size × size); an empty cloud-kind list means that kind is not mapped.
struct CloudMap {
  float origin_x = 0;                       // x of the map's origin in blocks; finite
  float origin_z = 0;                       // z of the map's origin in blocks; finite
  float cell = 0;                           // blocks one map cell covers; > 0 and finite
  std::uint8_t size = 0;                    // cells per side, 1..16
  std::vector<std::uint8_t> cover;          // size × size bytes
  std::vector<std::uint8_t> darkness;       // size × size bytes
  std::vector<std::uint8_t> stratocumulus;  // empty, or size × size bytes
  std::vector<std::uint8_t> altocumulus;    // empty, or size × size bytes
  std::vector<std::uint8_t> cumulonimbus;   // empty, or size × size bytes

  static constexpr Fields<&CloudMap::origin_x, &CloudMap::origin_z, &CloudMap::cell,
                          &CloudMap::size, &CloudMap::cover, &CloudMap::darkness,
                          &CloudMap::stratocumulus, &CloudMap::altocumulus, &CloudMap::cumulonimbus>
      fields{};

  bool operator==(const CloudMap&) const = default;
};

/// Clamps every field of a sky modifier; never fails, never allocates.
SkyModifier sanitise(SkyModifier modifier);

/// Sanitises the burst as `particle::sanitise` does, then rate, height and easing.
/// Never fails, never allocates.
Precipitation sanitise_precipitation(Precipitation precipitation);

/// Clamps every field of a cloud layer; never fails, never allocates.
CloudLayer sanitise_clouds(CloudLayer layer);

/// Clamps the cloud amounts; never fails, never allocates.
Clouds sanitise_cloud_state(Clouds clouds);

/// The map with `size` lowered to at most 16, or nothing when it is malformed: a cell
/// that is not positive and finite, a non-finite origin, a size of 0, or lists that do
/// not hold size × size bytes (the kind lists may also be empty). A refused map's lists
/// are released.
std::optional<CloudMap> sanitise_cloud_map(CloudMap map);

}  // namespace orrvik_core::atmosphere
