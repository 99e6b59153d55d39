// One keyframe of a sky as the mods register it.
#pragma once

#include <array>
#include <tuple>

#include "core/base/fields.h"

namespace orrvik_core::script::vm {

/// Nineteen f32 values in this order. Two keyframes are equal when every value compares
/// equal as a float (so a NaN anywhere makes them unequal).
struct SkyKeyframe {
  float time = 0;                      // where in the day the keyframe lies
  std::array<float, 3> sky{};          // sky colour: red, green, blue
  std::array<float, 3> sun{};          // sunlight colour: red, green, blue
  float intensity = 0;                 // sunlight intensity
  float exposure = 1;                  // grade: exposure
  std::array<float, 3> tint{1, 1, 1};  // grade: tint, red, green, blue
  std::array<float, 3> offset{};       // grade: offset, red, green, blue
  float contrast = 1;                  // grade: contrast
  float saturation = 1;                // grade: saturation
  float gamma = 1;                     // grade: gamma
  float stars = 0;                     // star brightness, 0..1

  static constexpr Fields<&SkyKeyframe::time, &SkyKeyframe::sky, &SkyKeyframe::sun,
                          &SkyKeyframe::intensity, &SkyKeyframe::exposure, &SkyKeyframe::tint,
                          &SkyKeyframe::offset, &SkyKeyframe::contrast, &SkyKeyframe::saturation,
                          &SkyKeyframe::gamma, &SkyKeyframe::stars>
      fields{};

  bool operator==(const SkyKeyframe&) const = default;
};

}  // namespace orrvik_core::script::vm
