// The rainbow: not geometry but light added to the painted sky along each view direction, a
// primary bow of 42° round the antisolar point (red outside) and a faint secondary of 51° (red
// inside), only above the horizon. The per-frame block the cloud deck and the post chain read
// (`rainbow`, `rainbow_bands`, `rainbow_light` of their uniform blocks), and the per-direction
// colour of shaders/sky.glsl's `rainbow_along` on the CPU, for checking it.
#pragma once

#include <array>

#include "client/math.h"

namespace client::render::rainbow {

/// The bows' geometry, radians: primary radius and half-width, secondary radius and
/// half-width.
inline constexpr std::array<float, 4> kBands{0.7330383f, 0.0261799f, 0.8901179f, 0.0349066f};
/// Below this sine of elevation the bows fade out.
inline constexpr float kHorizonFade = 0.035f;

/// Three four-float vectors, laid as they are into the shaders' blocks.
struct Uniform {
  std::array<float, 4> rainbow{0, 1, 0, 0};  // antisolar direction (unit), primary strength
  std::array<float, 4> rainbow_bands{};      // kBands, or 0 without a bow
  std::array<float, 4> rainbow_light{};      // secondary strength, horizon fade, 0, 0

  /// The bow for sunlight travelling along `light_direction` (any length) at `strength`
  /// (clamped to 0..1, a non-finite one as 0): strongest (a quarter of `strength`) with the
  /// sun between 3° and 32° up, fading in from the horizon and out by 42°. A zero or
  /// non-finite direction, or no strength left, gives the empty block: `rainbow` (0, 1, 0, 0)
  /// and the rest 0.
  static Uniform new_(const math::Vec3& light_direction, float strength);

  bool operator==(const Uniform&) const = default;
};
static_assert(sizeof(Uniform) == 48);

/// The light the bows add along unit view direction `direction`.
math::Vec3 rainbow_along(const Uniform& bow, const math::Vec3& direction);

}  // namespace client::render::rainbow
